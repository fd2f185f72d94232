// The Picture class: the library's header and pixel buffer, shown to numpy without a copy,
// and the calls that read pictures from files or bytes and write them through the layer.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "apps/support/colours.h"
#include "escgp/formats.h"
#include "escgp/mmio.h"
#include "escgp/output.h"
#include "python/src/module.h"

namespace escgp_python {
namespace {

using PicturePtr = std::unique_ptr<Picture>;

// Moves the picture to the heap, where the unique_ptr that pybind11 uses as the class's holder can
// own it.
PicturePtr Hold(Picture&& picture) { return std::make_unique<Picture>(std::move(picture)); }

// Bytes from Python kept in an anonymous in-memory file, so that every IO procedure reads
// them by path (/proc/self/fd/N) exactly as it reads a file on disk.
class MemoryFile {
public:
    // MFD_CLOEXEC keeps the descriptor out of programs the process starts. When creation fails,
    // fd_ is negative and Fill reports it.
    MemoryFile() : fd_(::memfd_create("escgp", MFD_CLOEXEC)) {}
    ~MemoryFile() {
        // The contents live only as long as something holds them open, so the object must outlast
        // every read made through Path().
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time, perhaps after the number had gone to
    // another file.
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    // Writes all of [data, data + size); false (errno set) when that fails.
    bool Fill(const uint8_t* data, size_t size) {
        if (fd_ < 0) return false;
        // One write may take less than it is given. Linux moves at most 2147479552 bytes a call,
        // so a 3 GiB buffer needs at least two rounds, the second starting with 1073745920 bytes
        // left. Empty input skips the loop and leaves an empty file, which counts as success.
        while (size > 0) {
            const ssize_t n = ::write(fd_, data, size);
            // A signal interrupted the call before anything was written, so the same range is
            // tried again.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
    // Opening this path gives a new file position at 0, so a reader starts at the first byte
    // although fd_ itself stands at the end after Fill.
    std::string Path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_;
};

// The bytes of a Python buffer (bytes, bytearray, memoryview, a contiguous array).
struct Bytes {
    // Points into the view held by info and is valid only while info is.
    const uint8_t* data = nullptr;
    size_t size = 0;
    py::buffer_info info;  // keeps the view, and so the object, alive
};

// The bytes are read as one flat run from data, which is why a view with gaps, such as every
// second byte of an array, is refused. The size counts bytes, not elements: ten uint16 values give
// 20.
Bytes BytesOf(const py::buffer& buffer) {
    Bytes b;
    b.info = buffer.request();
    if (!PyBuffer_IsContiguous(b.info.view(), 'C'))
        throw py::value_error("the bytes must be one contiguous block");
    b.data = static_cast<const uint8_t*>(b.info.ptr);
    b.size = static_cast<size_t>(b.info.size * b.info.itemsize);
    return b;
}

// Loads a picture from bytes; the failure names "<bytes>".
PicturePtr LoadBytes(const py::buffer& buffer, uint64_t maxPixels) {
    // The view is requested before the GIL is released and, being declared outside the block, is
    // given back after the GIL is held again. Both steps touch Python objects.
    Bytes bytes = BytesOf(buffer);
    Failure failure;
    std::optional<Picture> picture;
    {
        py::gil_scoped_release release;
        // Lives to the end of this block, past LoadPicture, which reads it through its descriptor
        // path.
        MemoryFile file;
        if (!file.Fill(bytes.data, bytes.size))
            failure = {Failure::Kind::kMemory, std::string{"cannot hold the bytes: "} + std::strerror(errno)};
        else
            picture = LoadPicture(file.Path(), maxPixels, &failure);
    }
    // Raise builds Python objects, so it waits until the block above has ended and the GIL is held
    // again.
    if (!picture) Raise(failure, "<bytes>");
    return Hold(std::move(*picture));
}

PicturePtr LoadPath(const std::string& path, uint64_t maxPixels) {
    Failure failure;
    std::optional<Picture> picture;
    {
        // Other Python threads run while the file is read and decoded. Nothing in this block
        // touches a Python object: the outcome is left in picture and failure for the lines below.
        py::gil_scoped_release release;
        picture = LoadPicture(path, maxPixels, &failure);
    }
    if (!picture) Raise(failure, path);
    return Hold(std::move(*picture));
}

using Palette = std::vector<std::tuple<int, int, int>>;

Palette PaletteOf(const Picture& p) {
    Palette palette;
    if (p.bits() != 8) return palette;
    // The header stores its colours in another order, so they are picked by name. All 256 entries
    // are given, including those that SetPalette filled with zeros.
    for (const RGB2& c : p.header.bmiColors) palette.emplace_back(c.bRed, c.bGreen, c.bBlue);
    return palette;
}

void SetPalette(Picture& p, const py::iterable& entries) {
    if (p.bits() != 8) throw py::value_error("only a palettised picture has a palette");
    // Entries are gathered here and copied to the header only once all have passed, so a bad one
    // leaves the old palette whole. Entries not given stay zero: after two colours, indices 2 to
    // 255 are black.
    RGB2 colours[256] = {};
    size_t n = 0;
    for (const py::handle entry : entries) {
        // Tested before the entry is stored, as index 256 would lie past the end of colours. The
        // input is any iterable, so its length is not known beforehand.
        if (n == 256) throw py::value_error("a palette holds at most 256 colours");
        const auto rgb = entry.cast<std::vector<int>>();
        if (rgb.size() != 3) throw py::value_error("palette entries are (red, green, blue) triples");
        for (const int v : rgb)
            if (v < 0 || v > 255) throw py::value_error("palette values are 0 to 255");
        colours[n].bRed = static_cast<uint8_t>(rgb[0]);
        colours[n].bGreen = static_cast<uint8_t>(rgb[1]);
        colours[n].bBlue = static_cast<uint8_t>(rgb[2]);
        ++n;
    }
    std::memcpy(p.header.bmiColors, colours, sizeof colours);
}

// A picture copied from a (height, width) array of palette indices or a (height, width, 3)
// array of red, green, blue; without a palette, indices are shades of grey.
PicturePtr FromArray(const py::array& array, const py::object& palette) {
    // The type is compared, not converted: an int64 array is refused instead of having its values
    // cut to 8 bits.
    if (!array.dtype().is(py::dtype::of<uint8_t>()))
        throw py::type_error("pictures are arrays of uint8, not " + std::string{py::str(array.dtype())});
    // Only a last dimension of exactly 3 counts as colour, so a (height, width, 4) array with
    // alpha is refused below.
    const bool rgb = array.ndim() == 3 && array.shape(2) == 3;
    if (array.ndim() != 2 && !rgb)
        throw py::value_error("a picture is a (height, width) array of palette indices or a "
                              "(height, width, 3) array of red, green, blue");
    if (rgb && !palette.is_none()) throw py::value_error("a 24-bit picture takes no palette");
    const auto h = static_cast<uint64_t>(array.shape(0));
    const auto w = static_cast<uint64_t>(array.shape(1));
    Failure failure;
    // The sizes are capped before they are narrowed to 32 bits. A width of 4294967297 would
    // otherwise become 1 and pass; capped at 1048576 it is still above 65535, so NewPicture
    // refuses it. A side of 0 is refused there too, so the loops below have at least one pixel.
    auto picture = NewPicture(static_cast<uint32_t>(std::min<uint64_t>(w, 1u << 20)),
                              static_cast<uint32_t>(std::min<uint64_t>(h, 1u << 20)), rgb ? 24 : 8, &failure);
    if (!picture) Raise(failure, "<array>");
    // Strides are byte steps and may be negative or leave gaps. Using them for each pixel lets
    // sliced, flipped and transposed arrays be copied correctly without first being made
    // contiguous.
    const py::ssize_t s0 = array.strides(0), s1 = array.strides(1);
    const py::ssize_t s2 = rgb ? array.strides(2) : 0;
    const auto* base = static_cast<const uint8_t*>(array.data());
    // Row y of the array is buffer row h - 1 - y: the library keeps the bottom row first.
    for (uint64_t y = 0; y < h; ++y) {
        uint8_t* out = picture->row(static_cast<uint32_t>(h - 1 - y));
        const uint8_t* in = base + static_cast<py::ssize_t>(y) * s0;
        for (uint64_t x = 0; x < w; ++x) {
            const uint8_t* px = in + static_cast<py::ssize_t>(x) * s1;
            if (rgb) {
                // The array holds red, green, blue at steps of s2, and the buffer wants blue,
                // green, red: blue comes from 2 * s2 and goes first.
                out[3 * x] = px[2 * s2];
                out[3 * x + 1] = px[s2];
                out[3 * x + 2] = px[0];
            } else {
                out[x] = px[0];
            }
        }
    }
    if (!rgb) {
        if (palette.is_none()) {
            for (int i = 0; i < 256; ++i) {
                RGB2& c = picture->header.bmiColors[i];
                // Index i becomes the grey (i, i, i), so 0 is black and 255 is white.
                c.bRed = c.bGreen = c.bBlue = static_cast<uint8_t>(i);
            }
        } else {
            // When this throws, the new picture is released with the optional that holds it and
            // Python gets no half-made object.
            SetPalette(*picture, palette);
        }
    }
    return Hold(std::move(*picture));
}

// The pixels as numpy sees them, top row first, sharing the picture's buffer: (h, w) indices,
// or (h, w, 3) red, green, blue read backwards from the buffer's blue, green, red.
py::array PixelView(const py::object& self) {
    // Takes the Python object, not just the Picture, because self is passed on as the array's
    // base. That stops numpy from copying the data and keeps the picture alive for as long as the
    // view is.
    const Picture& p = self.cast<const Picture&>();
    const auto stride = static_cast<py::ssize_t>(p.stride());
    const auto h = static_cast<py::ssize_t>(p.height()), w = static_cast<py::ssize_t>(p.width());
    // The top row is the last one in the buffer, and the negative stride walks back from it. With
    // 3 rows and a stride of 8, the view's rows start at offsets 16, 8 and 0.
    uint8_t* top = p.row(p.height() - 1);
    if (p.bits() == 8)
        return py::array(py::dtype::of<uint8_t>(), {h, w}, {-stride, py::ssize_t{1}}, top, self);
    // Starts at the red byte of the first pixel. Steps of -1 then reach green at offset 1 and blue
    // at 0, while a step of 3 moves to the next pixel's red at offset 5.
    return py::array(py::dtype::of<uint8_t>(), {h, w, py::ssize_t{3}}, {-stride, py::ssize_t{3}, py::ssize_t{-1}},
                     top + 2, self);
}

py::array_t<uint8_t> ToRgb(const Picture& p) {
    const uint32_t h = p.height(), w = p.width();
    py::array_t<uint8_t> out({static_cast<py::ssize_t>(h), static_cast<py::ssize_t>(w), py::ssize_t{3}});
    uint8_t* q = out.mutable_data();
    // The array is allocated and its pointer taken before this line, because both need the GIL.
    // The loops use only plain memory.
    py::gil_scoped_release release;
    for (uint32_t y = 0; y < h; ++y) {
        // The output has its top row first, so output row 0 comes from buffer row h - 1. Asking
        // for each row by number also steps over any padding, while q runs on through the tightly
        // packed result.
        const uint8_t* row = p.row(h - 1 - y);
        for (uint32_t x = 0; x < w; ++x, q += 3) {
            if (p.bits() == 8) {
                // An index is one byte, so it cannot reach past the 256 entries.
                const RGB2& c = p.header.bmiColors[row[x]];
                q[0] = c.bRed;
                q[1] = c.bGreen;
                q[2] = c.bBlue;
            } else {
                q[0] = row[3 * x + 2];
                q[1] = row[3 * x + 1];
                q[2] = row[3 * x];
            }
        }
    }
    return out;
}

// Writes the picture to path with the procedure code, palettising a 24-bit picture for the
// formats that need it. The file is complete or not there; an existing one stays on failure.
void Save(const Picture& picture, const std::string& path, FOURCC code, uint32_t quality, bool optimal,
          bool dither) {
    if (quality > 100) throw py::value_error("quality is 1 to 100");
    Failure failure;
    {
        py::gil_scoped_release release;
        // The slash is kept so that a file in the root still names a folder: "/a.gif" gives "/",
        // "out/a.gif" gives "out/", and a bare "a.gif" gives ".".
        const size_t slash = path.find_last_of('/');
        const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
        struct stat st {};
        std::optional<Picture> palettised;
        // Points at what will be written: the caller's picture or the palettised copy. That copy
        // is declared outside the branches so that it outlives the write. Null means palettising
        // failed.
        const Picture* out = &picture;
        // Checked first, so no time goes into palettising a picture that has nowhere to go. out is
        // still set after this failure, which is why the write below also tests failure.
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            failure = {Failure::Kind::kWrite, "the folder " + folder + " does not exist"};
        } else if (app_support::IsPaletteOnly(code) && picture.bits() == 24) {
            // Palettised as kvxtool palettises, so that both write the same file.
            app_support::Error error;
            // Works on a copy and leaves the caller's picture at 24 bits. The number of palette
            // slots depends on the format, so it is asked for by code. A picture that already has
            // 8 bits skips this branch and is written as it is.
            palettised = app_support::Palettise(picture, dither, &error, app_support::PaletteSlotsFor(code));
            if (!palettised)
                failure = {error.memory ? Failure::Kind::kMemory : Failure::Kind::kFormat, error.text};
            out = palettised ? &*palettised : nullptr;
        }
        if (out && !failure) {
            // The first word means something different for each format: the quality for JPEG, a
            // set of flags for KVX. Other formats get zeros, so quality and optimal have no effect
            // on them.
            uint32_t options[4] = {};
            if (code == ESCGP_FORMAT_JPEG) options[0] = quality;
            if (code == ESCGP_FORMAT_KVX && optimal) options[0] |= ESCGP_MMIO_KVX_OPTIMAL;
            if (EscGpWriteImageMmioOptions(out->pixels.get(), &out->header, path.c_str(), code, options) != 0) {
                std::string layer = EscGpMmioLastError();
                // The exception names the file already.
                for (size_t at; (at = layer.find(path)) != std::string::npos;)
                    layer.replace(at, path.size(), "the file");
                failure = {Failure::Kind::kWrite, layer.empty() ? "cannot be written" : layer};
            }
        }
    }
    // Failures from inside the block are only recorded there, and are raised here, where the GIL
    // is held again.
    if (failure) Raise(failure, path);
}

// What a file's header says, without decoding its pixels: format name, width, height,
// depth, palette.
py::tuple ProbePath(const std::string& path, const std::string& shown) {
    // path is what gets opened and shown is what the exception names. They differ for bytes, whose
    // /proc path would tell the caller nothing. Each step below runs only if no earlier one
    // failed, so the first failure is the one reported.
    Failure failure;
    MMFORMATINFO format{};
    auto header = std::make_unique<MMIMAGEHEADER>();
    {
        py::gil_scoped_release release;
        failure = FileProblem(path);
        if (!failure && EscGpMmioIdentifyFile(path.c_str(), nullptr, &format, nullptr, 0, 0) != 0)
            failure = {Failure::Kind::kFormat, EscGpMmioLastError()};
        // Identification can succeed with the plain file procedure, which knows no picture format,
        // so that answer is turned into a failure.
        if (!failure && format.fccIOProc == ESCGP_FOURCC_DOS)
            failure = {Failure::Kind::kFormat, "not a picture in any format escgp reads"};
        if (!failure) {
            MMIOINFO mmio{};
            // Opens the file with the procedure just identified. The translate flags ask for the
            // header in the library's common form, which the Picture calls at the end rely on.
            mmio.fccIOProc = format.fccIOProc;
            mmio.ulTranslate = ESCGP_MMIO_TRANSLATEDATA | ESCGP_MMIO_TRANSLATEHEADER;
            const escgp::OwnedMmio handle{EscGpMmioOpen(path.c_str(), &mmio, ESCGP_MMIO_OPEN_READ)};
            int32_t got = 0;
            // A failed open and a failed header read are reported alike, with the layer's last
            // error. The test of the handle must come first, since the header is read through it.
            if (!handle ||
                EscGpMmioGetHeader(handle.get(), header.get(), ESCGP_IMAGE_HEADER_LENGTH, &got, 0, 0) != 0) {
                const std::string layer = EscGpMmioLastError();
                failure = {Failure::Kind::kFormat, layer.empty() ? "cannot be decoded" : layer};
            }
        }
    }
    if (failure) Raise(failure, shown);
    // Carries only the header, so that width, height, depth and palette are worked out by the same
    // code as for a loaded picture. It has no pixels, so row() must not be used on it.
    Picture p;
    p.header = *header;
    return py::make_tuple(std::string{format.szFormatName}, p.width(), p.height(), p.bits(), PaletteOf(p));
}

py::tuple ProbeBytes(const py::buffer& buffer) {
    Bytes bytes = BytesOf(buffer);
    // Must live until ProbePath returns, as the path it passes leads through this object's
    // descriptor.
    MemoryFile file;
    bool filled;
    {
        // The release covers only the copying. It ends before ProbePath is called, because that
        // function expects the GIL and releases it itself.
        py::gil_scoped_release release;
        filled = file.Fill(bytes.data, bytes.size);
    }
    if (!filled) Raise({Failure::Kind::kMemory, std::string{"cannot hold the bytes: "} + std::strerror(errno)}, "<bytes>");
    return ProbePath(file.Path(), "<bytes>");
}

}  // namespace

// PicturePtr as the holder lets the functions that return one hand ownership to Python directly.
// The buffer_protocol tag is what allows def_buffer further down, through which memoryview and
// numpy reach the pixels.
void BindPicture(py::module_& m) {
    py::class_<Picture, PicturePtr>(m, "Picture", py::buffer_protocol(), R"(A picture held in the library's own buffer.

Picture(array, palette=None) copies a (height, width) uint8 array of palette indices (with
up to 256 (red, green, blue) triples; shades of grey without) or a (height, width, 3) uint8
array of red, green, blue. escgp.open() gives pictures read from files or bytes.)")
        .def(py::init(&FromArray), py::arg("array"), py::arg("palette") = py::none())
        .def_property_readonly("width", &Picture::width)
        .def_property_readonly("height", &Picture::height)
        .def_property_readonly("size", [](const Picture& p) { return py::make_tuple(p.width(), p.height()); },
                               "(width, height), as Pillow gives it")
        .def_property_readonly("bit_depth", &Picture::bits, "8 (palettised) or 24 (true colour)")
        .def_property("palette", &PaletteOf, &SetPalette,
                      "The 256 (red, green, blue) entries of a palettised picture; [] for 24 bits")
        .def_property_readonly("pixels", &PixelView,
                               "The pixels without a copy, top row first: (height, width) palette "
                               "indices or (height, width, 3) red, green, blue; writes change the picture")
        .def_property_readonly(
            "indices",
            [](const py::object& self) {
                // Tested before PixelView, which would return the (height, width, 3) colour view
                // of a 24-bit picture here.
                if (self.cast<const Picture&>().bits() != 8)
                    throw py::value_error("a 24-bit picture has no palette indices (see pixels and to_rgb())");
                return PixelView(self);
            },
            "The palette indices, (height, width) uint8, without a copy; palettised pictures only")
        .def("to_rgb", &ToRgb, "A new (height, width, 3) uint8 array of red, green, blue")
        .def_buffer([](const Picture& p) {
            // Describes the same layout as PixelView and has to stay in step with it: start at the
            // last buffer row, step back by the stride and, for 24 bits, read each pixel backwards
            // from its red byte.
            const auto stride = static_cast<py::ssize_t>(p.stride());
            const auto h = static_cast<py::ssize_t>(p.height()), w = static_cast<py::ssize_t>(p.width());
            uint8_t* top = p.row(p.height() - 1);
            // "B" is the format code for an unsigned byte, with an item size of 1. The shape
            // counts elements and the strides count bytes.
            if (p.bits() == 8) return py::buffer_info(top, 1, "B", 2, {h, w}, {-stride, py::ssize_t{1}});
            return py::buffer_info(top + 2, 1, "B", 3, {h, w, py::ssize_t{3}},
                                   {-stride, py::ssize_t{3}, py::ssize_t{-1}});
        })
        .def("__repr__", [](const Picture& p) {
            return "<escgp.Picture " + std::to_string(p.width()) + " x " + std::to_string(p.height()) + ", " +
                   std::to_string(p.bits()) + " bits>";
        });

    // None of these calls has default values, so the caller has to pass each argument, such as the
    // pixel limit, where 0 means no limit.
    m.def("load", &LoadPath, py::arg("path"), py::arg("max_pixels"));
    m.def("load_bytes", &LoadBytes, py::arg("data"), py::arg("max_pixels"));
    m.def("save", &Save, py::arg("picture"), py::arg("path"), py::arg("code"), py::arg("quality"),
          py::arg("optimal"), py::arg("dither"));
    // For a real file the path opened is also the name shown in exceptions, so it is passed twice.
    m.def("probe", [](const std::string& path) { return ProbePath(path, path); }, py::arg("path"));
    m.def("probe_bytes", &ProbeBytes, py::arg("data"));
}

}  // namespace escgp_python
