// "TIFF": TIFF files through libtiff.
//
// Reading: the first picture of the file. Palette pictures of 1 to 8 bits keep their
// palette and indices, and grey pictures of 1 to 8 bits their levels (unpacked to one byte
// a pixel, with a grey palette; white-is-zero files with the palette reversed), both when
// stored in strips; 16-bit grey is rounded to 8 bits. Everything else libtiff can turn into
// colours (RGB, YCbCr, CMYK, tiled files, other depths) comes out 24-bit; alpha is dropped.
// Strips or tiles that the file cuts short, or that do not decode, leave their rows black
// and are reported as incomplete data with the rows that came whole; alpha and further
// pictures (directories) are noted.
// Writing: 8-bit palettised pictures as palette pictures of 8 bits (the palette holds all
// 256 entries), 24-bit pictures as RGB of 8 bits per sample; compressed with Deflate (the
// default; with the horizontal predictor for RGB), LZW or not at all (aulInfo[0]).
//
// libtiff reports errors through the handler given at open, which records the text for
// the layer's reason; every call that fails also returns a failure, so no jump is needed.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "mmio/io_procedure.h"
#include "mmio/procedures.h"
#include "mmio/whole_picture_writer.h"

namespace escgp::mmio {
namespace {

constexpr uint32_t kMaxDimension = 65535;
// The largest single allocation libtiff may make for one file (a strip, a tile, a table):
// a few bytes claiming a huge strip must not take the machine's memory.
constexpr tmsize_t kMaxLibraryAllocation = tmsize_t{256} << 20;

bool IdentifyTiff(std::span<const uint8_t> head) {
    if (head.size() < 4) return false;
    // Byte order mark, then 42 (classic) or 43 (BigTIFF) in that order.
    const bool little = head[0] == 'I' && head[1] == 'I' && head[3] == 0 && (head[2] == 42 || head[2] == 43);
    const bool big = head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43);
    return little || big;
}

// The first error libtiff reported on a handle, how many it reported, and its warnings
// ignored.
struct ErrorText {
    std::string text;
    uint64_t count = 0;
};

int RecordError(TIFF*, void* user, const char* module, const char* format, va_list args) {
    auto* err = static_cast<ErrorText*>(user);
    if (err) ++err->count;
    if (err && err->text.empty()) {
        char line[256];
        std::vsnprintf(line, sizeof line, format, args);
        err->text = std::string{"TIFF: "} + (module && *module ? std::string{module} + ": " : "") + line;
    }
    return 1;  // handled: nothing goes to standard error
}

int IgnoreWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct OptionsDeleter {
    void operator()(TIFFOpenOptions* p) const noexcept { TIFFOpenOptionsFree(p); }
};
struct TiffCloser {
    void operator()(TIFF* p) const noexcept { TIFFClose(p); }
};
using OwnedTiff = std::unique_ptr<TIFF, TiffCloser>;

// A file held in memory, or one being built there, seen through libtiff's client calls.
struct MemoryFile {
    std::span<const uint8_t> source;  // reading
    std::vector<uint8_t>* target = nullptr;  // writing
    uint64_t position = 0;

    uint64_t size() const { return target ? target->size() : source.size(); }
};

tmsize_t ReadMemory(thandle_t handle, void* data, tmsize_t count) {
    auto* f = static_cast<MemoryFile*>(handle);
    if (count < 0 || f->target) return -1;
    if (f->position >= f->source.size()) return 0;
    const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(count), f->source.size() - f->position);
    std::memcpy(data, f->source.data() + f->position, static_cast<size_t>(n));
    f->position += n;
    return static_cast<tmsize_t>(n);
}

tmsize_t WriteMemory(thandle_t handle, void* data, tmsize_t count) {
    auto* f = static_cast<MemoryFile*>(handle);
    if (count < 0 || !f->target) return -1;
    const auto n = static_cast<uint64_t>(count);
    try {
        if (f->position + n > f->target->size()) f->target->resize(static_cast<size_t>(f->position + n));
    } catch (const std::exception&) {
        return -1;
    }
    std::memcpy(f->target->data() + f->position, data, static_cast<size_t>(n));
    f->position += n;
    return count;
}

toff_t SeekMemory(thandle_t handle, toff_t offset, int whence) {
    auto* f = static_cast<MemoryFile*>(handle);
    uint64_t base = 0;
    if (whence == SEEK_CUR) base = f->position;
    else if (whence == SEEK_END) base = f->size();
    // Offsets are unsigned: a step back from the current position comes as its two's
    // complement, so the sum wraps to the intended place. A position beyond 2^62 means a
    // broken file, not a real one.
    const uint64_t position = base + offset;
    if (position > (uint64_t{1} << 62)) return static_cast<toff_t>(-1);
    f->position = position;
    return f->position;
}

int CloseMemory(thandle_t) { return 0; }
toff_t SizeMemory(thandle_t handle) { return static_cast<MemoryFile*>(handle)->size(); }
// A file being read is already in memory: libtiff reads it in place, as a mapped file. (Its
// reads through ReadMemory fail for uncompressed tiles in libtiff 4.5: the colour conversion
// asks for more bytes than such a tile holds.) libtiff only reads through the mapping of a
// file opened for reading, and checks every strip and tile against the size given here.
int MapMemory(thandle_t handle, void** base, toff_t* size) {
    auto* f = static_cast<MemoryFile*>(handle);
    if (f->target) return 0;  // a file being built is not mapped
    *base = const_cast<uint8_t*>(f->source.data());
    *size = f->source.size();
    return 1;
}
void UnmapNothing(thandle_t, void*, toff_t) {}

OwnedTiff OpenMemory(MemoryFile* file, const char* mode, ErrorText* err) {
    const std::unique_ptr<TIFFOpenOptions, OptionsDeleter> options{TIFFOpenOptionsAlloc()};
    if (!options) return nullptr;
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), kMaxLibraryAllocation);
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), RecordError, err);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), IgnoreWarning, nullptr);
    return OwnedTiff{TIFFClientOpenExt("memory", mode, file, ReadMemory, WriteMemory, SeekMemory,
                                       CloseMemory, SizeMemory, MapMemory, UnmapNothing,
                                       options.get())};
}

// ---------------------------------------------------------------------------------------
// Reading

class TiffReader final : public ImageReader {
public:
    explicit TiffReader(std::span<const uint8_t> file) : file_{file, nullptr, 0} {}

    bool ReadHeader(MMIMAGEHEADER* header) override {
        if (tiff_) return false;  // once per reader
        tiff_ = OpenMemory(&file_, "r", &err_);
        if (!tiff_) {
            // libtiff puts the directory last: a file cut short has lost it.
            if (const auto at = FirstDirectory(); at && *at >= file_.source.size())
                return Fail("TIFF file cut short: its directory at byte " + std::to_string(*at) +
                            " lies past the file's " + std::to_string(file_.source.size()) + " bytes");
            return Fail("not a TIFF file");
        }
        uint32_t width = 0, height = 0;
        TIFFGetField(tiff_.get(), TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tiff_.get(), TIFFTAG_IMAGELENGTH, &height);
        if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension)
            return Fail("TIFF picture of " + std::to_string(width) + " x " + std::to_string(height) +
                        " pixels is outside the image form");
        width_ = width;
        height_ = height;
        TIFFGetFieldDefaulted(tiff_.get(), TIFFTAG_BITSPERSAMPLE, &bits_);
        TIFFGetFieldDefaulted(tiff_.get(), TIFFTAG_SAMPLESPERPIXEL, &samples_);
        TIFFGetFieldDefaulted(tiff_.get(), TIFFTAG_PLANARCONFIG, &planar_);
        if (!TIFFGetField(tiff_.get(), TIFFTAG_PHOTOMETRIC, &photometric_))
            photometric_ = samples_ >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;

        MMIMAGEHEADER filled{};
        const bool stripped = !TIFFIsTiled(tiff_.get()) && samples_ >= 1;
        const bool lowDepth = bits_ == 1 || bits_ == 2 || bits_ == 4 || bits_ == 8;
        if (stripped && photometric_ == PHOTOMETRIC_PALETTE && lowDepth) {
            mode_ = Mode::kIndices;
            if (!DescribePicture(&filled, width_, height_, 8)) return Fail("TIFF picture too large");
            uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
            if (!TIFFGetField(tiff_.get(), TIFFTAG_COLORMAP, &red, &green, &blue) || !red || !green || !blue)
                return Fail("TIFF palette picture without a palette");
            const uint32_t entries = 1u << bits_;
            // Old writers stored 8-bit values; the format's are 16-bit.
            bool eightBit = true;
            for (uint32_t i = 0; i < entries; ++i) eightBit = eightBit && red[i] < 256 && green[i] < 256 && blue[i] < 256;
            const auto level = [eightBit](uint16_t v) {
                return static_cast<uint8_t>(eightBit ? v : (uint32_t{v} * 255 + 32767) / 65535);
            };
            for (uint32_t i = 0; i < entries; ++i)
                filled.bmiColors[i] = RGB2{level(blue[i]), level(green[i]), level(red[i]), 0};
        } else if (stripped && (photometric_ == PHOTOMETRIC_MINISBLACK || photometric_ == PHOTOMETRIC_MINISWHITE) &&
                   (lowDepth || bits_ == 16)) {
            mode_ = Mode::kGrey;
            if (!DescribePicture(&filled, width_, height_, 8)) return Fail("TIFF picture too large");
            // Levels below 8 bits stay as indices; 8 and 16 bits use the whole ramp.
            const uint32_t levels = bits_ < 8 ? 1u << bits_ : 256;
            for (uint32_t i = 0; i < levels; ++i) {
                auto v = static_cast<uint8_t>(i * 255 / (levels - 1));
                if (photometric_ == PHOTOMETRIC_MINISWHITE) v = static_cast<uint8_t>(255 - v);
                filled.bmiColors[i] = RGB2{v, v, v, 0};
            }
        } else {
            char why[1024] = {};
            if (!TIFFRGBAImageOK(tiff_.get(), why))
                return Fail(std::string{"TIFF picture libtiff cannot turn into colours: "} + why);
            mode_ = Mode::kColour;
            if (!DescribePicture(&filled, width_, height_, 24)) return Fail("TIFF picture too large");
        }
        *header = filled;
        header_ = filled;
        ready_ = true;
        NoteWhatIsLeftOut();
        bands_ = TakeBands();
        // Where strips or tiles lie tells, before any is decoded, which rows the file cut off.
        std::vector<bool> bad(height_, false);
        std::string reason;
        MarkStrilesBeyondTheEnd(bad, reason);
        Report(bad, reason);
        return true;
    }

    bool ReadPixels(std::span<uint8_t> out) override {
        if (!ready_ || pixelsRead_ || out.size() < EscGpImageDataSize(&header_)) return false;
        pixelsRead_ = true;
        if (findings_.incomplete && refusesIncomplete()) return false;
        try {
            const bool read = mode_ == Mode::kColour ? ReadColour(out) : ReadSamples(out);
            if (!read) return findings_.incomplete ? false : Fail(err_.text.empty() ? "broken TIFF pixel data" : err_.text);
            return true;
        } catch (const std::bad_alloc&) {
            return Fail("not enough memory for the picture");
        }
    }

private:
    enum class Mode { kIndices, kGrey, kColour };

    // Where the file's header says the first directory lies; nothing for a file too short
    // to say or that is no TIFF file.
    std::optional<uint64_t> FirstDirectory() const {
        const std::span<const uint8_t> b = file_.source;
        if (!IdentifyTiff(b)) return std::nullopt;
        const bool little = b[0] == 'I';
        const auto number = [&](size_t at, size_t bytes) {
            uint64_t v = 0;
            for (size_t i = 0; i < bytes; ++i) v |= uint64_t{b[at + i]} << (8 * (little ? i : bytes - 1 - i));
            return v;
        };
        const bool big = (little ? b[2] : b[3]) == 43;  // BigTIFF: an 8-byte offset at 8
        if (b.size() < (big ? 16u : 8u)) return std::nullopt;
        return big ? number(8, 8) : number(4, 4);
    }

    // Further directories (pictures) and an alpha channel, which the image form leaves out.
    void NoteWhatIsLeftOut() {
        // Counting walks the chain of directories; trouble past the first is not this
        // picture's, so its errors are forgotten.
        const ErrorText kept = err_;
        const tdir_t directories = TIFFNumberOfDirectories(tiff_.get());
        err_ = kept;
        findings_.frames = std::max<uint32_t>(1, directories);
        if (directories > 1)
            Note(ESCGP_READ_NOTE_FRAMES, std::to_string(directories - 1) + " further " +
                                             (directories == 2 ? "picture is" : "pictures are") +
                                             " left out: only the first is read");
        uint16_t extras = 0;
        uint16_t* kinds = nullptr;
        if (TIFFGetField(tiff_.get(), TIFFTAG_EXTRASAMPLES, &extras, &kinds) && kinds) {
            for (uint16_t i = 0; i < extras; ++i)
                if (kinds[i] == EXTRASAMPLE_ASSOCALPHA || kinds[i] == EXTRASAMPLE_UNASSALPHA) findings_.alpha = true;
        }
        if (findings_.alpha) Note(ESCGP_READ_NOTE_ALPHA, "the alpha channel is left out");
    }

    // Strips or tiles, each covering a band of rows (of one sample plane, for planes stored
    // apart): their layout, taken once from the directory.
    struct Bands {
        bool tiled = false;
        uint32_t striles = 0;   // strips or tiles in the file
        uint32_t rows = 1;      // rows of a band: rows per strip, or the tile length (1 to the height)
        uint64_t across = 1;    // tiles side by side in a band
        uint64_t count = 1;     // bands in the picture
    };
    Bands TakeBands() const {
        Bands b;
        b.tiled = TIFFIsTiled(tiff_.get()) != 0;
        b.striles = b.tiled ? TIFFNumberOfTiles(tiff_.get()) : TIFFNumberOfStrips(tiff_.get());
        uint32_t rows = 0;
        TIFFGetFieldDefaulted(tiff_.get(), b.tiled ? TIFFTAG_TILELENGTH : TIFFTAG_ROWSPERSTRIP, &rows);
        b.rows = std::clamp<uint32_t>(rows, 1, height_);
        b.count = (uint64_t{height_} + b.rows - 1) / b.rows;
        uint32_t tileWidth = 0;
        if (b.tiled && TIFFGetField(tiff_.get(), TIFFTAG_TILEWIDTH, &tileWidth) && tileWidth != 0)
            b.across = (uint64_t{width_} + tileWidth - 1) / tileWidth;
        return b;
    }
    // The first row of strip or tile `strile`.
    uint32_t FirstRow(uint32_t strile) const {
        const uint64_t band = strile % (bands_.count * bands_.across) / bands_.across;
        return static_cast<uint32_t>(std::min<uint64_t>(band * bands_.rows, height_));
    }
    void MarkBand(uint32_t strile, std::vector<bool>& bad) const {
        const uint32_t top = FirstRow(strile);
        const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{top} + bands_.rows, height_));
        std::fill(bad.begin() + top, bad.begin() + end, true);
    }
    std::string StrileName(uint32_t strile) const {
        return std::string{bands_.tiled ? "tile " : "strip "} + std::to_string(uint64_t{strile} + 1) + " of " +
               std::to_string(bands_.striles);
    }
    // Why a strip or tile gave no pixels: the file ends before or inside it, or it is damaged.
    std::string Trouble(uint32_t strile, const std::string& said) const {
        const uint64_t offset = TIFFGetStrileOffset(tiff_.get(), strile);
        const uint64_t length = TIFFGetStrileByteCount(tiff_.get(), strile);
        const uint64_t size = file_.source.size();
        if (offset >= size) return "the file ends before " + StrileName(strile);
        if (length > size - offset) return "the file ends inside " + StrileName(strile);
        return StrileName(strile) + " is damaged" + (said.empty() ? std::string{} : " (" + said + ")");
    }
    // Marks the rows of every strip or tile that the file does not hold whole.
    void MarkStrilesBeyondTheEnd(std::vector<bool>& bad, std::string& reason) const {
        const uint64_t size = file_.source.size();
        for (uint32_t i = 0; i < bands_.striles; ++i) {
            const uint64_t offset = TIFFGetStrileOffset(tiff_.get(), i);
            const uint64_t length = TIFFGetStrileByteCount(tiff_.get(), i);
            if (offset < size && length <= size - offset) continue;
            if (reason.empty()) reason = Trouble(i, {});
            MarkBand(i, bad);
        }
    }
    // Records the rows that did not come whole (replacing an earlier finding).
    void Report(const std::vector<bool>& bad, const std::string& reason) {
        const auto missing = static_cast<uint32_t>(std::count(bad.begin(), bad.end(), true));
        if (missing == 0) return;
        findings_.incomplete = false;
        Incomplete(height_ - missing, reason);
    }

    bool Fail(const std::string& reason) {
        SetLastError(err_.text.empty() ? reason : reason + " (" + err_.text + ")");
        return false;
    }

    // Palette and grey pictures, row by row: the first sample of every pixel (further ones
    // are alpha or extra), unpacked to one byte.
    bool ReadSamples(std::span<uint8_t> out) {
        const uint64_t stride = EscGpRowStride(&header_);
        const uint64_t lineSize = TIFFScanlineSize64(tiff_.get());
        const uint32_t step = planar_ == PLANARCONFIG_SEPARATE ? 1 : samples_;  // samples between pixels
        // The line must hold every pixel's first sample.
        const uint64_t needBits = (uint64_t{width_ - 1} * step + 1) * bits_;
        if (lineSize == 0 || lineSize < (needBits + 7) / 8) return false;
        std::vector<uint8_t> line(static_cast<size_t>(lineSize));
        std::vector<bool> bad(height_, false);
        std::string reason;
        for (uint32_t y = 0; y < height_; ++y) {
            if (TIFFReadScanline(tiff_.get(), line.data(), y, 0) < 0) {
                // The rest of this strip stays black; the next strip starts afresh.
                const uint32_t strip = TIFFComputeStrip(tiff_.get(), y, 0);
                if (reason.empty()) reason = Trouble(strip, err_.text);
                const uint32_t end = static_cast<uint32_t>(
                    std::min<uint64_t>(uint64_t{FirstRow(strip)} + bands_.rows, height_));
                std::fill(bad.begin() + y, bad.begin() + std::max(end, y + 1), true);
                Report(bad, reason);
                if (refusesIncomplete()) return false;
                y = std::max(end, y + 1) - 1;
                continue;
            }
            uint8_t* dst = out.data() + stride * (height_ - 1 - y);  // rows run top row first
            for (uint32_t x = 0; x < width_; ++x) {
                const uint64_t sample = uint64_t{x} * step;
                uint32_t v;
                if (bits_ == 16) {
                    uint16_t s;
                    std::memcpy(&s, line.data() + 2 * sample, 2);  // libtiff gives native order
                    v = (uint32_t{s} * 255 + 32767) / 65535;
                } else {
                    const uint64_t bit = sample * bits_;
                    v = line[bit / 8] >> (8 - bits_ - bit % 8) & ((1u << bits_) - 1);
                }
                dst[x] = static_cast<uint8_t>(v);
            }
        }
        Report(bad, reason);
        return true;
    }

    // Everything else through libtiff's colour conversion, bottom row first as the buffer's.
    // It goes on past strips or tiles that fail, filling their place with whatever it holds:
    // those the file cuts off, and (when libtiff reported errors) those that fail to decode
    // when each is tried alone, have their rows made black.
    bool ReadColour(std::span<uint8_t> out) {
        std::vector<uint32_t> rgba(size_t{width_} * height_);
        const uint64_t errorsBefore = err_.count;
        const bool read = TIFFReadRGBAImageOriented(tiff_.get(), width_, height_, rgba.data(), ORIENTATION_BOTLEFT, 0);
        std::vector<bool> bad(height_, false);
        std::string reason;
        MarkStrilesBeyondTheEnd(bad, reason);
        if (!read || err_.count != errorsBefore) FindFailingStriles(bad, reason);
        if (!read) {
            if (reason.empty()) return false;  // not a matter of its data: broken
            // libtiff gives up when the first strip or tile fails: no row is known to be whole.
            std::fill(bad.begin(), bad.end(), true);
        }
        const uint64_t stride = EscGpRowStride(&header_);
        for (uint32_t y = 0; y < height_; ++y) {
            const uint32_t* src = rgba.data() + size_t{y} * width_;
            uint8_t* dst = out.data() + stride * y;
            // Rows count from the top; the buffer's from the bottom.
            if (bad[height_ - 1 - y]) {
                std::fill(dst, dst + 3 * uint64_t{width_}, uint8_t{0});
                continue;
            }
            for (uint32_t x = 0; x < width_; ++x) {
                dst[3 * x] = static_cast<uint8_t>(TIFFGetB(src[x]));
                dst[3 * x + 1] = static_cast<uint8_t>(TIFFGetG(src[x]));
                dst[3 * x + 2] = static_cast<uint8_t>(TIFFGetR(src[x]));
            }
        }
        Report(bad, reason);
        return !(findings_.incomplete && refusesIncomplete());
    }

    // Decodes every strip or tile alone (those the file holds whole; the others are cut) and
    // marks the rows of those that fail.
    void FindFailingStriles(std::vector<bool>& bad, std::string& reason) {
        const uint64_t size = bands_.tiled ? TIFFTileSize64(tiff_.get()) : TIFFStripSize64(tiff_.get());
        if (size == 0 || size > static_cast<uint64_t>(kMaxLibraryAllocation)) return;
        std::vector<uint8_t> scratch(static_cast<size_t>(size));
        for (uint32_t i = 0; i < bands_.striles; ++i) {
            const uint64_t offset = TIFFGetStrileOffset(tiff_.get(), i);
            const uint64_t length = TIFFGetStrileByteCount(tiff_.get(), i);
            if (offset >= file_.source.size() || length > file_.source.size() - offset) continue;  // marked
            err_.text.clear();
            const tmsize_t got = bands_.tiled ? TIFFReadEncodedTile(tiff_.get(), i, scratch.data(), -1)
                                         : TIFFReadEncodedStrip(tiff_.get(), i, scratch.data(), -1);
            if (got >= 0) continue;
            if (reason.empty()) reason = Trouble(i, err_.text);
            MarkBand(i, bad);
        }
    }

    MemoryFile file_;
    ErrorText err_;
    OwnedTiff tiff_;
    MMIMAGEHEADER header_{};
    Mode mode_ = Mode::kColour;
    Bands bands_;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint16_t bits_ = 1;
    uint16_t samples_ = 1;
    uint16_t planar_ = PLANARCONFIG_CONTIG;
    uint16_t photometric_ = PHOTOMETRIC_MINISBLACK;
    bool ready_ = false;
    bool pixelsRead_ = false;
};

std::unique_ptr<ImageReader> OpenTiffReader(std::span<const uint8_t> file) {
    return std::make_unique<TiffReader>(file);
}

// ---------------------------------------------------------------------------------------
// Writing

class TiffWriter final : public WholePictureWriter {
public:
    TiffWriter(AtomicFile& out, const WriteOptions& options) : out_(out), compression_(options.info[0]) {}

    bool SetHeader(const MMIMAGEHEADER& header) override {
        if (!AcceptPaletteOrTrueColour(header, "TIFF")) return false;
        if (compression_ > ESCGP_MMIO_TIFF_DEFLATE) {
            SetLastError("unknown TIFF compression " + std::to_string(compression_));
            return false;
        }
        return true;
    }

private:
    bool Encode(std::span<const uint8_t> pixels) override {
        std::vector<uint8_t> bytes;
        MemoryFile file{{}, &bytes, 0};
        ErrorText err;
        if (!Build(file, err, pixels)) {
            SetLastError(err.text.empty() ? "TIFF: cannot build the file" : err.text);
            return false;
        }
        return out_.Write(bytes);
    }

    bool Build(MemoryFile& file, ErrorText& err, std::span<const uint8_t> pixels) {
        const uint32_t width = accepted().bmiHeader.cx, height = accepted().bmiHeader.cy;
        const bool palettised = accepted().bmiHeader.cBitCount == 8;
        const uint64_t stride = EscGpRowStride(&accepted());
        OwnedTiff tiff = OpenMemory(&file, "w", &err);
        if (!tiff) return false;
        TIFF* t = tiff.get();
        const uint16_t compression = compression_ == ESCGP_MMIO_TIFF_NONE  ? COMPRESSION_NONE
                                     : compression_ == ESCGP_MMIO_TIFF_LZW ? COMPRESSION_LZW
                                                                           : COMPRESSION_ADOBE_DEFLATE;
        bool ok = TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width) && TIFFSetField(t, TIFFTAG_IMAGELENGTH, height) &&
                  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8) &&
                  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, palettised ? 1 : 3) &&
                  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
                  TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
                  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, palettised ? PHOTOMETRIC_PALETTE : PHOTOMETRIC_RGB) &&
                  TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
        // Differences between neighbours compress far better in photographs; indices are
        // not quantities, so palette pictures go without.
        if (ok && !palettised && compression != COMPRESSION_NONE)
            ok = TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
        std::vector<uint16_t> red(256), green(256), blue(256);
        if (ok && palettised) {
            for (size_t i = 0; i < 256; ++i) {
                red[i] = static_cast<uint16_t>(accepted().bmiColors[i].bRed * 257);
                green[i] = static_cast<uint16_t>(accepted().bmiColors[i].bGreen * 257);
                blue[i] = static_cast<uint16_t>(accepted().bmiColors[i].bBlue * 257);
            }
            ok = TIFFSetField(t, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
        }
        if (!ok || !TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0))) return false;

        std::vector<uint8_t> line(palettised ? width : size_t{width} * 3);
        for (uint32_t y = 0; y < height; ++y) {
            const uint8_t* row = pixels.data() + stride * (height - 1 - y);  // top row first
            if (palettised) {
                std::memcpy(line.data(), row, width);
            } else {
                for (uint32_t x = 0; x < width; ++x) {  // blue, green, red to red, green, blue
                    line[3 * x] = row[3 * x + 2];
                    line[3 * x + 1] = row[3 * x + 1];
                    line[3 * x + 2] = row[3 * x];
                }
            }
            if (TIFFWriteScanline(t, line.data(), y, 0) < 0) return false;
        }
        if (!TIFFWriteDirectory(t)) return false;
        tiff.reset();  // closing flushes nothing more: the directory is written
        return err.text.empty();
    }

    AtomicFile& out_;
    uint32_t compression_;
};

std::unique_ptr<ImageWriter> OpenTiffWriter(AtomicFile& out, const WriteOptions& options) {
    return std::make_unique<TiffWriter>(out, options);
}

}  // namespace

constexpr Extension kTiffExtensions[] = {
    {"TIF", ESCGP_EXTENSION_READ | ESCGP_EXTENSION_WRITE},
    {"TIFF", ESCGP_EXTENSION_READ | ESCGP_EXTENSION_WRITE},
};

const IoProcedure kTiffProcedure = {
    ESCGP_FOURCC('T', 'I', 'F', 'F'),
    "TIFF",
    "TIF",
    ESCGP_MMIO_MEDIATYPE_IMAGE,
    ESCGP_MMIO_CANREADTRANSLATED | ESCGP_MMIO_CANWRITETRANSLATED,
    IdentifyTiff,
    OpenTiffReader,
    OpenTiffWriter,
    kTiffExtensions,
};

}  // namespace escgp::mmio
