// "PNM ": the portable bitmap, greymap and pixmap files (.PNM, .PBM, .PGM, .PPM).
// Layout: "P" and a digit (1 to 3 plain, 4 to 6 raw: bitmap, greymap, pixmap), then width,
// height and (not for bitmaps) the largest sample value, as decimal numbers separated by
// whitespace, where '#' starts a comment that runs to the end of its line. Raw files hold
// one whitespace byte after the header and then the rows, top row first: bitmaps 8 pixels
// a byte (most significant bit first, 1 black, rows padded to whole bytes), other files one
// byte a sample up to a largest value of 255 and two (high byte first) above. Plain files
// hold the samples as decimal numbers (bitmaps as the digits 0 and 1, spaces optional).
//
// Reading takes every one of the six, maxval 1 to 65535, samples scaled to 0 to 255 with
// rounding; only the first picture of a file of several is read. Bitmaps and greymaps come
// out 8-bit with a grey palette, pixmaps 24-bit. A file whose samples end early gives the
// rows it holds whole and the rest 0; a raw sample above the largest value reads as full
// scale; both are reported as incomplete data. A plain sample that is no number up to the
// largest value breaks the file. Further pictures and bytes after the picture are noted.
// Writing produces raw files: the extension .PBM asks for a bitmap (pixels darker than
// middle grey black), .PGM a greymap (the pixels' luminance), .PPM a pixmap; any other name
// gets a greymap for a palettised picture whose every used colour is grey, a pixmap
// otherwise.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/byte_view.h"
#include "mmio/io_procedure.h"
#include "mmio/procedures.h"
#include "mmio/whole_picture_writer.h"

namespace escgp::mmio {
namespace {

// Rows are handed to the file in pieces of about this size.
constexpr size_t kOutputChunk = size_t{1} << 20;

bool IsSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool IdentifyPnm(std::span<const uint8_t> head) {
    return head.size() >= 3 && head[0] == 'P' && head[1] >= '1' && head[1] <= '6' && IsSpace(head[2]);
}

// Walks the header and plain samples: numbers separated by whitespace and comments.
class Tokens {
public:
    explicit Tokens(ByteView file, uint64_t pos) : file_(file), pos_(pos) {}

    // Passes whitespace and comments; false when the file ends first.
    bool SkipSpace() {
        while (file_.Has(pos_, 1)) {
            const uint8_t c = file_.U8(pos_);
            if (c == '#') {
                while (file_.Has(pos_, 1) && file_.U8(pos_) != '\n' && file_.U8(pos_) != '\r') ++pos_;
            } else if (IsSpace(c)) {
                ++pos_;
            } else {
                return true;
            }
        }
        return false;
    }

    // The next decimal number, when it is at most limit; nothing for anything else (a
    // larger number stops being read as soon as it passes the limit, so it cannot wrap).
    std::optional<uint32_t> Number(uint32_t limit) {
        if (!SkipSpace()) return std::nullopt;
        uint64_t value = 0;
        uint64_t digits = 0;
        while (file_.Has(pos_, 1) && file_.U8(pos_) >= '0' && file_.U8(pos_) <= '9') {
            value = value * 10 + (file_.U8(pos_) - '0');
            if (value > limit) return std::nullopt;
            ++pos_;
            ++digits;
        }
        if (digits == 0) return std::nullopt;
        // A number that runs to the file's last byte may have lost digits to a cut.
        atEnd_ = !file_.Has(pos_, 1);
        return static_cast<uint32_t>(value);
    }

    // A plain bitmap's next pixel: one digit 0 or 1, spaces optional.
    std::optional<uint32_t> Bit() {
        if (!SkipSpace()) return std::nullopt;
        const uint8_t c = file_.U8(pos_);
        if (c != '0' && c != '1') return std::nullopt;
        ++pos_;
        return static_cast<uint32_t>(c - '0');
    }

    uint64_t position() const { return pos_; }
    // The last number read ended at the file's end, with no whitespace after it.
    bool numberAtEnd() const { return atEnd_; }

private:
    ByteView file_;
    uint64_t pos_;
    bool atEnd_ = false;
};

// The byte after a whole picture starting at pos (its "P" and digit), or nothing when no
// whole picture starts there. Plain samples are walked; raw data is measured.
std::optional<uint64_t> PictureEnd(ByteView file, uint64_t pos) {
    if (!file.Has(pos, 3) || file.U8(pos) != 'P' || file.U8(pos + 1) < '1' || file.U8(pos + 1) > '6' ||
        !IsSpace(file.U8(pos + 2)))
        return std::nullopt;
    const uint32_t kind = file.U8(pos + 1) - '0';
    const bool bitmap = kind == 1 || kind == 4;
    Tokens tokens{file, pos + 2};
    const auto width = tokens.Number(65535);
    const auto height = tokens.Number(65535);
    const auto maxval = bitmap ? std::optional<uint32_t>{1} : tokens.Number(65535);
    if (!width || !height || !maxval || *maxval == 0) return std::nullopt;
    const uint64_t channels = kind == 3 || kind == 6 ? 3 : 1;
    if (kind >= 4) {
        // width and height are at most 65535, so this cannot wrap.
        const uint64_t rowBytes = bitmap ? (uint64_t{*width} + 7) / 8 : *width * channels * (*maxval > 255 ? 2 : 1);
        const uint64_t end = tokens.position() + 1 + rowBytes * *height;
        if (!file.Has(end, 0)) return std::nullopt;
        return end;
    }
    for (uint64_t i = 0; i < uint64_t{*width} * *height * channels; ++i)
        if (!(bitmap ? tokens.Bit() : tokens.Number(*maxval))) return std::nullopt;
    return tokens.position();
}

class PnmReader final : public ImageReader {
public:
    explicit PnmReader(std::span<const uint8_t> file) : file_{file} {}

    bool ReadHeader(MMIMAGEHEADER* header) override {
        if (!file_.Has(0, 3) || !IdentifyPnm(file_.Sub(0, 3))) {
            SetLastError("not a PNM file");
            return false;
        }
        kind_ = file_.U8(1) - '0';
        plain_ = kind_ <= 3;
        Tokens tokens{file_, 2};
        const auto width = tokens.Number(65535);
        const auto height = tokens.Number(65535);
        const auto maxval = Bitmap() ? std::optional<uint32_t>{1} : tokens.Number(65535);
        if (!width || !height || !maxval) {
            SetLastError("PNM header broken: width, height and largest value must be numbers up to 65535");
            return false;
        }
        if (*width == 0 || *height == 0 || *maxval == 0) {
            SetLastError("PNM picture of " + std::to_string(*width) + " x " + std::to_string(*height) +
                         " pixels with largest value " + std::to_string(*maxval));
            return false;
        }
        // Exactly one whitespace byte ends a raw header; plain samples find their own way.
        if (!plain_) {
            if (!file_.Has(tokens.position(), 1) || !IsSpace(file_.U8(tokens.position()))) {
                SetLastError("PNM header not followed by the pixel data");
                return false;
            }
        }
        data_ = tokens.position() + (plain_ ? 0 : 1);
        width_ = *width;
        height_ = *height;
        maxval_ = *maxval;
        // Raw rows have a fixed size: the file's length tells how many are there.
        if (!plain_) {
            const uint64_t whole = (file_.size() - data_) / RowBytes();  // data_ is inside the file
            if (whole < height_) Incomplete(static_cast<uint32_t>(whole), EndsIn(static_cast<uint32_t>(whole)));
        }
        MMIMAGEHEADER filled{};
        if (!DescribePicture(&filled, width_, height_, Pixmap() ? 24 : 8)) {
            SetLastError("PNM picture too large");
            return false;
        }
        if (Bitmap()) {
            // Index 0 is black (a set bit), 1 white.
            filled.bmiColors[0] = RGB2{0, 0, 0, 0};
            filled.bmiColors[1] = RGB2{255, 255, 255, 0};
        } else if (!Pixmap()) {
            SetGreyRamp(&filled);
        }
        *header = filled;
        header_ = filled;
        ready_ = true;
        return true;
    }

    bool ReadPixels(std::span<uint8_t> out) override {
        if (!ready_ || out.size() < EscGpImageDataSize(&header_)) return false;
        if (findings_.incomplete && refusesIncomplete()) return false;
        const uint64_t stride = EscGpRowStride(&header_);
        const uint32_t channels = Pixmap() ? 3 : 1;
        // Scaled values of every sample, so that a row costs one lookup per sample.
        std::vector<uint8_t> scale(size_t{maxval_} + 1);
        for (uint32_t v = 0; v <= maxval_; ++v)
            scale[v] = static_cast<uint8_t>((uint64_t{v} * 255 + maxval_ / 2) / maxval_);
        Tokens tokens{file_, data_};
        const uint64_t sampleBytes = maxval_ > 255 ? 2 : 1;
        const uint64_t rowBytes = RowBytes();
        // The row of a plain number that ran to the file's end: it may have lost digits.
        std::optional<uint32_t> doubtful;
        for (uint32_t y = 0; y < height_; ++y) {
            // Rows run top row first; the buffer's bottom row first.
            uint8_t* dst = out.data() + stride * (height_ - 1 - y);
            if (plain_) {
                for (uint64_t i = 0; i < uint64_t{width_} * channels; ++i) {
                    const uint64_t before = tokens.position();
                    const auto v = Bitmap() ? tokens.Bit() : tokens.Number(maxval_);
                    if (!v) {
                        // Samples that end with the file leave the rest 0, as with raw data;
                        // anything else in their place breaks the file.
                        if (!Tokens{file_, before}.SkipSpace())
                            return !Incomplete(doubtful ? *doubtful : y, EndsIn(y));
                        SetLastError("PNM sample " + std::to_string(i + 1) + " of row " + std::to_string(y + 1) +
                                     " is no number up to " + std::to_string(maxval_));
                        return false;
                    }
                    if (!Bitmap() && tokens.numberAtEnd()) doubtful = y;
                    Store(dst, i, Bitmap() ? static_cast<uint8_t>(1 - *v) : scale[*v], channels);
                }
                continue;
            }
            const uint64_t start = data_ + rowBytes * y;
            // A file cut short (found in ReadHeader) leaves its missing samples 0, as the
            // usual readers do.
            if (!file_.Has(start, 0)) break;
            const uint64_t have = std::min<uint64_t>(rowBytes, file_.size() - start);
            const uint8_t* src = file_.bytes.data() + start;
            if (Bitmap()) {
                for (uint64_t x = 0; x < std::min<uint64_t>(width_, have * 8); ++x)
                    dst[x] = static_cast<uint8_t>((src[x / 8] >> (7 - x % 8) & 1) ? 0 : 1);
                continue;
            }
            for (uint64_t i = 0; i < have / sampleBytes; ++i) {
                const uint32_t v = sampleBytes == 2 ? uint32_t{src[2 * i]} << 8 | src[2 * i + 1] : src[i];
                // Values above the largest one are out of the file's range: full scale, and
                // the row is damaged (unless an earlier row already is).
                if (v > maxval_ && (!findings_.incomplete || findings_.rowsComplete > y)) {
                    findings_.incomplete = false;
                    if (Incomplete(y, "a sample above the largest value " + std::to_string(maxval_) + " in row " +
                                          std::to_string(y + 1)))
                        return false;
                }
                Store(dst, i, v <= maxval_ ? scale[v] : uint8_t{255}, channels);
            }
        }
        if (findings_.incomplete) return true;
        NoteWhatFollows(plain_ ? tokens.position() : data_ + rowBytes * height_);
        if (doubtful)
            Note(ESCGP_READ_NOTE_FORMAT, "the file ends right after the last sample, with no whitespace: "
                                         "the sample may have lost digits");
        return true;
    }

private:
    bool Bitmap() const { return kind_ == 1 || kind_ == 4; }

    // Bytes of a raw row: bitmaps 8 pixels a byte, others one or two bytes a sample.
    uint64_t RowBytes() const {
        if (Bitmap()) return (uint64_t{width_} + 7) / 8;
        return uint64_t{width_} * (Pixmap() ? 3 : 1) * (maxval_ > 255 ? 2 : 1);
    }

    std::string EndsIn(uint32_t row) const {
        return "the file ends in row " + std::to_string(row + 1) + " of " + std::to_string(height_);
    }

    // After the picture, which ends at end: whitespace is passed over; further whole
    // pictures are counted (only the first is read); anything else is noted as unread.
    void NoteWhatFollows(uint64_t end) {
        uint64_t pos = end;
        uint32_t further = 0;
        for (;;) {
            while (file_.Has(pos, 1) && IsSpace(file_.U8(pos))) ++pos;
            const auto next = PictureEnd(file_, pos);
            if (!next) break;
            ++further;
            pos = *next;  // past at least the 3 bytes of a magic number, so the walk ends
        }
        findings_.frames = 1 + further;
        if (further > 0)
            Note(ESCGP_READ_NOTE_FRAMES, std::to_string(further) + " further " +
                                             (further == 1 ? "picture is" : "pictures are") +
                                             " left out: only the first is read");
        if (file_.Has(pos, 1)) {
            const uint64_t rest = file_.size() - (further > 0 ? pos : end);
            Note(ESCGP_READ_NOTE_FORMAT, std::to_string(rest) + (rest == 1 ? " byte" : " bytes") +
                                             " after the picture " + (rest == 1 ? "is" : "are") + " not read");
        }
    }
    bool Pixmap() const { return kind_ == 3 || kind_ == 6; }

    // Sample i of a row (red, green, blue for a pixmap) into its place in the buffer row.
    static void Store(uint8_t* row, uint64_t i, uint8_t value, uint32_t channels) {
        if (channels == 1) {
            row[i] = value;
            return;
        }
        // 24-bit pixels are blue, green, red.
        row[i / 3 * 3 + (2 - i % 3)] = value;
    }

    ByteView file_;
    MMIMAGEHEADER header_{};
    uint32_t kind_ = 0;
    bool plain_ = false;
    uint64_t data_ = 0;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint32_t maxval_ = 255;
    bool ready_ = false;
};

std::unique_ptr<ImageReader> OpenPnmReader(std::span<const uint8_t> file) {
    return std::make_unique<PnmReader>(file);
}

// ---------------------------------------------------------------------------------------
// Writing

enum class Kind { kChoose, kBitmap, kGreymap, kPixmap };

// The luminance of a colour, rounded: what a greymap or bitmap keeps of it.
uint8_t Luminance(uint8_t red, uint8_t green, uint8_t blue) {
    return static_cast<uint8_t>((299u * red + 587u * green + 114u * blue + 500u) / 1000u);
}

class PnmWriter final : public WholePictureWriter {
public:
    PnmWriter(AtomicFile& out, const WriteOptions& options) : out_(out) {
        if (PathHasExtension(options.destination, "PBM")) kind_ = Kind::kBitmap;
        else if (PathHasExtension(options.destination, "PGM")) kind_ = Kind::kGreymap;
        else if (PathHasExtension(options.destination, "PPM")) kind_ = Kind::kPixmap;
    }

    bool SetHeader(const MMIMAGEHEADER& header) override { return AcceptPaletteOrTrueColour(header, "PNM"); }

private:
    bool Encode(std::span<const uint8_t> pixels) override {
        const uint32_t width = accepted().bmiHeader.cx, height = accepted().bmiHeader.cy;
        const bool palettised = accepted().bmiHeader.cBitCount == 8;
        const uint64_t stride = EscGpRowStride(&accepted());
        Kind kind = kind_;
        if (kind == Kind::kChoose) kind = palettised && UsesOnlyGrey(pixels) ? Kind::kGreymap : Kind::kPixmap;

        // Every index's grey and its red, green, blue.
        std::array<uint8_t, 256> grey{};
        for (size_t i = 0; i < 256; ++i) {
            const RGB2& c = accepted().bmiColors[i];
            grey[i] = Luminance(c.bRed, c.bGreen, c.bBlue);
        }
        const char magic = kind == Kind::kBitmap ? '4' : kind == Kind::kGreymap ? '5' : '6';
        std::string head = std::string{"P"} + magic + "\n" + std::to_string(width) + " " +
                           std::to_string(height) + "\n" + (kind == Kind::kBitmap ? "" : "255\n");
        if (!out_.Write({reinterpret_cast<const uint8_t*>(head.data()), head.size()})) return false;

        const uint64_t rowBytes = kind == Kind::kBitmap ? (uint64_t{width} + 7) / 8
                                  : kind == Kind::kGreymap ? width
                                                           : uint64_t{width} * 3;
        std::vector<uint8_t> chunk;
        chunk.reserve(static_cast<size_t>(kOutputChunk + rowBytes));  // a row is at most 196605 bytes
        for (uint32_t y = 0; y < height; ++y) {
            const uint8_t* row = pixels.data() + stride * (height - 1 - y);  // top row first
            const size_t at = chunk.size();
            chunk.resize(at + static_cast<size_t>(rowBytes), 0);
            uint8_t* dst = chunk.data() + at;
            for (uint32_t x = 0; x < width; ++x) {
                uint8_t red, green, blue;
                if (palettised) {
                    const RGB2& c = accepted().bmiColors[row[x]];
                    red = c.bRed, green = c.bGreen, blue = c.bBlue;
                } else {
                    blue = row[3 * x], green = row[3 * x + 1], red = row[3 * x + 2];
                }
                if (kind == Kind::kPixmap) {
                    dst[3 * x] = red;
                    dst[3 * x + 1] = green;
                    dst[3 * x + 2] = blue;
                } else {
                    const uint8_t v = palettised ? grey[row[x]] : Luminance(red, green, blue);
                    if (kind == Kind::kGreymap) dst[x] = v;
                    else if (v < 128) dst[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));  // 1 is black
                }
            }
            if (chunk.size() >= kOutputChunk || y + 1 == height) {
                if (!out_.Write(chunk)) return false;
                chunk.clear();
            }
        }
        return true;
    }

    // True when every palette entry the pixels use is a grey (red, green and blue equal).
    bool UsesOnlyGrey(std::span<const uint8_t> pixels) const {
        const uint32_t width = accepted().bmiHeader.cx, height = accepted().bmiHeader.cy;
        const uint64_t stride = EscGpRowStride(&accepted());
        std::array<bool, 256> used{};
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) used[pixels[stride * y + x]] = true;
        for (size_t i = 0; i < 256; ++i) {
            const RGB2& c = accepted().bmiColors[i];
            if (used[i] && (c.bRed != c.bGreen || c.bGreen != c.bBlue)) return false;
        }
        return true;
    }

    AtomicFile& out_;
    Kind kind_ = Kind::kChoose;
};

std::unique_ptr<ImageWriter> OpenPnmWriter(AtomicFile& out, const WriteOptions& options) {
    return std::make_unique<PnmWriter>(out, options);
}

}  // namespace

constexpr Extension kPnmExtensions[] = {
    {"PNM", ESCGP_EXTENSION_READ | ESCGP_EXTENSION_WRITE},
    {"PPM", ESCGP_EXTENSION_READ | ESCGP_EXTENSION_WRITE},
    {"PGM", ESCGP_EXTENSION_READ | ESCGP_EXTENSION_WRITE},
    {"PBM", ESCGP_EXTENSION_READ | ESCGP_EXTENSION_WRITE},
};

const IoProcedure kPnmProcedure = {
    ESCGP_FOURCC('P', 'N', 'M', ' '),
    "PNM",
    "PNM",
    ESCGP_MMIO_MEDIATYPE_IMAGE,
    ESCGP_MMIO_CANREADTRANSLATED | ESCGP_MMIO_CANWRITETRANSLATED,
    IdentifyPnm,
    OpenPnmReader,
    OpenPnmWriter,
    kPnmExtensions,
};

}  // namespace escgp::mmio
