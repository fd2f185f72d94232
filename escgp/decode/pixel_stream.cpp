// Expanding the compressed pixel stream of a "bmp " chunk into padded 8-bit rows.
//
// Codes (b0 is the code byte, b1 and b2 the bytes after it):
//   0..13    run:            b0 * 256 + b1 + 1 bytes of value b2
//   14       literal 14
//   15       end of the stream
//   16..31   back-reference: b2 + 1 bytes from (b0 - 16) * 256 + b1 + 1 bytes back
//   32..255  literal b0 - 16
// Row padding is inserted after whichever code reaches or passes a row end, once per code,
// and back-reference distances count the padding bytes.
#include <algorithm>
#include <cstring>

#include "escgp/decode.h"

namespace {

constexpr uint8_t kLiteral14 = 14;
constexpr uint8_t kEndCode = 15;
constexpr uint8_t kFirstBackReference = 16;
constexpr uint8_t kFirstLiteral = 32;

class Expander {
public:
    Expander(const uint8_t* stream, uint64_t cbReadable, uint8_t* buffer, uint16_t width,
             uint16_t height)
        : in_(stream),
          readable_(cbReadable),
          // The stream may be at most width x height bytes long, whatever the file holds.
          bound_(std::min<uint64_t>(uint64_t{width} * height, cbReadable)),
          out_(buffer),
          width_(width),
          pad_(static_cast<uint32_t>((4 - width % 4) % 4)),
          end_(uint64_t{height} * (width + pad_)) {}

    void Run() {
        while (read_ < bound_) {
            const uint8_t b0 = in_[read_];
            if (b0 >= kFirstLiteral || b0 == kLiteral14) {
                ++read_;
                if (!Put(b0 == kLiteral14 ? kLiteral14 : static_cast<uint8_t>(b0 - 16))) return;
                continue;
            }
            if (b0 == kEndCode) return;
            // A 3-byte code that starts before the bound is read whole; only the readable
            // bytes (content and zero tail) limit its operands.
            if (readable_ - read_ < 3) return;
            const uint32_t b1 = in_[read_ + 1];
            const uint8_t b2 = in_[read_ + 2];
            read_ += 3;
            const bool done = b0 < kFirstBackReference
                                  ? Fill(uint32_t{b0} * 256 + b1 + 1, b2)
                                  : Copy((uint32_t{b0} - kFirstBackReference) * 256 + b1 + 1,
                                         uint32_t{b2} + 1);
            if (!done) return;
        }
    }

private:
    // Each producer returns false when decoding must end: the buffer is full, or a
    // back-reference reaches before its first byte.
    bool Put(uint8_t value) {
        if (write_ >= end_) return false;
        out_[write_++] = value;
        EndOfCode(1);
        return true;
    }

    bool Fill(uint32_t count, uint8_t value) {
        const uint64_t fits = std::min<uint64_t>(count, end_ - write_);
        std::memset(out_ + write_, value, fits);
        write_ += fits;
        if (fits < count) return false;
        EndOfCode(count);
        return true;
    }

    bool Copy(uint32_t distance, uint32_t count) {
        if (distance > write_) return false;
        const uint64_t fits = std::min<uint64_t>(count, end_ - write_);
        uint8_t* dst = out_ + write_;
        if (distance >= 4) {
            // Every byte repeats the byte `distance` places before it; blocks of at most
            // `distance` bytes never overlap what they read.
            uint64_t done = 0;
            while (done < fits) {
                const uint64_t block = std::min<uint64_t>(distance, fits - done);
                std::memcpy(dst + done, dst - distance + done, block);
                done += block;
            }
        } else {
            CopyShortDistance(dst, distance, count, fits);
        }
        write_ += fits;
        if (fits < count) return false;
        EndOfCode(count);
        return true;
    }

    // Distances 1 to 3 copy in groups of four: each group reads its four source bytes
    // before writing any, so the bytes of a group that lie at or after the group's own
    // start (k >= distance) have not been written yet and read as the buffer's initial 0.
    // The tail of count mod 4 bytes goes one byte at a time. Only the first `fits` bytes
    // are stored.
    static void CopyShortDistance(uint8_t* dst, uint32_t distance, uint32_t count, uint64_t fits) {
        const uint8_t* src = dst - distance;  // distance never exceeds the bytes written
        const uint64_t grouped = count / 4 * 4;
        uint64_t i = 0;
        for (; i < grouped && i < fits; i += 4) {
            uint8_t group[4];
            for (uint32_t k = 0; k < 4; ++k) group[k] = k < distance ? src[i + k] : 0;
            for (uint32_t k = 0; k < 4 && i + k < fits; ++k) dst[i + k] = group[k];
        }
        for (; i < fits; ++i) dst[i] = src[i];
    }

    // Row accounting once per code, after its whole output: the column count wraps at
    // 16 bits like the format's, and a code that passed two row ends pads for the second
    // one only after the next code.
    void EndOfCode(uint32_t produced) {
        column_ = static_cast<uint16_t>(column_ + produced);
        if (column_ >= width_) {
            column_ = static_cast<uint16_t>(column_ - width_);
            // The bytes ahead of the write position were never written, so they are the
            // zeros that padding consists of.
            write_ = std::min<uint64_t>(write_ + pad_, end_);
        }
    }

    const uint8_t* in_;
    uint64_t readable_;
    uint64_t bound_;
    uint64_t read_ = 0;
    uint8_t* out_;
    uint16_t width_;
    uint32_t pad_;
    uint64_t end_;
    uint64_t write_ = 0;
    uint16_t column_ = 0;
};

}  // namespace

extern "C" void EscGpExpandPixelStream(const uint8_t* stream, uint64_t cbReadable, uint8_t* buffer,
                                       uint16_t width, uint16_t height) {
    if (!stream || !buffer) return;
    Expander{stream, cbReadable, buffer, width, height}.Run();
}
