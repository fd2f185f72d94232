// "OS13": bitmap files. Writes the Windows 3.x layout (14-byte file header, 40-byte
// information header, palette, bottom-up rows padded to 4 bytes), which every current
// program opens. Reads the Windows 3.x, 4 and 5 layouts and both OS/2 layouts, 1 to 32 bits
// per pixel, uncompressed, run-length encoded or with bit-field masks.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <vector>

#include "internal/byte_view.h"
#include "internal/checked.h"
#include "mmio/io_procedure.h"
#include "mmio/procedures.h"

namespace escgp::mmio {
namespace {

constexpr uint32_t kFileHeaderSize = 14;
constexpr uint32_t kInfoHeaderSize = 40;

// ---- Reading ----------------------------------------------------------------------------

// The image form's width and height are 16-bit.
constexpr int64_t kMaxDimension = 65535;

// Compression codes of the information header. OS/2 2.x headers give 3 and 4 other
// meanings (Huffman 1D, RLE24), which nothing writes any more and this reader refuses.
constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kBiRle8 = 1;
constexpr uint32_t kBiRle4 = 2;
constexpr uint32_t kBiBitfields = 3;

// What the information header's size says about its layout.
enum class HeaderKind {
    kCore,     // 12 bytes, OS/2 1.x: 16-bit sizes, 3-byte palette entries
    kWindows,  // 40, 52, 56, 108 or 124 bytes; 52 and up carry the bit-field masks
    kOs2,      // any other size from 16 to 64: OS/2 2.x, fields past its end read as 0
};

std::optional<HeaderKind> KindOfHeader(uint32_t size) {
    if (size == 12) return HeaderKind::kCore;
    if (size == 40 || size == 52 || size == 56 || size == 108 || size == 124)
        return HeaderKind::kWindows;
    if (size >= 16 && size <= 64) return HeaderKind::kOs2;
    return std::nullopt;
}

bool IdentifyBmp(std::span<const uint8_t> head) {
    const ByteView view{head};
    return view.Has(0, 18) && head[0] == 'B' && head[1] == 'M' &&
           KindOfHeader(view.Le32(14)).has_value();
}

// Stretches a value of `width` bits (1 to 8) to 8 bits by repeating its bits below it, so
// that 0 stays 0 and the largest value becomes 255 (5 bits: v << 3 | v >> 2).
uint8_t StretchTo8Bits(uint32_t value, int width) {
    uint32_t out = 0;
    for (int position = 8 - width;; position -= width) {
        out |= position >= 0 ? value << position : value >> -position;
        if (position <= 0) break;
    }
    return static_cast<uint8_t>(out);
}

// One colour channel of a 16- or 32-bit pixel, as its mask picks it out.
class Channel {
public:
    Channel() = default;
    explicit Channel(uint32_t mask) : mask_(mask) {
        if (mask == 0) return;  // a channel without bits reads as 0
        shift_ = std::countr_zero(mask);
        width_ = std::bit_width(mask >> shift_);
        if (width_ <= 8)
            for (uint32_t v = 0; v < (1u << width_); ++v) stretch_[v] = StretchTo8Bits(v, width_);
    }
    uint8_t operator()(uint32_t pixel) const {
        const uint32_t v = (pixel & mask_) >> shift_;
        // Wider channels keep their top 8 bits; narrower ones are below 2^width_ <= 256.
        return width_ > 8 ? static_cast<uint8_t>(v >> (width_ - 8)) : stretch_[v];
    }

private:
    uint32_t mask_ = 0;
    int shift_ = 0;
    int width_ = 0;
    std::array<uint8_t, 256> stretch_{};
};

// Everything the headers say about the pixel data.
struct BmpLayout {
    uint32_t width = 0;
    uint32_t height = 0;
    bool topDown = false;       // a negative height: first row in the file is the top one
    uint16_t bits = 0;          // bits per pixel in the file
    uint32_t compression = kBiRgb;
    uint32_t masks[3] = {};     // red, green, blue (16 and 32 bits)
    uint32_t alphaMask = 0;     // a version 4 or 5 header's alpha mask (16 and 32 bits)
    uint64_t pixelOffset = 0;   // inside the file
    std::array<RGB2, 256> palette{};
};

std::optional<BmpLayout> ParseLayout(const ByteView& file) {
    constexpr uint64_t kInfo = 14;  // the information header follows the 14-byte file header
    if (!file.Has(0, kInfo + 4) || file.U8(0) != 'B' || file.U8(1) != 'M') return std::nullopt;
    const uint32_t infoSize = file.Le32(kInfo);
    const auto kind = KindOfHeader(infoSize);
    if (!kind || !file.Has(kInfo, infoSize)) return std::nullopt;
    const auto field16 = [&](uint32_t offset) -> uint16_t {
        return offset + 2 <= infoSize ? file.Le16(kInfo + offset) : 0;
    };
    const auto field32 = [&](uint32_t offset) -> uint32_t {
        return offset + 4 <= infoSize ? file.Le32(kInfo + offset) : 0;
    };

    BmpLayout layout;
    int64_t width = 0;
    int64_t height = 0;
    uint32_t colorsUsed = 0;
    if (*kind == HeaderKind::kCore) {
        width = field16(4);
        height = field16(6);
        layout.bits = field16(10);
    } else {
        // Signed in every layout: OS/2 2.x meant them unsigned, but a size that needs the
        // top bit is refused either way.
        width = static_cast<int32_t>(field32(4));
        height = static_cast<int32_t>(field32(8));
        layout.bits = field16(14);
        layout.compression = field32(16);
        colorsUsed = field32(32);
    }
    if (height < 0) {
        layout.topDown = true;
        height = -height;  // 64-bit, so the most negative 32-bit value cannot overflow
    }
    if (width < 1 || width > kMaxDimension || height < 1 || height > kMaxDimension)
        return std::nullopt;
    layout.width = static_cast<uint32_t>(width);
    layout.height = static_cast<uint32_t>(height);

    const uint16_t bits = layout.bits;
    const uint32_t compression = layout.compression;
    if (*kind == HeaderKind::kOs2 && compression > kBiRle4) return std::nullopt;
    switch (bits) {
        case 1:
        case 4:
        case 8:
            if (compression != kBiRgb && !(bits == 8 && compression == kBiRle8) &&
                !(bits == 4 && compression == kBiRle4))
                return std::nullopt;
            break;
        case 24:
            if (compression != kBiRgb) return std::nullopt;
            break;
        case 16:
        case 32:
            if (compression != kBiRgb && compression != kBiBitfields) return std::nullopt;
            break;
        default:
            return std::nullopt;
    }

    uint64_t afterHeader = kInfo + infoSize;
    if (compression == kBiBitfields) {
        // The masks sit inside headers of 52 bytes and more, and follow a 40-byte one.
        uint64_t at = kInfo + 40;
        if (infoSize == 40) {
            if (!file.Has(afterHeader, 12)) return std::nullopt;
            afterHeader += 12;
        }
        for (int c = 0; c < 3; ++c) layout.masks[c] = file.Le32(at + 4 * uint64_t(c));
    } else if (bits == 16) {
        layout.masks[0] = 0x7C00;  // 5 bits each, the top bit unused
        layout.masks[1] = 0x03E0;
        layout.masks[2] = 0x001F;
    } else if (bits == 32) {
        layout.masks[0] = 0x00FF0000;  // blue, green, red, unused byte
        layout.masks[1] = 0x0000FF00;
        layout.masks[2] = 0x000000FF;
    }
    // Headers of 56 bytes and more hold an alpha mask after the three colour masks.
    if ((bits == 16 || bits == 32) && *kind == HeaderKind::kWindows && infoSize >= 56)
        layout.alphaMask = field32(52);

    const uint32_t offBits = file.Le32(10);
    uint64_t paletteEnd = afterHeader;
    if (bits <= 8) {
        const uint64_t entrySize = *kind == HeaderKind::kCore ? 3 : 4;
        uint64_t count = uint64_t{1} << bits;
        if (colorsUsed != 0 && colorsUsed < count) count = colorsUsed;
        // The palette lies between the headers and the pixels, and inside the file.
        if (offBits >= afterHeader) count = std::min(count, (offBits - afterHeader) / entrySize);
        count = std::min(count, (file.size() - afterHeader) / entrySize);
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t at = afterHeader + i * entrySize;
            layout.palette[i].bBlue = file.U8(at);
            layout.palette[i].bGreen = file.U8(at + 1);
            layout.palette[i].bRed = file.U8(at + 2);
        }
        paletteEnd = afterHeader + count * entrySize;
    }
    // An offset of 0 is taken as "right after the palette", as common readers do.
    layout.pixelOffset = offBits != 0 ? offBits : paletteEnd;
    if (layout.pixelOffset >= file.size()) return std::nullopt;
    return layout;
}

class BmpReader final : public ImageReader {
public:
    explicit BmpReader(std::span<const uint8_t> file) : file_{file} {}

    bool ReadHeader(MMIMAGEHEADER* header) override {
        layout_ = ParseLayout(file_);
        if (!layout_) return false;
        const uint16_t outBits = layout_->bits <= 8 ? 8 : 24;
        if (!DescribePicture(header, layout_->width, layout_->height, outBits)) {
            layout_.reset();
            return false;
        }
        std::copy(layout_->palette.begin(), layout_->palette.end(), header->bmiColors);
        stride_ = EscGpRowStride(header);
        dataSize_ = EscGpImageDataSize(header);
        const BmpLayout& l = *layout_;
        if (l.alphaMask != 0) {
            findings_.alpha = true;
            Note(ESCGP_READ_NOTE_ALPHA, "the alpha channel is left out");
        }
        // Uncompressed rows lie where the headers say: the file's length tells how many of
        // them are there before a pixel is decoded.
        if (l.compression != kBiRle8 && l.compression != kBiRle4) {
            const uint32_t rows = WholeRows();
            if (rows < l.height)
                Incomplete(rows, "the file ends inside the pixel rows");
        }
        return true;
    }

    bool ReadPixels(std::span<uint8_t> out) override {
        if (!layout_ || out.size() != dataSize_) return false;
        out_ = out;
        if (layout_->compression == kBiRle8 || layout_->compression == kBiRle4)
            return DecodeRunLengths();
        if (findings_.incomplete && refusesIncomplete()) return false;
        DecodeRows();
        return true;
    }

private:
    // The output row that the file's row `fileRow` (counted in file order) lands in; the
    // output is bottom-up.
    uint8_t* Row(uint64_t fileRow) const {
        const uint64_t row = layout_->topDown ? layout_->height - 1 - fileRow : fileRow;
        return out_.data() + row * stride_;
    }

    // Uncompressed rows whose pixel bytes all lie inside the file (the last row's padding
    // may be missing).
    uint32_t WholeRows() const {
        const BmpLayout& l = *layout_;
        const uint64_t fileStride = (uint64_t{l.width} * l.bits + 31) / 32 * 4;
        const uint64_t used = (uint64_t{l.width} * l.bits + 7) / 8;
        const uint64_t present = file_.size() - l.pixelOffset;  // ParseLayout: offset < size
        if (present < used) return 0;
        return static_cast<uint32_t>(std::min<uint64_t>(l.height, (present - used) / fileStride + 1));
    }

    // Uncompressed rows, each padded to 4 bytes in the file. Rows past the file's end stay
    // 0; a row cut short is decoded from what is there, the rest of it taken as 0.
    void DecodeRows() {
        const BmpLayout& l = *layout_;
        const uint64_t fileStride = (uint64_t{l.width} * l.bits + 31) / 32 * 4;
        const uint64_t used = (uint64_t{l.width} * l.bits + 7) / 8;
        const Channel red{l.masks[0]};
        const Channel green{l.masks[1]};
        const Channel blue{l.masks[2]};
        const bool plain32 = l.bits == 32 && l.masks[0] == 0xFF0000 && l.masks[1] == 0xFF00 &&
                             l.masks[2] == 0xFF;
        std::vector<uint8_t> partial;
        for (uint64_t y = 0; y < l.height; ++y) {
            const uint64_t at = l.pixelOffset + y * fileStride;
            if (!file_.Has(at, 1)) break;
            const uint8_t* src = nullptr;
            if (file_.Has(at, used)) {
                src = file_.bytes.data() + at;
            } else {
                partial.assign(used, 0);
                std::copy(file_.bytes.begin() + static_cast<ptrdiff_t>(at), file_.bytes.end(),
                          partial.begin());
                src = partial.data();
            }
            uint8_t* dst = Row(y);
            const uint32_t w = l.width;
            switch (l.bits) {
                case 1:
                    for (uint32_t x = 0; x < w; ++x)
                        dst[x] = static_cast<uint8_t>((src[x >> 3] >> (7 - (x & 7))) & 1);
                    break;
                case 4:
                    for (uint32_t x = 0; x < w; ++x)
                        dst[x] = static_cast<uint8_t>((src[x >> 1] >> ((x & 1) ? 0 : 4)) & 0xF);
                    break;
                case 8:
                    std::memcpy(dst, src, w);
                    break;
                case 24:
                    std::memcpy(dst, src, uint64_t{w} * 3);
                    break;
                case 16:
                    for (uint32_t x = 0; x < w; ++x) {
                        const uint32_t p = uint32_t{src[2 * x]} | uint32_t{src[2 * x + 1]} << 8;
                        dst[3 * x] = blue(p);
                        dst[3 * x + 1] = green(p);
                        dst[3 * x + 2] = red(p);
                    }
                    break;
                case 32:
                    for (uint32_t x = 0; x < w; ++x) {
                        const uint8_t* s = src + 4 * uint64_t{x};
                        if (plain32) {
                            std::memcpy(dst + 3 * uint64_t{x}, s, 3);
                            continue;
                        }
                        const uint32_t p = uint32_t{s[0]} | uint32_t{s[1]} << 8 |
                                           uint32_t{s[2]} << 16 | uint32_t{s[3]} << 24;
                        dst[3 * x] = blue(p);
                        dst[3 * x + 1] = green(p);
                        dst[3 * x + 2] = red(p);
                    }
                    break;
            }
            if (src == partial.data()) break;  // that was the last byte of the file
        }
    }

    // RLE8 and RLE4: pairs of bytes, a count and a value, or 0 and an escape. Writes are
    // clipped to the picture, so no stream reaches outside it; pixels the stream never
    // reaches stay index 0. Every pair consumes 2 bytes, so decoding ends with the file.
    // False only when the caller refuses a picture whose data runs out.
    bool DecodeRunLengths() {
        const BmpLayout& l = *layout_;
        const bool four = l.compression == kBiRle4;
        const uint64_t end = file_.size();
        uint64_t pos = l.pixelOffset;
        uint64_t x = 0;  // may run past the row's end; such pixels are dropped
        uint64_t y = 0;  // file rows, from the first in the file
        bool ended = false;   // the end-of-bitmap escape was met
        bool cut = false;     // a literal or delta ran past the file's end
        while (y < l.height && file_.Has(pos, 2)) {
            const uint8_t count = file_.U8(pos);
            const uint8_t value = file_.U8(pos + 1);
            pos += 2;
            if (count != 0) {
                // count pixels of value; in RLE4 its high and low nibbles by turns
                if (x < l.width) {
                    uint8_t* row = Row(y) + x;
                    const uint64_t n = std::min<uint64_t>(count, l.width - x);
                    if (four) {
                        for (uint64_t i = 0; i < n; ++i)
                            row[i] = static_cast<uint8_t>((i & 1) ? value & 0xF : value >> 4);
                    } else {
                        std::memset(row, value, n);
                    }
                }
                x += count;
            } else if (value == 0) {  // end of line
                x = 0;
                ++y;
            } else if (value == 1) {  // end of bitmap
                ended = true;
                break;
            } else if (value == 2) {  // delta: right and up by the next two bytes
                if (!file_.Has(pos, 2)) {
                    cut = true;
                    break;
                }
                x += file_.U8(pos);
                y += file_.U8(pos + 1);
                pos += 2;
            } else {  // `value` literal pixels, their bytes padded to an even count
                const uint64_t bytes = four ? (uint64_t{value} + 1) / 2 : value;
                const uint64_t present = std::min(bytes, end - pos);  // a cut file gives fewer
                if (present < bytes) cut = true;
                if (x < l.width) {
                    uint8_t* row = Row(y) + x;
                    const uint64_t n = std::min({uint64_t{value}, four ? present * 2 : present,
                                                 l.width - x});
                    for (uint64_t i = 0; i < n; ++i) {
                        if (four) {
                            const uint8_t b = file_.U8(pos + i / 2);
                            row[i] = static_cast<uint8_t>((i & 1) ? b & 0xF : b >> 4);
                        } else {
                            row[i] = file_.U8(pos + i);
                        }
                    }
                }
                x += value;
                pos += bytes + (bytes & 1);
            }
        }
        // Rows the codes finished, the one in hand counted once it is full (a literal that
        // the file's end cut short leaves it unfinished).
        const uint64_t done =
            std::min<uint64_t>(l.height, y + (!cut && y < l.height && x >= l.width ? 1 : 0));
        if (ended || done >= l.height) {
            if (done < l.height)
                Note(ESCGP_READ_NOTE_FORMAT, "the run-length data ends the picture after " + std::to_string(done) +
                                                 " of " + std::to_string(l.height) + " rows; the rest is colour 0");
            else if (!ended && y < l.height)
                Note(ESCGP_READ_NOTE_FORMAT, "the run-length data has no end-of-bitmap code");
            return true;
        }
        return !Incomplete(static_cast<uint32_t>(done), "the file ends inside the run-length data");
    }

    ByteView file_;
    std::optional<BmpLayout> layout_;
    uint64_t stride_ = 0;
    uint64_t dataSize_ = 0;
    std::span<uint8_t> out_;
};

std::unique_ptr<ImageReader> OpenBmpReader(std::span<const uint8_t> file) {
    return std::make_unique<BmpReader>(file);
}

// ---- Writing ----------------------------------------------------------------------------

class BmpWriter final : public ImageWriter {
public:
    explicit BmpWriter(AtomicFile& out) : out_(out) {}

    bool SetHeader(const MMIMAGEHEADER& header) override {
        const BITMAPINFOHEADER2& h = header.bmiHeader;
        bits_ = h.cBitCount;
        if (bits_ != 1 && bits_ != 4 && bits_ != 8 && bits_ != 24 && bits_ != 32) {
            SetLastError("BMP files here hold 1, 4, 8, 24 or 32 bits per pixel, not " +
                         std::to_string(bits_));
            return false;
        }
        if (h.cx == 0 || h.cy == 0 || h.cx > 0x7FFFFFFF || h.cy > 0x7FFFFFFF) {
            SetLastError("a BMP file needs a width and a height of at least 1 pixel");
            return false;
        }
        sourceStride_ = EscGpRowStride(&header);
        // Bytes of one row that hold pixels, as far as the buffer's row has room for them.
        rowBytes_ = std::min<uint64_t>((uint64_t{h.cx} * bits_ + 7) / 8, sourceStride_);
        fileStride_ = (uint64_t{h.cx} * bits_ + 31) / 32 * 4;
        rows_ = h.cy;
        expected_ = EscGpImageDataSize(&header);

        const uint32_t paletteEntries = bits_ <= 8 ? (1u << bits_) : 0;
        const uint64_t offBits = kFileHeaderSize + kInfoHeaderSize + uint64_t{paletteEntries} * 4;
        offBits_ = offBits;
        const uint64_t imageSize = fileStride_ * rows_;
        const uint64_t fileSize = offBits + imageSize;
        if (fileSize > UINT32_MAX) {
            SetLastError("the picture is too large for a BMP file");
            return false;
        }

        std::vector<uint8_t> head(offBits, 0);
        uint8_t* p = head.data();
        p[0] = 'B';
        p[1] = 'M';
        PutLe32(p + 2, static_cast<uint32_t>(fileSize));
        PutLe32(p + 10, static_cast<uint32_t>(offBits));
        uint8_t* info = p + kFileHeaderSize;
        PutLe32(info + 0, kInfoHeaderSize);
        PutLe32(info + 4, h.cx);
        PutLe32(info + 8, h.cy);  // positive: bottom-up rows, as the buffer holds them
        PutLe16(info + 12, 1);
        PutLe16(info + 14, bits_);
        PutLe32(info + 16, 0);  // no compression
        PutLe32(info + 20, static_cast<uint32_t>(imageSize));
        PutLe32(info + 32, paletteEntries);
        uint8_t* palette = info + kInfoHeaderSize;
        for (uint32_t i = 0; i < paletteEntries; ++i) {
            palette[4 * i + 0] = header.bmiColors[i].bBlue;
            palette[4 * i + 1] = header.bmiColors[i].bGreen;
            palette[4 * i + 2] = header.bmiColors[i].bRed;
            palette[4 * i + 3] = 0;
        }
        return out_.Write(head);
    }

    bool Write(std::span<const uint8_t> bytes) override {
        if (bytes.size() > expected_ - received_) return false;  // more than the picture holds
        if (topRows_ > 0) return false;  // the rows come top row first: never both ways
        // Below 8 bits the pixel data size rounds the whole picture's bits down to bytes,
        // not each row's, so it may run a few bytes past the last row: those are no pixels.
        const uint64_t rowData = rows_ * sourceStride_;
        const uint64_t before = received_;
        received_ += bytes.size();
        if (before >= rowData) return true;
        bytes = bytes.first(std::min<uint64_t>(bytes.size(), rowData - before));
        // Rows whose buffer layout is already the file's go out as they are.
        if (sourceStride_ == fileStride_) return out_.Write(bytes);
        return Repack(bytes);
    }

    bool Finish() override { return received_ == expected_; }

    // Rows whose buffer layout is the file's, and pixel data that is rows and nothing else.
    bool TakesRowsTopDown() const override {
        return sourceStride_ == fileStride_ && rows_ * sourceStride_ == expected_;
    }

    // The file's rows go bottom-up, so the picture's top rows go to the end of the file:
    // the file takes its whole size first, and each group of rows, which is one stretch of
    // the file in reverse order, goes out in one gathered write.
    bool WriteTopDown(const uint8_t* rows, uint64_t count) override {
        // Never mixed with Write: every byte received came top row first.
        if (!TakesRowsTopDown() || count > rows_ - topRows_ || received_ != topRows_ * fileStride_)
            return false;
        if (count == 0) return true;
        if (topRows_ == 0 && !out_.Reserve(offBits_ + fileStride_ * rows_)) return false;
        pieces_.resize(static_cast<size_t>(count));
        for (uint64_t i = 0; i < count; ++i)
            pieces_[i] = {const_cast<uint8_t*>(rows + (count - 1 - i) * fileStride_), static_cast<size_t>(fileStride_)};
        const uint64_t firstFileRow = rows_ - topRows_ - count;
        topRows_ += count;
        received_ += count * fileStride_;
        return out_.WriteAt(offBits_ + firstFileRow * fileStride_, pieces_);
    }

private:
    // Rows below 8 bits are padded by pixel count in the buffer and to 4 bytes in the file.
    bool Repack(std::span<const uint8_t> bytes) {
        while (!bytes.empty()) {
            const size_t take = std::min<size_t>(bytes.size(), sourceStride_ - row_.size());
            row_.insert(row_.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(take));
            bytes = bytes.subspan(take);
            if (row_.size() == sourceStride_) {
                std::vector<uint8_t> fileRow(fileStride_, 0);
                std::copy_n(row_.begin(), std::min<uint64_t>(rowBytes_, fileStride_), fileRow.begin());
                row_.clear();
                if (!out_.Write(fileRow)) return false;
            }
        }
        return true;
    }

    AtomicFile& out_;
    uint16_t bits_ = 0;
    uint64_t sourceStride_ = 0;
    uint64_t fileStride_ = 0;
    uint64_t rowBytes_ = 0;
    uint64_t rows_ = 0;
    uint64_t expected_ = 0;
    uint64_t received_ = 0;
    std::vector<uint8_t> row_;
    uint64_t offBits_ = 0;   // where the rows start in the file
    uint64_t topRows_ = 0;   // rows taken top row first so far
    std::vector<iovec> pieces_;
};

std::unique_ptr<ImageWriter> OpenBmpWriter(AtomicFile& out, const WriteOptions&) {
    return std::make_unique<BmpWriter>(out);
}

}  // namespace

constexpr Extension kBmpExtensions[] = {
    {"BMP", ESCGP_EXTENSION_READ | ESCGP_EXTENSION_WRITE | ESCGP_EXTENSION_CONVERTER},
    {"DIB", ESCGP_EXTENSION_READ | ESCGP_EXTENSION_WRITE},
};

// Rows are written as they come, through one row buffer.
uint64_t BmpWriteMemory(const MMIMAGEHEADER& header, const WriteOptions&) {
    return uint64_t{header.bmiHeader.cx} * 4 * 3 + (uint64_t{1} << 20);
}

const IoProcedure kBmpProcedure = {
    ESCGP_FOURCC('O', 'S', '1', '3'),
    "BMP",
    "BMP",
    ESCGP_MMIO_MEDIATYPE_IMAGE,
    ESCGP_MMIO_CANREADTRANSLATED | ESCGP_MMIO_CANWRITETRANSLATED,
    IdentifyBmp,
    OpenBmpReader,
    OpenBmpWriter,
    kBmpExtensions,
    BmpWriteMemory,
};

}  // namespace escgp::mmio
