// "GIFC": GIF files through giflib, in memory both ways.
// Writing keeps the picture's indices and colours exactly: one image, no quantising, a
// colour map of the smallest power of two that covers the highest index used. giflib
// frames the file; the LZW data comes from the coder below, which finds a string's code
// with one table lookup and packs codes a word at a time, several times giflib's speed;
// pictures of a million pixels and more are coded in bands on several threads.
// Reading gives the first image of the file on its logical screen, 8-bit with the image's
// own colour map (else the global one, else a grey ramp).
#include <gif_lib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "internal/checked.h"
#include "internal/memory.h"
#include "mmio/coder_threads.h"
#include "mmio/io_procedure.h"
#include "mmio/procedures.h"
#include "mmio/whole_picture_writer.h"

namespace escgp::mmio {
namespace {

// GIF sizes are 16-bit fields; 0 describes no picture.
constexpr uint32_t kMaxSide = 65535;
// Encoded bytes are gathered and handed to the file in pieces of this size, not per
// 255-byte data block as giflib produces them.
constexpr size_t kOutputChunk = size_t{256} << 10;

std::string GifError(const char* step, int code) {
    const char* text = GifErrorString(code);
    return std::string{"GIF "} + step + ": " + (text ? text : "unknown error");
}

bool IdentifyGif(std::span<const uint8_t> head) {
    return head.size() >= 6 && std::memcmp(head.data(), "GIF8", 4) == 0 &&
           (head[4] == '7' || head[4] == '9') && head[5] == 'a';
}

// ---------------------------------------------------------------------------------------
// Reading

struct DecoderCloser {
    void operator()(GifFileType* gif) const noexcept { DGifCloseFile(gif, nullptr); }
};
using OwnedDecoder = std::unique_ptr<GifFileType, DecoderCloser>;

struct MemorySource {
    std::span<const uint8_t> bytes;
    size_t position = 0;
};

// giflib's input hook: as many of the wanted bytes as the file still holds. A short count
// makes giflib report a read failure, which is how a cut-off file shows.
int ReadFromMemory(GifFileType* gif, GifByteType* out, int wanted) {
    auto* source = static_cast<MemorySource*>(gif->UserData);
    if (wanted <= 0) return 0;
    const size_t left = source->bytes.size() - source->position;
    const size_t n = std::min(left, static_cast<size_t>(wanted));
    std::memcpy(out, source->bytes.data() + source->position, n);
    source->position += n;
    return static_cast<int>(n);
}

class GifReader final : public ImageReader {
public:
    explicit GifReader(std::span<const uint8_t> file) { source_.bytes = file; }

    bool ReadHeader(MMIMAGEHEADER* header) override {
        ready_ = false;
        gif_.reset();
        source_.position = 0;
        int error = 0;
        gif_.reset(DGifOpen(&source_, ReadFromMemory, &error));
        if (!gif_) {
            SetLastError(GifError("open", error));
            return false;
        }
        const GifFileType& g = *gif_;
        // The logical screen is the picture; the file's word fields hold 0 to 65535.
        if (g.SWidth <= 0 || g.SHeight <= 0 || g.SWidth > int{kMaxSide} ||
            g.SHeight > int{kMaxSide}) {
            SetLastError("GIF logical screen of " + std::to_string(g.SWidth) + " x " +
                         std::to_string(g.SHeight) + " pixels");
            return false;
        }
        if (!FindFirstImage()) return false;
        const GifImageDesc& frame = g.Image;
        if (frame.Width <= 0 || frame.Height <= 0 || frame.Width > int{kMaxSide} ||
            frame.Height > int{kMaxSide} || frame.Left < 0 || frame.Top < 0) {
            SetLastError("GIF image of " + std::to_string(frame.Width) + " x " +
                         std::to_string(frame.Height) + " pixels");
            return false;
        }

        MMIMAGEHEADER filled{};
        if (!DescribePicture(&filled, static_cast<uint32_t>(g.SWidth),
                             static_cast<uint32_t>(g.SHeight), 8)) {
            SetLastError("GIF picture too large");
            return false;
        }
        const ColorMapObject* map = frame.ColorMap ? frame.ColorMap : g.SColorMap;
        if (map && map->Colors && map->ColorCount > 0) {
            const int count = std::min(map->ColorCount, 256);
            for (int i = 0; i < count; ++i) {
                filled.bmiColors[i].bRed = map->Colors[i].Red;
                filled.bmiColors[i].bGreen = map->Colors[i].Green;
                filled.bmiColors[i].bBlue = map->Colors[i].Blue;
            }
        } else {
            // No colour map at all: the format leaves the colours to the viewer; grey is
            // the usual choice.
            SetGreyRamp(&filled);
        }
        *header = filled;
        header_ = filled;
        ready_ = true;
        return true;
    }

    bool ReadPixels(std::span<uint8_t> out) override {
        if (!ready_) return false;
        ready_ = false;  // giflib's stream moves on: the frame is decoded once
        const GifFileType& g = *gif_;
        const GifImageDesc& frame = g.Image;
        const uint32_t width = header_.bmiHeader.cx;
        const uint32_t height = header_.bmiHeader.cy;
        const uint64_t stride = EscGpRowStride(&header_);
        if (out.size() < stride * height) return false;
        const auto background = static_cast<uint8_t>(g.SBackGroundColor);

        // The part of the frame that lies on the screen, clipped once: frame columns
        // [0, visibleWidth) land at screen column left.
        const uint32_t left = static_cast<uint32_t>(frame.Left);
        const uint32_t top = static_cast<uint32_t>(frame.Top);
        const uint32_t frameWidth = static_cast<uint32_t>(frame.Width);
        const uint32_t frameHeight = static_cast<uint32_t>(frame.Height);
        const uint32_t visibleWidth = left < width ? std::min(frameWidth, width - left) : 0;

        // What the frame does not reach, or does not reach before the data ends, shows
        // the background colour.
        for (uint32_t y = 0; y < height; ++y) std::memset(out.data() + stride * y, background, width);

        std::vector<GifPixelType> line;
        try {
            line.resize(frameWidth);
        } catch (const std::bad_alloc&) {
            return false;
        }
        // Interlaced images send every 8th row from 0, every 8th from 4, every 4th from
        // 2, then every 2nd from 1; plain ones a single pass of every row.
        static constexpr uint32_t kInterlacedStart[] = {0, 4, 2, 1};
        static constexpr uint32_t kInterlacedStep[] = {8, 8, 4, 2};
        const int passes = frame.Interlace ? 4 : 1;
        bool first = true;
        for (int pass = 0; pass < passes; ++pass) {
            const uint32_t start = frame.Interlace ? kInterlacedStart[pass] : 0;
            const uint32_t step = frame.Interlace ? kInterlacedStep[pass] : 1;
            for (uint32_t row = start; row < frameHeight; row += step) {
                // Rows below the screen are never seen. Those of an earlier pass must still
                // be decoded to reach the next pass; in the last pass decoding stops here,
                // so a frame far taller than the screen costs no more than it shows.
                if (pass == passes - 1 && uint64_t{top} + row >= height && !first) return true;
                std::fill(line.begin(), line.end(), background);
                const bool decoded =
                    DGifGetLine(gif_.get(), line.data(), static_cast<int>(frameWidth)) == GIF_OK;
                // A file that simply ends inside the image keeps the rows that arrived, as
                // viewers show them; damaged compressed data, or no row at all, fails.
                if (!decoded && (first || gif_->Error != D_GIF_ERR_READ_FAILED)) {
                    SetLastError(GifError("image data", gif_->Error));
                    return false;
                }
                first = false;
                const uint64_t screenRow = uint64_t{top} + row;
                if (screenRow < height && visibleWidth > 0) {
                    uint8_t* dst = out.data() + stride * (height - 1 - screenRow) + left;
                    std::memcpy(dst, line.data(), visibleWidth);
                }
                if (!decoded) return true;
            }
        }
        return true;
    }

private:
    // Walks the records up to the first image descriptor, passing over extensions (a
    // transparent colour, for one, leaves the index as an ordinary colour here).
    bool FindFirstImage() {
        for (;;) {
            GifRecordType type = UNDEFINED_RECORD_TYPE;
            if (DGifGetRecordType(gif_.get(), &type) != GIF_OK) {
                SetLastError(GifError("record", gif_->Error));
                return false;
            }
            if (type == IMAGE_DESC_RECORD_TYPE) {
                if (DGifGetImageDesc(gif_.get()) != GIF_OK) {
                    SetLastError(GifError("image descriptor", gif_->Error));
                    return false;
                }
                return true;
            }
            if (type != EXTENSION_RECORD_TYPE) {
                SetLastError("GIF file without an image");
                return false;
            }
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif_.get(), &code, &block) != GIF_OK) {
                SetLastError(GifError("extension", gif_->Error));
                return false;
            }
            while (block != nullptr) {
                if (DGifGetExtensionNext(gif_.get(), &block) != GIF_OK) {
                    SetLastError(GifError("extension", gif_->Error));
                    return false;
                }
            }
        }
    }

    MemorySource source_;
    OwnedDecoder gif_;
    MMIMAGEHEADER header_{};
    bool ready_ = false;
};

std::unique_ptr<ImageReader> OpenGifReader(std::span<const uint8_t> file) {
    return std::make_unique<GifReader>(file);
}

// ---------------------------------------------------------------------------------------
// Writing

struct EncoderCloser {
    void operator()(GifFileType* gif) const noexcept { EGifCloseFile(gif, nullptr); }
};
using OwnedEncoder = std::unique_ptr<GifFileType, EncoderCloser>;

struct MapFreer {
    void operator()(ColorMapObject* map) const noexcept { GifFreeMapObject(map); }
};
using OwnedMap = std::unique_ptr<ColorMapObject, MapFreer>;

// Where giflib's output goes: gathered, then handed to the file in large pieces.
struct FileSink {
    AtomicFile* file = nullptr;
    std::vector<uint8_t> pending;
    bool failed = false;

    bool Flush() {
        if (!failed && !pending.empty() && !file->Write(pending)) failed = true;
        pending.clear();
        return !failed;
    }
};

int WriteToSink(GifFileType* gif, const GifByteType* bytes, int count) {
    auto* sink = static_cast<FileSink*>(gif->UserData);
    if (count < 0 || sink->failed) return 0;
    try {
        sink->pending.insert(sink->pending.end(), bytes, bytes + count);
    } catch (const std::bad_alloc&) {
        sink->failed = true;
        return 0;
    }
    if (sink->pending.size() >= kOutputChunk && !sink->Flush()) return 0;
    return count;
}

// The coder's string table: 256 x 4096 codes, 2 MiB, all 0 (no string) between uses. A
// coder leaves it as it found it, so that one table serves every band a thread codes.
class StringTable {
public:
    static constexpr size_t kBytes = size_t{4096} * 256 * sizeof(uint16_t);

    // One huge page where the system has them: the lookups land all over the table, and
    // one translation entry covers all of it.
    StringTable() : codes_(static_cast<uint16_t*>(AllocateZeroed(kBytes))) {
        if (!codes_) throw std::bad_alloc{};
    }
    uint16_t* codes() { return codes_.get(); }

private:
    struct Freer {
        void operator()(uint16_t* p) const noexcept { std::free(p); }
    };
    std::unique_ptr<uint16_t[], Freer> codes_;
};

// GIF's LZW coder. Codes are packed from the lowest bit up and handed on as plain bytes
// (SubBlocks cuts them into the file's data sub-blocks). The table follows giflib's rules
// exactly (a clear code first, a wider code once the next free code no longer fits, a clear
// code when code 4095 would be assigned), so every decoder sees the stream that giflib
// itself would produce for these pixels (when they are coded in one pass). The string
// table is direct: the code of "prefix code, next byte" sits at [byte][prefix] of a
// 256 x 4096 table of 16-bit codes (2 MiB), so a lookup is one load with no hashing or
// probing; each pixel's lookup depends on the one before, so that load is the coder's
// speed. Byte-major order keeps the strings made from recent codes (close numbers) on
// shared cache lines. At a clear only the entries assigned since the last one are emptied,
// from a list of them.
//
// A coder may also code one band of a picture: the band begins in the state that follows a
// clear code (without writing one, unless it is the first) and ends with a clear code
// instead of the end code, so that the next band, coded apart, continues the stream.
class LzwEncoder {
public:
    // Receives the packed bytes, about 64 KiB at a time.
    using Output = std::function<bool(std::span<const uint8_t> bytes)>;

    LzwEncoder(int minCodeSize, StringTable& table, Output output, bool leadingClear = true)
        : minCodeSize_(minCodeSize), clear_(1u << minCodeSize), end_(clear_ + 1),
          children_(table.codes()), output_(std::move(output)) {
        bytes_.resize(kBatch + 8);
        Reset();
        if (leadingClear) Put(clear_);
    }
    ~LzwEncoder() { Reset(); }  // the table back to all 0
    LzwEncoder(const LzwEncoder&) = delete;
    LzwEncoder& operator=(const LzwEncoder&) = delete;

    // The next pixels, continuing the same string across calls; every value is below
    // 1 << minCodeSize. The coder's state lives in locals here, so that the compiler can
    // keep it in registers through the loop, and goes back to the members at the end;
    // kept out of line, as inlined into the writer the loop lost its registers.
    [[gnu::noinline]] void Add(std::span<const uint8_t> pixels) {
        const uint8_t* p = pixels.data();
        const uint8_t* const end = p + pixels.size();
        if (p == end) return;
        if (!started_) {
            prefix_ = *p++;
            started_ = true;
        }
        uint32_t prefix = prefix_;
        uint32_t nextCode = nextCode_;
        int width = width_;
        uint64_t bits = bits_;
        int bitCount = bitCount_;
        size_t used = used_;
        uint32_t* assigned = assigned_.get() + assignedCount_;  // the next free place
        uint8_t* const out = bytes_.data();
        uint16_t* const children = children_;
        const auto put = [&](uint32_t code) {
            bits |= uint64_t{code} << bitCount;
            bitCount += width;
            if (bitCount >= 32) {  // four whole bytes at a time, lowest first
                const auto word = static_cast<uint32_t>(bits);
                out[used] = static_cast<uint8_t>(word);
                out[used + 1] = static_cast<uint8_t>(word >> 8);
                out[used + 2] = static_cast<uint8_t>(word >> 16);
                out[used + 3] = static_cast<uint8_t>(word >> 24);
                used += 4;
                bits >>= 32;
                bitCount -= 32;
                if (used >= kBatch) {
                    used_ = used;
                    Drain();
                    used = used_;
                }
            }
            // The decoder widens its codes after the same code; at most 12 bits, as the
            // next free code never passes 4095.
            if (nextCode >= (1u << width)) ++width;
        };
        for (;;) {
            // The string "prefix, k" has the code children[k << 12 | prefix]; codes above
            // the end code are never 0, so 0 means it has none yet. The longest string in
            // the table is followed in this short loop, most of the coder's time.
            while (p != end) {
                const uint32_t child = children[uint32_t{*p} << 12 | prefix];
                if (child == 0) break;
                prefix = child;
                ++p;
            }
            if (p == end) break;
            const uint32_t k = *p++;
            put(prefix);
            if (nextCode >= kLastCode) {
                put(clear_);
                for (const uint32_t* a = assigned_.get(); a != assigned; ++a) children[*a] = 0;
                assigned = assigned_.get();
                nextCode = end_ + 1;
                width = minCodeSize_ + 1;
            } else {
                const uint32_t at = k << 12 | prefix;
                children[at] = static_cast<uint16_t>(nextCode++);
                *assigned++ = at;
            }
            prefix = k;
        }
        prefix_ = prefix;
        nextCode_ = nextCode;
        width_ = width;
        bits_ = bits;
        bitCount_ = bitCount;
        used_ = used;
        assignedCount_ = static_cast<size_t>(assigned - assigned_.get());
    }

    // Ends the data: the pending string, then the end code (or, when more bands follow, a
    // clear code), and the last partial byte, its unused high bits 0. False when the
    // output refused a batch.
    bool Finish(bool endOfData = true) {
        if (started_) Put(prefix_);
        Put(endOfData ? end_ : clear_);
        bitsWritten_ = (handed_ + used_) * 8 + static_cast<uint64_t>(bitCount_);
        while (bitCount_ > 0) {
            bytes_[used_++] = static_cast<uint8_t>(bits_);
            bits_ >>= 8;
            bitCount_ = bitCount_ > 8 ? bitCount_ - 8 : 0;
        }
        Drain();
        return ok_;
    }

    // After Finish: the length of the code stream in bits, without the last byte's fill.
    uint64_t bitsWritten() const { return bitsWritten_; }

private:
    static constexpr uint32_t kMaxCodes = 4096;
    // giflib clears the table instead of assigning its last code; doing the same keeps
    // to what its decoder, and every other, has always been given.
    static constexpr uint32_t kLastCode = kMaxCodes - 1;
    static constexpr size_t kBatch = 64 * 1024;

    void Reset() {
        for (size_t n = 0; n < assignedCount_; ++n) children_[assigned_[n]] = 0;
        assignedCount_ = 0;
        nextCode_ = end_ + 1;
        width_ = minCodeSize_ + 1;
    }

    void Put(uint32_t code) {
        bits_ |= uint64_t{code} << bitCount_;
        bitCount_ += width_;
        if (bitCount_ >= 32) {  // four whole bytes at a time, lowest first
            const auto word = static_cast<uint32_t>(bits_);
            uint8_t* out = bytes_.data() + used_;
            out[0] = static_cast<uint8_t>(word);
            out[1] = static_cast<uint8_t>(word >> 8);
            out[2] = static_cast<uint8_t>(word >> 16);
            out[3] = static_cast<uint8_t>(word >> 24);
            used_ += 4;
            bits_ >>= 32;
            bitCount_ -= 32;
            if (used_ >= kBatch) Drain();
        }
        // The decoder widens its codes after the same code; at most 12 bits, as the
        // next free code never passes 4095.
        if (nextCode_ >= (1u << width_)) ++width_;
    }

    // Hands the packed bytes on.
    void Drain() {
        if (ok_ && used_ > 0) ok_ = output_({bytes_.data(), used_});
        handed_ += used_;
        used_ = 0;
    }

    const int minCodeSize_;
    const uint32_t clear_;
    const uint32_t end_;
    uint16_t* const children_;  // the string table's codes
    // The entries assigned since the last clear, to be emptied at the next: at most one
    // per code.
    std::unique_ptr<uint32_t[]> assigned_ = std::make_unique<uint32_t[]>(kMaxCodes);
    size_t assignedCount_ = 0;
    uint32_t nextCode_ = 0;
    int width_ = 0;
    uint64_t bits_ = 0;
    int bitCount_ = 0;
    uint32_t prefix_ = 0;
    bool started_ = false;
    Output output_;
    bool ok_ = true;
    std::vector<uint8_t> bytes_;  // packed codes not yet handed on
    size_t used_ = 0;
    uint64_t handed_ = 0;
    uint64_t bitsWritten_ = 0;
};

// Cuts a code stream into the file's data sub-blocks (a length byte, then up to 255 bytes)
// and hands them on in batches. Streams may be joined at any bit: each is appended after the
// last bit of the one before.
class SubBlocks {
public:
    using Sink = std::function<bool(std::span<const uint8_t> blocks)>;

    explicit SubBlocks(Sink sink) : sink_(std::move(sink)) {}

    // Whole bytes, appended at the current bit; handed on a batch at a time, so that the
    // bytes in hand stay few (and in the same, already touched, memory).
    bool Add(std::span<const uint8_t> bytes) {
        while (!bytes.empty()) {
            const size_t n = std::min(bytes.size(), kBatch);
            Append(bytes.first(n));
            bytes = bytes.subspan(n);
            if (pending_.size() >= kBatch) Cut(false);
        }
        return ok_;
    }

    // A stream of bitCount bits held in bytes (lowest bit first), appended at the current bit.
    bool AddBits(std::span<const uint8_t> bytes, uint64_t bitCount) {
        const size_t whole = static_cast<size_t>(bitCount / 8);
        const unsigned rest = static_cast<unsigned>(bitCount % 8);
        Add(bytes.first(whole));
        if (rest > 0) {
            const unsigned joined = carry_ | (bytes[whole] & ((1u << rest) - 1)) << carryBits_;
            carryBits_ += rest;
            if (carryBits_ >= 8) {
                pending_.push_back(static_cast<uint8_t>(joined));
                carryBits_ -= 8;
                carry_ = static_cast<uint8_t>(joined >> 8);
            } else {
                carry_ = static_cast<uint8_t>(joined);
            }
        }
        return ok_;
    }

    // The last partial byte and the last, shorter block.
    bool Finish() {
        if (carryBits_ > 0) pending_.push_back(carry_);
        carryBits_ = 0;
        Cut(true);
        return ok_;
    }

private:
    static constexpr size_t kBatch = 255 * 256;  // whole sub-blocks

    void Append(std::span<const uint8_t> bytes) {
        const size_t at = pending_.size();
        pending_.resize(at + bytes.size());
        uint8_t* out = pending_.data() + at;
        if (carryBits_ == 0) {
            std::copy(bytes.begin(), bytes.end(), out);
            return;
        }
        const unsigned up = carryBits_, down = 8 - carryBits_;
        unsigned carry = carry_;
        for (const uint8_t byte : bytes) {
            *out++ = static_cast<uint8_t>(carry | byte << up);
            carry = byte >> down;
        }
        carry_ = static_cast<uint8_t>(carry);
    }

    // Hands on every whole block of the pending bytes; with last, the rest as a shorter one.
    void Cut(bool last) {
        const size_t count = last ? pending_.size() : pending_.size() / 255 * 255;
        blocks_.clear();
        for (size_t at = 0; at < count; at += 255) {
            const size_t length = std::min<size_t>(255, count - at);
            blocks_.push_back(static_cast<uint8_t>(length));
            blocks_.insert(blocks_.end(), pending_.begin() + static_cast<ptrdiff_t>(at),
                           pending_.begin() + static_cast<ptrdiff_t>(at + length));
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(count));
        if (ok_ && !blocks_.empty()) ok_ = sink_(blocks_);
    }

    Sink sink_;
    bool ok_ = true;
    std::vector<uint8_t> pending_;  // bytes not yet cut into blocks
    std::vector<uint8_t> blocks_;   // the batch being handed on
    uint8_t carry_ = 0;             // the bits of a byte not yet complete, lowest first
    unsigned carryBits_ = 0;
};

class GifWriter final : public WholePictureWriter {
public:
    explicit GifWriter(AtomicFile& out) { sink_.file = &out; }

    bool SetHeader(const MMIMAGEHEADER& header) override {
        const BITMAPINFOHEADER2& h = header.bmiHeader;
        if (h.cBitCount != 1 && h.cBitCount != 4 && h.cBitCount != 8) {
            SetLastError("GIF files hold palettised pictures of 1, 4 or 8 bits per pixel, not " +
                         std::to_string(h.cBitCount));
            return false;
        }
        if (h.cx == 0 || h.cy == 0 || h.cx > kMaxSide || h.cy > kMaxSide) {
            SetLastError("a GIF picture is 1 to 65535 pixels wide and high, not " +
                         std::to_string(h.cx) + " x " + std::to_string(h.cy));
            return false;
        }
        header_ = header;
        Expect(EscGpImageDataSize(&header));
        return true;
    }

private:
    // Index of pixel x in a buffer row. Rows below 8 bits count their padding by pixels,
    // so a row may hold fewer bytes than its pixels need; the missing ones read as 0.
    uint8_t Index(const uint8_t* row, uint64_t rowBytes, uint32_t x) const {
        const uint16_t bits = header_.bmiHeader.cBitCount;
        if (bits == 8) return row[x];
        const uint64_t byte = uint64_t{x} * bits / 8;
        if (byte >= rowBytes) return 0;
        if (bits == 4) return (x & 1) ? row[byte] & 0x0F : row[byte] >> 4;
        return (row[byte] >> (7 - (x & 7))) & 1;
    }

    bool Encode(std::span<const uint8_t> pixels) override {
        const uint32_t width = header_.bmiHeader.cx;
        const uint32_t height = header_.bmiHeader.cy;
        const uint16_t bits = header_.bmiHeader.cBitCount;
        const uint64_t stride = EscGpRowStride(&header_);

        // Top-down index rows. 8-bit rows are used where they lie; narrower ones widened.
        std::vector<uint8_t> widened;
        if (bits != 8) {
            widened.resize(uint64_t{width} * height);
            for (uint32_t y = 0; y < height; ++y) {
                const uint8_t* row = pixels.data() + stride * y;
                uint8_t* dst = widened.data() + uint64_t{width} * (height - 1 - y);
                for (uint32_t x = 0; x < width; ++x) dst[x] = Index(row, stride, x);
            }
        }
        auto topDownRow = [&](uint32_t y) -> const uint8_t* {
            if (bits != 8) return widened.data() + uint64_t{width} * y;
            return pixels.data() + stride * (height - 1 - y);
        };

        // The smallest colour map (2 to 256 entries) that every index in use falls into;
        // each index is then one of the LZW coder's root codes.
        uint8_t highest = 0;
        for (uint32_t y = 0; y < height && highest < 128; ++y) {
            const uint8_t* row = topDownRow(y);
            highest = std::max(highest, *std::max_element(row, row + width));
        }
        int mapBits = 1;
        while ((1 << mapBits) <= highest) ++mapBits;
        const int mapSize = 1 << mapBits;
        std::vector<GifColorType> colours(static_cast<size_t>(mapSize));
        for (int i = 0; i < mapSize; ++i) {
            colours[static_cast<size_t>(i)] = GifColorType{header_.bmiColors[i].bRed,
                                                           header_.bmiColors[i].bGreen,
                                                           header_.bmiColors[i].bBlue};
        }
        const OwnedMap map{GifMakeMapObject(mapSize, colours.data())};
        if (!map) {
            SetLastError("not enough memory for the GIF colour map");
            return false;
        }

        sink_.pending.reserve(kOutputChunk + 256);  // grown once, not by doubling
        int error = 0;
        OwnedEncoder gif{EGifOpen(&sink_, WriteToSink, &error)};
        if (!gif) {
            SetLastError(GifError("open", error));
            return false;
        }
        const int w = static_cast<int>(width);
        const int h = static_cast<int>(height);
        // Setting up the image writes the LZW minimum code size, the larger of 2 and the
        // colour map's bit width; the coded data that follows must use the same.
        if (EGifPutScreenDesc(gif.get(), w, h, 8, 0, map.get()) != GIF_OK ||
            EGifPutImageDesc(gif.get(), 0, 0, w, h, false, nullptr) != GIF_OK) {
            SetLastError(GifError("header", gif->Error));
            return false;
        }
        const int minCodeSize = std::max(2, mapBits);
        // Data sub-blocks: a length byte, then that many bytes; a zero length ends them.
        bool firstBlock = true;
        GifFileType* encoder = gif.get();
        SubBlocks blocks{[&](std::span<const uint8_t> batch) {
            for (size_t at = 0; at < batch.size(); at += size_t{batch[at]} + 1) {
                const int put = firstBlock ? EGifPutCode(encoder, minCodeSize, &batch[at])
                                           : EGifPutCodeNext(encoder, &batch[at]);
                firstBlock = false;
                if (put != GIF_OK) return false;
            }
            return true;
        }};
        const uint32_t bands = BandCount(width, height);
        const bool coded = bands > 1
                               ? CodeInBands(minCodeSize, width, height, bands, topDownRow, blocks)
                               : CodeWhole(minCodeSize, width, height, topDownRow, blocks);
        if (!coded || !blocks.Finish()) {
            SetLastError(sink_.failed ? "cannot write the file" : GifError("image data", gif->Error));
            return false;
        }
        if (EGifPutCodeNext(gif.get(), nullptr) != GIF_OK) {
            SetLastError(sink_.failed ? "cannot write the file" : GifError("image data", gif->Error));
            return false;
        }
        // Closing writes the trailer and frees the encoder whatever the outcome.
        const int closed = EGifCloseFile(gif.release(), &error);
        if (closed != GIF_OK || sink_.failed) {
            SetLastError(sink_.failed ? "cannot write the file" : GifError("close", error));
            return false;
        }
        if (!sink_.Flush()) {
            SetLastError("cannot write the file");
            return false;
        }
        return true;
    }

    using RowSource = std::function<const uint8_t*(uint32_t y)>;

    // The code stream of the whole picture, in one pass.
    static bool CodeWhole(int minCodeSize, uint32_t width, uint32_t height,
                          const RowSource& topDownRow, SubBlocks& blocks) {
        StringTable table;
        LzwEncoder lzw{minCodeSize, table,
                       [&](std::span<const uint8_t> bytes) { return blocks.Add(bytes); }};
        for (uint32_t y = 0; y < height; ++y) lzw.Add({topDownRow(y), width});
        return lzw.Finish();
    }

    // The code stream in bands of rows, coded on several threads and joined bit to bit: each
    // band but the last ends with a clear code, and the next begins as after one.
    static bool CodeInBands(int minCodeSize, uint32_t width, uint32_t height, uint32_t bands,
                            const RowSource& topDownRow, SubBlocks& blocks) {
        struct Band {
            std::vector<uint8_t> bytes;
            uint64_t bits = 0;
        };
        std::vector<Band> coded(bands);
        // One string table a thread, made when the thread takes its first band.
        std::vector<std::unique_ptr<StringTable>> tables(TaskWorkers(bands));
        ForEachTask(bands, tables.size(), [&](size_t index, size_t worker) {
            Band& band = coded[index];
            const RowRange rows = BandRows(height, bands, index);
            // A code of at most 12 bits stands for a pixel or more: with a byte and a half a
            // pixel the band hardly ever moves (pages are taken as they fill).
            band.bytes.reserve(uint64_t{width} * (rows.end - rows.first) * 3 / 2 + 64);
            if (!tables[worker]) tables[worker] = std::make_unique<StringTable>();
            LzwEncoder lzw{minCodeSize, *tables[worker],
                           [&](std::span<const uint8_t> bytes) {
                               band.bytes.insert(band.bytes.end(), bytes.begin(), bytes.end());
                               return true;
                           },
                           index == 0};
            for (uint32_t y = rows.first; y < rows.end; ++y) lzw.Add({topDownRow(y), width});
            lzw.Finish(index + 1 == bands);  // into memory: nothing to refuse
            band.bits = lzw.bitsWritten();
        });
        for (const Band& band : coded) {
            if (!blocks.AddBits(band.bytes, band.bits)) return false;
        }
        return true;
    }

    FileSink sink_;
    MMIMAGEHEADER header_{};
};

std::unique_ptr<ImageWriter> OpenGifWriter(AtomicFile& out, const WriteOptions&) {
    return std::make_unique<GifWriter>(out);
}

}  // namespace

const IoProcedure kGifProcedure = {
    ESCGP_FOURCC('G', 'I', 'F', 'C'),
    "GIF",
    "GIF",
    ESCGP_MMIO_MEDIATYPE_IMAGE,
    ESCGP_MMIO_CANREADTRANSLATED | ESCGP_MMIO_CANWRITETRANSLATED,
    IdentifyGif,
    OpenGifReader,
    OpenGifWriter,
};

}  // namespace escgp::mmio
