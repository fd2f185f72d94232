// "PNG ": PNG files through libpng.
//
// Writing: 8-bit palettised pictures with a PLTE chunk of every entry the pixels use, or
// 24-bit pictures as 8-bit RGB; both lossless, never interlaced.
// Reading: every colour type and bit depth, interlaced or not. Palettised files keep their
// indexes and palette (low depths unpacked to one byte a pixel); grey files become 8 bits
// with a grey palette; colour files become 24-bit blue-green-red. 16-bit samples are
// rounded to the nearest 8-bit value; alpha channels and tRNS chunks are dropped, leaving
// the colour channels as they are.
//
// libpng reports errors by calling our error function, which must not return. It jumps
// back to the setjmp in the member function that started the library call; such a function
// owns no C++ object with a destructor (only plain values and members of the object it
// belongs to), and no C++ frame with one lies between it and libpng's frames, so the jump
// skips no cleanup.
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "mmio/io_procedure.h"
#include "mmio/procedures.h"
#include "mmio/whole_picture_writer.h"

namespace escgp::mmio {
namespace {

// The image form holds at most 65535 x 65535 pixels; libpng refuses larger files itself.
constexpr uint32_t kMaxDimension = 65535;

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

bool IdentifyPng(std::span<const uint8_t> head) {
    return head.size() >= sizeof kSignature &&
           std::equal(std::begin(kSignature), std::end(kSignature), head.begin());
}

// The text of the last error, kept where the error function can reach it, and the first
// warning with the count of them.
struct ErrorText {
    char text[200];
    char warning[200];
    int warnings;
};

[[noreturn]] void ExitWithError(png_structp png, png_const_charp message) {
    auto* err = static_cast<ErrorText*>(png_get_error_ptr(png));
    if (err) std::snprintf(err->text, sizeof err->text, "%s", message ? message : "error");
    png_longjmp(png, 1);
}

void IgnoreWarning(png_structp, png_const_charp) {}

// Warnings (a damaged ancillary chunk, say) do not stop a picture that decodes; the first
// is kept for the reader's report.
void KeepWarning(png_structp png, png_const_charp message) {
    auto* err = static_cast<ErrorText*>(png_get_error_ptr(png));
    if (!err) return;
    if (err->warnings++ == 0) std::snprintf(err->warning, sizeof err->warning, "%s", message ? message : "warning");
}

// ---------------------------------------------------------------------------------------
// Reading

struct MemorySource {
    std::span<const uint8_t> file;
    size_t position;
};

void ReadFromMemory(png_structp png, png_bytep data, size_t length) {
    auto* source = static_cast<MemorySource*>(png_get_io_ptr(png));
    if (length > source->file.size() - source->position) png_error(png, "the file ends early");
    std::memcpy(data, source->file.data() + source->position, length);
    source->position += length;
}

class PngReader final : public ImageReader {
public:
    explicit PngReader(std::span<const uint8_t> file) : source_{file, 0} {}
    ~PngReader() override { png_destroy_read_struct(&png_, &info_, nullptr); }
    PngReader(const PngReader&) = delete;
    PngReader& operator=(const PngReader&) = delete;

    bool ReadHeader(MMIMAGEHEADER* header) override {
        if (headerRead_) return false;  // once per reader
        headerRead_ = true;
        if (!ParseHeader(header)) {
            SetLastError(std::string{"PNG: "} + err_.text);
            return false;
        }
        stride_ = EscGpRowStride(header);
        size_ = EscGpImageDataSize(header);
        headerGood_ = true;
        if (alphaChannel_ || transparency_) {
            findings_.alpha = true;
            Note(ESCGP_READ_NOTE_ALPHA, alphaChannel_ ? "the alpha channel is left out"
                                                      : "the tRNS chunk's transparency is left out");
        }
        return true;
    }

    bool ReadPixels(std::span<uint8_t> out) override {
        if (!headerGood_ || pixelsRead_ || out.size() != size_) return false;
        pixelsRead_ = true;
        if (!Decode(out.data())) {
            std::string text = std::string{"PNG: "} + err_.text;
            if (passes_ == 1)
                text += " (in row " + std::to_string(rowsDone_ + 1) + " of " +
                        std::to_string(png_get_image_height(png_, info_)) + ")";
            SetLastError(text);
            return false;
        }
        // What follows the image data: a file that ends before its IEND chunk, or damaged
        // chunks there, leave the picture whole.
        if (!ReadEnd())
            Note(ESCGP_READ_NOTE_FORMAT, std::string{"after the image data: "} + err_.text);
        if (err_.warnings > 0) Note(ESCGP_READ_NOTE_FORMAT, err_.warning);
        return true;
    }

private:
    bool ParseHeader(MMIMAGEHEADER* header) {
        std::snprintf(err_.text, sizeof err_.text, "not a PNG file");
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &err_, ExitWithError, KeepWarning);
        if (!png_) return false;
        info_ = png_create_info_struct(png_);
        if (!info_) return false;
        if (setjmp(png_jmpbuf(png_))) return false;
        png_set_user_limits(png_, kMaxDimension, kMaxDimension);
        png_set_read_fn(png_, &source_, ReadFromMemory);
        png_read_info(png_, info_);

        png_uint_32 width = 0, height = 0;
        int depth = 0, colourType = 0, interlace = 0;
        png_get_IHDR(png_, info_, &width, &height, &depth, &colourType, &interlace, nullptr,
                     nullptr);
        const bool colour = colourType == PNG_COLOR_TYPE_RGB || colourType == PNG_COLOR_TYPE_RGB_ALPHA;
        const uint16_t bits = colour ? 24 : 8;
        if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension ||
            !DescribePicture(header, width, height, bits)) {
            std::snprintf(err_.text, sizeof err_.text, "%u x %u pixels is outside the image form",
                          static_cast<unsigned>(width), static_cast<unsigned>(height));
            return false;
        }

        if (colourType == PNG_COLOR_TYPE_PALETTE) {
            png_colorp palette = nullptr;
            int entries = 0;
            if (png_get_PLTE(png_, info_, &palette, &entries) != PNG_INFO_PLTE || !palette)
                png_error(png_, "no palette");
            // Indexes past the palette stay as they are and show entries that are 0.
            for (int i = 0; i < std::min(entries, 256); ++i)
                header->bmiColors[i] = RGB2{palette[i].blue, palette[i].green, palette[i].red, 0};
            if (depth < 8) png_set_packing(png_);
        } else if (!colour) {
            // Grey below 8 bits is unpacked to its levels 0 .. 2^depth - 1, each given its
            // grey in the palette; 8 and 16 bits use the whole ramp.
            const int levels = depth < 8 ? 1 << depth : 256;
            for (int i = 0; i < levels; ++i) {
                const auto v = static_cast<uint8_t>(i * 255 / (levels - 1));
                header->bmiColors[i] = RGB2{v, v, v, 0};
            }
            if (depth < 8) png_set_packing(png_);
        }
        alphaChannel_ = (colourType & PNG_COLOR_MASK_ALPHA) != 0;
        transparency_ = png_get_valid(png_, info_, PNG_INFO_tRNS) != 0;
        if (depth == 16) png_set_scale_16(png_);  // rounds: v * 255 / 65535 to the nearest
        if (colourType & PNG_COLOR_MASK_ALPHA) png_set_strip_alpha(png_);
        if (colour) png_set_bgr(png_);
        passes_ = png_set_interlace_handling(png_);
        png_read_update_info(png_, info_);

        const uint64_t rowBytes = uint64_t{width} * (bits / 8);
        if (png_get_rowbytes(png_, info_) != rowBytes || png_get_bit_depth(png_, info_) != 8)
            png_error(png_, "unexpected row layout");
        return true;
    }

    // Decodes every pass of every row into out, bottom row first. Interlaced passes fill in
    // the rows that earlier passes left, so each row is read in place.
    bool Decode(uint8_t* out) {
        if (setjmp(png_jmpbuf(png_))) return false;
        const uint32_t height = png_get_image_height(png_, info_);
        for (int pass = 0; pass < passes_; ++pass)
            for (rowsDone_ = 0; rowsDone_ < height; ++rowsDone_)
                png_read_row(png_, out + (height - 1 - rowsDone_) * stride_, nullptr);
        return true;
    }

    // The chunks after the image data, up to IEND.
    bool ReadEnd() {
        if (setjmp(png_jmpbuf(png_))) return false;
        png_read_end(png_, nullptr);
        return true;
    }

    MemorySource source_;
    ErrorText err_{};
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    bool headerRead_ = false;
    bool headerGood_ = false;
    bool pixelsRead_ = false;
    int passes_ = 1;
    uint32_t rowsDone_ = 0;  // rows of the current pass read so far
    bool alphaChannel_ = false;
    bool transparency_ = false;
    uint64_t stride_ = 0;
    uint64_t size_ = 0;
};

std::unique_ptr<ImageReader> OpenPngReader(std::span<const uint8_t> file) {
    return std::make_unique<PngReader>(file);
}

// ---------------------------------------------------------------------------------------
// Writing

void WriteToFile(png_structp png, png_bytep data, size_t length) {
    auto* out = static_cast<AtomicFile*>(png_get_io_ptr(png));
    if (!out->Write({data, length})) png_error(png, "cannot write the file");
}

void FlushNothing(png_structp) {}  // the file is flushed once, when it is committed

class PngWriter final : public WholePictureWriter {
public:
    explicit PngWriter(AtomicFile& out) : out_(out) {}
    ~PngWriter() override { png_destroy_write_struct(&png_, &info_); }
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;

    bool SetHeader(const MMIMAGEHEADER& header) override {
        const BITMAPINFOHEADER2& h = header.bmiHeader;
        bits_ = h.cBitCount;
        if (bits_ != 8 && bits_ != 24) {
            SetLastError("PNG files are written from 8 or 24 bits per pixel, not " +
                         std::to_string(bits_));
            return false;
        }
        if (h.cx == 0 || h.cy == 0 || h.cx > kMaxDimension || h.cy > kMaxDimension) {
            SetLastError("a PNG file here holds 1 to " + std::to_string(kMaxDimension) +
                         " pixels in each direction, not " + std::to_string(h.cx) + " x " +
                         std::to_string(h.cy));
            return false;
        }
        width_ = h.cx;
        height_ = h.cy;
        stride_ = EscGpRowStride(&header);
        Expect(EscGpImageDataSize(&header));
        for (int i = 0; i < 256; ++i)
            palette_[i] = png_color{header.bmiColors[i].bRed, header.bmiColors[i].bGreen,
                                    header.bmiColors[i].bBlue};
        return true;
    }

private:
    bool Encode(std::span<const uint8_t> picture) override {
        const uint8_t* pixels = picture.data();
        if (bits_ == 8) {
            // The palette holds every entry up to the highest index in use, and no more.
            uint8_t highest = 0;
            for (uint32_t y = 0; y < height_; ++y) {
                const uint8_t* row = pixels + y * stride_;
                highest = std::max(highest, *std::max_element(row, row + width_));
            }
            paletteEntries_ = highest + 1;
        }
        if (Compress(pixels)) return true;
        SetLastError(std::string{"PNG: "} + err_.text);
        return false;
    }

    bool Compress(const uint8_t* pixels) {
        std::snprintf(err_.text, sizeof err_.text, "cannot start the file");
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &err_, ExitWithError, IgnoreWarning);
        if (!png_) return false;
        info_ = png_create_info_struct(png_);
        if (!info_) return false;
        if (setjmp(png_jmpbuf(png_))) return false;
        png_set_write_fn(png_, &out_, WriteToFile, FlushNothing);
        png_set_IHDR(png_, info_, width_, height_, 8,
                     bits_ == 8 ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        if (bits_ == 8) png_set_PLTE(png_, info_, palette_, paletteEntries_);
        png_write_info(png_, info_);
        if (bits_ == 24) png_set_bgr(png_);
        for (uint32_t y = 0; y < height_; ++y)  // top row first, from the last row kept
            png_write_row(png_, pixels + (height_ - 1 - y) * stride_);
        png_write_end(png_, nullptr);
        return true;
    }

    AtomicFile& out_;
    uint16_t bits_ = 0;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint64_t stride_ = 0;
    int paletteEntries_ = 0;
    png_color palette_[256] = {};
    ErrorText err_{};
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
};

std::unique_ptr<ImageWriter> OpenPngWriter(AtomicFile& out, const WriteOptions&) {
    return std::make_unique<PngWriter>(out);
}

}  // namespace

constexpr Extension kPngExtensions[] = {
    {"PNG", ESCGP_EXTENSION_READ | ESCGP_EXTENSION_WRITE},
};

// Rows go to libpng one at a time: its row buffers and the compressor's window.
uint64_t PngWriteMemory(const MMIMAGEHEADER& header, const WriteOptions&) {
    return uint64_t{header.bmiHeader.cx} * 4 * 3 + (uint64_t{1} << 20);
}

const IoProcedure kPngProcedure = {
    ESCGP_FOURCC('P', 'N', 'G', ' '),
    "PNG",
    "PNG",
    ESCGP_MMIO_MEDIATYPE_IMAGE,
    ESCGP_MMIO_CANREADTRANSLATED | ESCGP_MMIO_CANWRITETRANSLATED,
    IdentifyPng,
    OpenPngReader,
    OpenPngWriter,
    kPngExtensions,
    PngWriteMemory,
};

}  // namespace escgp::mmio
