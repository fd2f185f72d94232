// GIF's LZW code stream: the coder with its direct string table, and the packer that cuts a
// code stream into the file's data sub-blocks. Both work on plain bytes, so they are tested
// and timed apart from giflib, which frames the file around them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "internal/memory.h"

namespace escgp::mmio::gif {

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
// instead of the end code, so that the next band, coded apart (or by the same coder after
// NextBand), continues the stream.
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

    // Ends the band coded so far as Finish(false) does, and goes on as a coder of the next
    // band made without a leading clear would: the same bits, in one stream, with nothing
    // to join.
    void NextBand() {
        if (started_) Put(prefix_);
        Put(clear_);
        started_ = false;
        Reset();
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

}  // namespace escgp::mmio::gif
