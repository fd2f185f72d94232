// "RGB ": SGI image files (.RGB, .CGD, .CGX, .BLK).
// Layout: a 512-byte big-endian header, then the channels one after the other, each a run
// of scanlines bottom row first. Verbatim files hold the scanlines as they are; RLE files
// hold a table of each scanline's offset and length and the scanlines as byte (or 16-bit)
// packets: a count in the low 7 bits, with the high bit set for that many literal values
// to follow, clear for one value repeated; a count of 0 ends the scanline.
//
// Writing produces RLE files of 3 channels of 8 bits; reading takes both forms, 1 to 4
// channels of 1 or 2 bytes.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "internal/byte_view.h"
#include "internal/checked.h"
#include "internal/memory.h"
#include "internal/coder_threads.h"
#include "mmio/io_procedure.h"
#include "mmio/procedures.h"
#include "mmio/whole_picture_writer.h"

namespace escgp::mmio {
namespace {

constexpr uint16_t kMagic = 474;
constexpr uint32_t kHeaderSize = 512;
constexpr uint8_t kVerbatim = 0;
constexpr uint8_t kRle = 1;
// colormap field: 0 is an ordinary picture, 3 a picture whose pixels are a colour table;
// 1 (3-3-2 packed dither) and 2 (screen indices) are not colours of their own.
constexpr uint32_t kColormapNormal = 0;
constexpr uint32_t kColormapColourTable = 3;
// Scanlines are handed to the file in pieces of about this size.
constexpr size_t kOutputChunk = size_t{1} << 20;

bool IdentifySgi(std::span<const uint8_t> head) {
    if (head.size() < 12) return false;
    const ByteView v{head};
    const uint8_t storage = v.U8(2);
    const uint8_t bpc = v.U8(3);
    const uint16_t dimension = v.Be16(4);
    return v.Be16(0) == kMagic && storage <= kRle && (bpc == 1 || bpc == 2) && dimension >= 1 &&
           dimension <= 3;
}

// ---------------------------------------------------------------------------------------
// Reading

class SgiReader final : public ImageReader {
public:
    explicit SgiReader(std::span<const uint8_t> file) : file_{file} {}

    bool ReadHeader(MMIMAGEHEADER* header) override {
        if (!file_.Has(0, kHeaderSize) || file_.Be16(0) != kMagic) {
            SetLastError("not an SGI image file");
            return false;
        }
        storage_ = file_.U8(2);
        bpc_ = file_.U8(3);
        const uint16_t dimension = file_.Be16(4);
        width_ = file_.Be16(6);
        height_ = file_.Be16(8);
        channels_ = file_.Be16(10);
        const uint32_t colormap = file_.Be32(104);
        // One dimension is a single scanline, two a single channel.
        if (dimension == 1) height_ = 1;
        if (dimension == 1 || dimension == 2) channels_ = 1;
        if (storage_ > kRle || (bpc_ != 1 && bpc_ != 2) || dimension < 1 || dimension > 3 ||
            channels_ < 1 || channels_ > 4 ||
            (colormap != kColormapNormal && colormap != kColormapColourTable)) {
            SetLastError("unsupported SGI image: storage " + std::to_string(storage_) + ", " +
                         std::to_string(bpc_) + " bytes per channel, dimension " +
                         std::to_string(dimension) + ", " + std::to_string(channels_) +
                         " channels, colormap " + std::to_string(colormap));
            return false;
        }
        if (width_ == 0 || height_ == 0) {
            SetLastError("SGI image of " + std::to_string(width_) + " x " +
                         std::to_string(height_) + " pixels");
            return false;
        }
        // A second channel beside one is grey's alpha, a fourth beside three colour's:
        // both are dropped.
        used_ = channels_ >= 3 ? 3 : 1;
        if (storage_ == kRle) {
            // Offsets, then lengths: one 32-bit entry per scanline of every channel.
            const uint64_t entries = uint64_t{height_} * channels_;
            if (!file_.Has(kHeaderSize, entries * 8)) {
                SetLastError("SGI file cut short in its scanline tables");
                return false;
            }
        }
        MMIMAGEHEADER filled{};
        if (!DescribePicture(&filled, width_, height_, used_ == 3 ? 24 : 8)) {
            SetLastError("SGI picture too large");
            return false;
        }
        if (used_ == 1) SetGreyRamp(&filled);
        *header = filled;
        header_ = filled;
        ready_ = true;
        if (channels_ == 2 || channels_ == 4) {
            findings_.alpha = true;
            Note(ESCGP_READ_NOTE_ALPHA, "the alpha channel is left out");
        }
        if (storage_ == kVerbatim) CheckVerbatimLength();
        return true;
    }

    bool ReadPixels(std::span<uint8_t> out) override {
        if (!ready_) return false;
        if (findings_.incomplete && refusesIncomplete()) return false;
        const uint64_t stride = EscGpRowStride(&header_);
        if (out.size() < stride * height_) return false;
        std::vector<uint8_t> line(width_);
        for (uint32_t channel = 0; channel < used_; ++channel) {
            // 24-bit pixels are blue, green, red: channel 0 (red) goes to byte 2.
            const uint32_t offset = used_ == 3 ? 2 - channel : 0;
            for (uint32_t y = 0; y < height_; ++y) {
                if (!ReadScanline(channel, y, line)) {
                    SetLastError((ScanlinePastEnd(channel, y) ? "the file ends before SGI scanline "
                                                              : "broken SGI scanline ") +
                                 std::to_string(y) + " of channel " + std::to_string(channel));
                    return false;
                }
                // Scanlines run bottom row first, as the buffer's rows do.
                uint8_t* dst = out.data() + stride * y + offset;
                if (used_ == 1) {
                    std::memcpy(dst, line.data(), width_);
                } else {
                    for (uint32_t x = 0; x < width_; ++x) dst[3 * x] = line[x];
                }
            }
        }
        return true;
    }

private:
    // Verbatim scanlines lie where the header says: the file's length tells how many rows
    // have every channel the picture uses. A missing alpha channel only loses what is left
    // out anyway.
    void CheckVerbatimLength() {
        const uint64_t rowBytes = uint64_t{width_} * bpc_;
        const auto wholeRows = [&](uint32_t channel) -> uint64_t {
            const uint64_t start = kHeaderSize + uint64_t{channel} * height_ * rowBytes;
            if (start >= file_.size()) return 0;
            return std::min<uint64_t>(height_, (file_.size() - start) / rowBytes);
        };
        // Channels lie one after the other: the first one cut short is where the file ends,
        // and every one after it is missing altogether.
        uint32_t cut = used_;
        for (uint32_t c = 0; c < used_ && cut == used_; ++c)
            if (wholeRows(c) < height_) cut = c;
        if (cut < used_) {
            const char* names[] = {"red", "green", "blue"};
            const std::string channel = used_ == 3 ? names[cut] : "grey";
            std::string reason = "the file ends inside the " + channel + " channel";
            if (cut + 1 < used_) reason += cut + 2 < used_ ? "; the channels after it are missing" : "; the blue channel is missing";
            // A row is whole when every channel has it.
            Incomplete(static_cast<uint32_t>(cut + 1 < used_ ? 0 : wholeRows(cut)), reason);
        } else if (channels_ > used_ && wholeRows(channels_ - 1) < height_) {
            Note(ESCGP_READ_NOTE_FORMAT, "the file ends inside the alpha channel, which is left out");
        }
    }

    // True when an RLE scanline's stored bytes run past the end of the file.
    bool ScanlinePastEnd(uint32_t channel, uint32_t y) const {
        if (storage_ != kRle) return false;
        const uint64_t index = uint64_t{channel} * height_ + y;
        const uint64_t tableEntries = uint64_t{height_} * channels_;
        const uint64_t start = file_.Be32(kHeaderSize + 4 * index);
        const uint64_t length = file_.Be32(kHeaderSize + 4 * tableEntries + 4 * index);
        return start + length > file_.size();
    }

    // One scanline of one channel, reduced to 8 bits (16-bit values keep their high byte).
    bool ReadScanline(uint32_t channel, uint32_t y, std::vector<uint8_t>& line) const {
        const uint64_t index = uint64_t{channel} * height_ + y;
        if (storage_ == kVerbatim) {
            const uint64_t rowBytes = uint64_t{width_} * bpc_;
            const uint64_t start = kHeaderSize + index * rowBytes;
            // A file cut short leaves its missing samples 0, as the usual readers do.
            std::fill(line.begin(), line.end(), 0);
            if (!file_.Has(start, 0)) return true;
            const uint64_t have = std::min<uint64_t>(rowBytes, file_.size() - start);
            const uint8_t* src = file_.bytes.data() + start;
            for (uint64_t x = 0; x < have / bpc_; ++x) line[x] = src[x * bpc_];
            return true;
        }
        const uint64_t tableEntries = uint64_t{height_} * channels_;
        const uint32_t start = file_.Be32(kHeaderSize + 4 * index);
        const uint32_t length = file_.Be32(kHeaderSize + 4 * tableEntries + 4 * index);
        if (!file_.Has(start, length)) return false;
        return ExpandRle(file_.Sub(start, length), line);
    }

    // Expands one RLE scanline of width_ samples. The packets may stop early (the rest is
    // 0); a packet that would run past the scanline or past its stored bytes is an error.
    bool ExpandRle(std::span<const uint8_t> src, std::vector<uint8_t>& line) const {
        std::fill(line.begin(), line.end(), 0);
        const ByteView packets{src};
        const uint64_t unit = bpc_;
        uint64_t pos = 0;
        uint32_t x = 0;
        while (packets.Has(pos, unit)) {
            const uint32_t head = unit == 1 ? packets.U8(pos) : packets.Be16(pos);
            pos += unit;
            const uint32_t count = head & 0x7F;
            if (count == 0) break;
            if (count > width_ - x) return false;
            if (head & 0x80) {
                if (!packets.Has(pos, unit * count)) return false;
                // The first byte of a 16-bit value is its high byte.
                for (uint32_t i = 0; i < count; ++i) line[x + i] = packets.U8(pos + unit * i);
                pos += unit * count;
            } else {
                if (!packets.Has(pos, unit)) return false;
                std::fill_n(line.begin() + x, count, packets.U8(pos));
                pos += unit;
            }
            x += count;
        }
        return true;
    }

    ByteView file_;
    MMIMAGEHEADER header_{};
    uint8_t storage_ = 0;
    uint8_t bpc_ = 1;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint32_t channels_ = 0;
    uint32_t used_ = 0;
    bool ready_ = false;
};

std::unique_ptr<ImageReader> OpenSgiReader(std::span<const uint8_t> file) {
    return std::make_unique<SgiReader>(file);
}

// ---------------------------------------------------------------------------------------
// Writing

// RLE packets for one scanline of n samples: stretches of 3 or more equal keys become run
// packets, everything between them literal packets, at most 127 samples each, then the
// terminating 0. value(i) is the byte stored for sample i. Writes at most
// n + n / 127 + 2 bytes (every sample literal) and returns the count.
template <class Key, class Value>
size_t EncodeRleRow(uint32_t n, Key key, Value value, uint8_t* out) {
    uint8_t* o = out;
    uint32_t i = 0;
    while (i < n) {
        uint32_t j = i;
        while (j < n && !(j + 2 < n && key(j) == key(j + 1) && key(j + 1) == key(j + 2))) ++j;
        while (i < j) {
            const uint32_t count = std::min<uint32_t>(127, j - i);
            *o++ = static_cast<uint8_t>(0x80 | count);
            for (uint32_t k = 0; k < count; ++k) *o++ = value(i + k);
            i += count;
        }
        if (j < n) {
            uint32_t run = 3;
            while (j + run < n && run < 127 && key(j + run) == key(j)) ++run;
            *o++ = static_cast<uint8_t>(run);
            *o++ = value(j);
            i = j + run;
        }
    }
    *o++ = 0;
    return static_cast<size_t>(o - out);
}

constexpr uint64_t kLowBytes = 0x0101010101010101u, kHighBytes = 0x8080808080808080u;

// Eight bytes from p, the byte at p lowest, whatever the machine's byte order.
uint64_t LoadWord(const uint8_t* p) {
    uint64_t w = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&w, p, 8);
    } else {
        for (int i = 0; i < 8; ++i) w |= uint64_t{p[i]} << (8 * i);
    }
    return w;
}

// The index of the lowest byte of x that is 0; x has one.
uint32_t FirstZeroByte(uint64_t x) {
    // The lowest flag of the classic zero-byte test is exact (only flags above a true zero
    // byte can be false).
    return static_cast<uint32_t>(std::countr_zero((x - kLowBytes) & ~x & kHighBytes)) / 8;
}

// The first position p >= from with v[p] == v[p + 1] == v[p + 2], or n when there is none.
// Eight positions are tested at once while whole words lie inside the scanline: a zero
// byte in (w ^ w1) | (w1 ^ w2) marks such a p.
uint32_t FindRunOfThree(const uint8_t* v, uint32_t from, uint32_t n) {
    uint32_t p = from;
    while (uint64_t{p} + 10 <= n) {
        const uint64_t w0 = LoadWord(v + p), w1 = LoadWord(v + p + 1), w2 = LoadWord(v + p + 2);
        const uint64_t z = (w0 ^ w1) | (w1 ^ w2);
        if (((z - kLowBytes) & ~z & kHighBytes) != 0) return p + FirstZeroByte(z);
        p += 8;
    }
    for (; p + 2 < n; ++p)
        if (v[p] == v[p + 1] && v[p + 1] == v[p + 2]) return p;
    return n;
}

// The length of the run of v[j] that starts at j, at most limit (<= n - j) samples; the
// first three are known to be equal. Compared a word at a time while whole words fit.
uint32_t RunLength(const uint8_t* v, uint32_t j, uint32_t limit) {
    const uint64_t pattern = kLowBytes * v[j];
    uint32_t run = 3;
    while (run + 8 <= limit) {
        const uint64_t differ = LoadWord(v + j + run) ^ pattern;
        if (differ != 0)
            return run + static_cast<uint32_t>(std::countr_zero(differ)) / 8;
        run += 8;
    }
    while (run < limit && v[j + run] == v[j]) ++run;
    return run;
}

// EncodeRleRow for a scanline of palette indices, written for the three channels at once:
// the packets are planned on the indices (runs of one index are runs of its colour in every
// channel), found a word at a time, and each index is stored as its red, green and blue
// value in the three outputs, which receive packets of the same lengths.
size_t EncodeRleChannels(const uint8_t* v, uint32_t n, const uint8_t* __restrict red,
                         const uint8_t* __restrict green, const uint8_t* __restrict blue,
                         uint8_t* __restrict r, uint8_t* __restrict g, uint8_t* __restrict b) {
    size_t o = 0;
    uint32_t i = 0;
    while (i < n) {
        const uint32_t j = FindRunOfThree(v, i, n);
        while (i < j) {
            const uint32_t count = std::min<uint32_t>(127, j - i);
            r[o] = g[o] = b[o] = static_cast<uint8_t>(0x80 | count);
            ++o;
            for (uint32_t k = 0; k < count; ++k) {
                const uint8_t index = v[i + k];
                r[o + k] = red[index];
                g[o + k] = green[index];
                b[o + k] = blue[index];
            }
            o += count;
            i += count;
        }
        if (j < n) {
            const uint32_t run = RunLength(v, j, std::min<uint32_t>(127, n - j));
            r[o] = g[o] = b[o] = static_cast<uint8_t>(run);
            r[o + 1] = red[v[j]];
            g[o + 1] = green[v[j]];
            b[o + 1] = blue[v[j]];
            o += 2;
            i = j + run;
        }
    }
    r[o] = g[o] = b[o] = 0;
    return o + 1;
}

// Bytes gathered for the file without zero-filling them first: capacity is reserved once,
// and only what is written is ever touched.
struct ByteBuffer {
    struct Freer {
        void operator()(uint8_t* p) const noexcept { std::free(p); }
    };
    std::unique_ptr<uint8_t[], Freer> bytes;
    size_t size = 0;
    size_t capacity = 0;

    // Huge pages where the system has them: a picture's worth of bytes, far fewer faults.
    explicit ByteBuffer(size_t reserve)
        : bytes(static_cast<uint8_t*>(AllocateForFilling(reserve))), capacity(reserve) {
        if (!bytes) throw std::bad_alloc{};
    }
    // Makes room for n more bytes, moving the bytes to a larger buffer when needed.
    void Reserve(size_t n) {
        if (n <= capacity - size) return;
        ByteBuffer larger{std::max(capacity * 2, size + n)};
        if (size != 0) std::memcpy(larger.bytes.get(), bytes.get(), size);
        larger.size = size;
        *this = std::move(larger);
    }
    // Room for n more bytes; the caller has made sure that size + n <= capacity.
    uint8_t* End() { return bytes.get() + size; }
    std::span<const uint8_t> View() const { return {bytes.get(), size}; }
};

// Longest RLE scanline of n samples.
constexpr uint64_t MaxRleRow(uint64_t n) { return n + n / 127 + 2; }

// Three channels of 8 bits, RLE: the form viewers expect, and about a third of the
// verbatim size for pictures with flat areas. Packets are planned on palette indices
// (runs of one index are runs of its colour in every channel) and written for the three
// channels in the same pass, so a palettised picture is scanned once, not three times;
// neighbouring indices that share a channel's value stay literal there, a small price. A
// picture whose RLE file could outgrow the 32-bit scanline offsets is written verbatim
// instead.
class SgiWriter final : public WholePictureWriter {
public:
    SgiWriter(AtomicFile& out, const WriteOptions& options) : out_(out) {
        // The name field carries the file's name without folder and extension, as far
        // as it fits with its terminating zero.
        const std::string& path = options.destination;
        const size_t slash = path.find_last_of('/');
        name_ = slash == std::string::npos ? path : path.substr(slash + 1);
        if (const size_t dot = name_.find_last_of('.'); dot != std::string::npos && dot > 0)
            name_.resize(dot);
        if (name_.size() > 79) name_.resize(79);
    }

    bool SetHeader(const MMIMAGEHEADER& header) override {
        const BITMAPINFOHEADER2& h = header.bmiHeader;
        if (h.cBitCount != 8 && h.cBitCount != 24) {
            SetLastError("SGI files are written from 8-bit palettised or 24-bit pictures, not " +
                         std::to_string(h.cBitCount) + " bits per pixel");
            return false;
        }
        if (h.cx == 0 || h.cy == 0 || h.cx > 65535 || h.cy > 65535) {
            SetLastError("an SGI picture is 1 to 65535 pixels wide and high, not " +
                         std::to_string(h.cx) + " x " + std::to_string(h.cy));
            return false;
        }
        header_ = header;
        Expect(EscGpImageDataSize(&header));
        // width and height are 16-bit, so this cannot wrap.
        const uint64_t worst = kHeaderSize + uint64_t{h.cy} * 3 * 8 + uint64_t{h.cy} * 3 * MaxRleRow(h.cx);
        rle_ = worst <= UINT32_MAX;
        return true;
    }

private:
    bool Encode(std::span<const uint8_t> pixels) override {
        width_ = header_.bmiHeader.cx;
        height_ = header_.bmiHeader.cy;
        palettised_ = header_.bmiHeader.cBitCount == 8;
        stride_ = EscGpRowStride(&header_);
        pixels_ = pixels.data();

        // Red, green and blue of every index, so that a channel is one lookup per pixel.
        for (size_t i = 0; i < 256; ++i) {
            lookup_[0][i] = header_.bmiColors[i].bRed;
            lookup_[1][i] = header_.bmiColors[i].bGreen;
            lookup_[2][i] = header_.bmiColors[i].bBlue;
        }

        std::array<uint8_t, kHeaderSize> head{};
        PutBe16(&head[0], kMagic);
        head[2] = rle_ ? kRle : kVerbatim;
        head[3] = 1;                 // bytes per channel
        PutBe16(&head[4], 3);        // dimension: several channels
        PutBe16(&head[6], width_);   // xsize
        PutBe16(&head[8], height_);  // ysize
        PutBe16(&head[10], 3);       // zsize: red, green, blue
        // pixmin and pixmax: the samples' whole range. Some readers stretch the values
        // between the two to full scale, which would change the colours of a picture
        // whose darkest and brightest samples were stored here.
        PutBe32(&head[12], 0);       // pixmin
        PutBe32(&head[16], 255);     // pixmax
        std::memcpy(&head[24], name_.data(), name_.size());  // imagename, zero-terminated
        PutBe32(&head[104], kColormapNormal);
        if (!out_.Write(head)) return false;
        return rle_ ? WriteRle() : WriteVerbatim();
    }

    const uint8_t* Row(uint32_t y) const { return pixels_ + stride_ * y; }

    // Hands full chunks to the file; the chunk keeps room for one more scanline.
    bool Flush(ByteBuffer& chunk, size_t room, bool last) {
        if (chunk.size == 0 || (!last && chunk.size + room <= kOutputChunk)) return true;
        const bool written = out_.Write(chunk.View());
        chunk.size = 0;
        return written;
    }

    bool WriteVerbatim() {
        ByteBuffer chunk{kOutputChunk + width_};
        for (size_t channel = 0; channel < 3; ++channel) {
            const uint8_t* map = lookup_[channel].data();
            const size_t offset = 2 - channel;  // 24-bit pixels are blue, green, red
            for (uint32_t y = 0; y < height_; ++y) {
                const uint8_t* row = Row(y);
                uint8_t* dst = chunk.End();
                if (palettised_) {
                    for (uint32_t x = 0; x < width_; ++x) dst[x] = map[row[x]];
                } else {
                    for (uint32_t x = 0; x < width_; ++x) dst[x] = row[3 * size_t{x} + offset];
                }
                chunk.size += width_;
                if (!Flush(chunk, width_, false)) return false;
            }
        }
        return Flush(chunk, 0, true);
    }

    // The scanlines of the rows [first, end) in the three channels' buffers, and their
    // lengths (for channel c and row y at lengths[c * height + y]).
    void EncodeRleBand(uint32_t first, uint32_t end, std::array<ByteBuffer, 3>& channels,
                       std::vector<uint32_t>& lengths) const {
        const auto maxRow = static_cast<size_t>(MaxRleRow(width_));  // width is 16-bit
        for (uint32_t y = first; y < end; ++y) {
            for (ByteBuffer& channel : channels) channel.Reserve(maxRow);
            if (palettised_) {
                // One pass over the indices for all three channels, which get packets of
                // the same lengths.
                const size_t length = EncodeRleChannels(
                    Row(y), width_, lookup_[0].data(), lookup_[1].data(), lookup_[2].data(),
                    channels[0].End(), channels[1].End(), channels[2].End());
                for (size_t channel = 0; channel < 3; ++channel) {
                    channels[channel].size += length;
                    lengths[channel * height_ + y] = static_cast<uint32_t>(length);
                }
                continue;
            }
            for (size_t channel = 0; channel < 3; ++channel) {
                const uint8_t* row = Row(y) + (2 - channel);  // 24-bit pixels are blue, green, red
                const auto sample = [row](uint32_t x) { return row[3 * size_t{x}]; };
                const size_t length = EncodeRleRow(width_, sample, sample, channels[channel].End());
                channels[channel].size += length;
                lengths[channel * height_ + y] = static_cast<uint32_t>(length);
            }
        }
    }

    bool WriteRle() {
        // Offsets, then lengths, of every scanline: channel by channel, bottom row first.
        const size_t entries = size_t{height_} * 3;
        std::vector<uint8_t> tables(entries * 8, 0);
        std::vector<uint32_t> lengths(entries);

        // Scanlines are coded apart from each other, so bands of rows can be coded on
        // several threads and their scanlines written in order: the file is the same. Each
        // thread appends the bands it codes to buffers of its own, one a channel, with room
        // for its share of the picture at the worst (only what is written is ever touched);
        // a thread that takes more bands than its share moves to larger buffers.
        const uint32_t bands = BandCount(width_, height_);
        struct Band {
            size_t worker = 0;
            std::array<size_t, 3> start{};  // where its scanlines lie in the worker's buffers
            std::array<size_t, 3> end{};
        };
        std::vector<Band> coded(bands);
        std::vector<std::optional<std::array<ByteBuffer, 3>>> workers(TaskWorkers(bands));
        const uint64_t shareRows = (uint64_t{height_} + workers.size() - 1) / workers.size();
        // A first reservation only (every row reserves its own room before it is coded), kept
        // within what a 32-bit address space could give the three channels at all.
        const auto room = static_cast<size_t>(
            std::min<uint64_t>((shareRows + height_ / bands + 1) * MaxRleRow(width_), SIZE_MAX / 3));
        ForEachTask(bands, workers.size(), [&](size_t index, size_t worker) {
            if (!workers[worker]) {
                workers[worker].emplace(
                    std::array<ByteBuffer, 3>{ByteBuffer{room}, ByteBuffer{room}, ByteBuffer{room}});
            }
            std::array<ByteBuffer, 3>& channels = *workers[worker];
            Band& band = coded[index];
            band.worker = worker;
            const RowRange rows = BandRows(height_, bands, index);
            for (size_t c = 0; c < 3; ++c) band.start[c] = channels[c].size;
            EncodeRleBand(rows.first, rows.end, channels, lengths);
            for (size_t c = 0; c < 3; ++c) band.end[c] = channels[c].size;
        });

        uint64_t offset = kHeaderSize + tables.size();
        for (size_t index = 0; index < entries; ++index) {
            PutBe32(&tables[4 * index], static_cast<uint32_t>(offset));
            PutBe32(&tables[4 * (entries + index)], lengths[index]);
            offset += lengths[index];
        }
        if (!out_.Write(tables)) return false;
        for (size_t c = 0; c < 3; ++c) {
            for (const Band& band : coded) {
                const std::span<const uint8_t> bytes = (*workers[band.worker])[c].View();
                if (!out_.Write(bytes.subspan(band.start[c], band.end[c] - band.start[c])))
                    return false;
            }
        }
        return true;
    }

    AtomicFile& out_;
    std::string name_;
    MMIMAGEHEADER header_{};
    bool rle_ = true;

    // The picture being encoded.
    const uint8_t* pixels_ = nullptr;
    uint64_t stride_ = 0;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    bool palettised_ = true;
    std::array<std::array<uint8_t, 256>, 3> lookup_{};
};

std::unique_ptr<ImageWriter> OpenSgiWriter(AtomicFile& out, const WriteOptions& options) {
    return std::make_unique<SgiWriter>(out, options);
}

}  // namespace

constexpr Extension kSgiExtensions[] = {
    {"RGB", ESCGP_EXTENSION_READ | ESCGP_EXTENSION_WRITE | ESCGP_EXTENSION_CONVERTER},
    {"CGD", ESCGP_EXTENSION_READ | ESCGP_EXTENSION_WRITE | ESCGP_EXTENSION_CONVERTER},
    {"CGX", ESCGP_EXTENSION_READ | ESCGP_EXTENSION_WRITE | ESCGP_EXTENSION_CONVERTER},
    {"BLK", ESCGP_EXTENSION_READ | ESCGP_EXTENSION_WRITE | ESCGP_EXTENSION_CONVERTER},
    {"RGBA", ESCGP_EXTENSION_READ | ESCGP_EXTENSION_WRITE},
    {"SGI", ESCGP_EXTENSION_READ | ESCGP_EXTENSION_WRITE},
    {"BW", ESCGP_EXTENSION_READ | ESCGP_EXTENSION_WRITE},
};

const IoProcedure kSgiProcedure = {
    ESCGP_FOURCC('R', 'G', 'B', ' '),
    "SGI",
    "RGB",
    ESCGP_MMIO_MEDIATYPE_IMAGE,
    ESCGP_MMIO_CANREADTRANSLATED | ESCGP_MMIO_CANWRITETRANSLATED,
    IdentifySgi,
    OpenSgiReader,
    OpenSgiWriter,
    kSgiExtensions,
};

}  // namespace escgp::mmio
