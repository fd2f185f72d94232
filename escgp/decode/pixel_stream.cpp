// Expanding the compressed pixel stream of a "bmp " chunk into padded 8-bit rows. The codes
// and the row padding are described in escgp/kvx_format.h.
//
// One expansion loop serves two outputs: the decoder's, which writes the picture, and the
// measuring one, which writes nothing and records why the loop stopped. The output is a
// template parameter, so the writing loop is compiled exactly as if it stood alone.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "decode/pixel_stream.h"
#include "escgp/decode.h"
#include "escgp/kvx_format.h"

namespace escgp::kvx {
namespace {

constexpr uint8_t kLiteral14 = ESCGP_KVX_CODE_LITERAL_14;
constexpr uint8_t kEndCode = ESCGP_KVX_CODE_END;
constexpr uint8_t kFirstBackReference = ESCGP_KVX_CODE_FIRST_BACK_REFERENCE;
constexpr uint8_t kFirstLiteral = ESCGP_KVX_CODE_FIRST_LITERAL;
constexpr uint64_t kLongCode = ESCGP_KVX_LONG_CODE_SIZE;

// The decoder's output: the stop is of no interest, every stop hook vanishes.
struct WritingSink {
    static constexpr bool kWrites = true;
    void Stop(StreamStop, uint64_t, uint64_t, uint64_t) const {}
};

// The measuring output: nothing is written, the stop is recorded.
struct CountingSink {
    static constexpr bool kWrites = false;
    StreamExtent extent;
    // read: the read position when the loop stopped; write: the bytes produced before the
    // stopping code; codeStart: where that code starts.
    void Stop(StreamStop stop, uint64_t read, uint64_t write, uint64_t codeStart) {
        extent.stop = stop;
        extent.length = read;
        extent.produced = write;
        extent.codeStart = codeStart;
    }
};

template <class Sink>
class Expander {
public:
    Expander(const uint8_t* stream, uint64_t cbReadable, uint8_t* buffer, uint16_t width,
             uint16_t height)
        : in_(stream),
          readable_(cbReadable),
          // The stream may be at most width x height bytes long, whatever the file holds.
          area_(ESCGP_KVX_READ_BOUND(width, height)),
          bound_(std::min<uint64_t>(area_, cbReadable)),
          out_(buffer),
          width_(width),
          pad_(static_cast<uint32_t>((4 - width % 4) % 4)),
          end_(uint64_t{height} * (width + pad_)) {}

    // The decoding state lives in locals: the output is bytes, which may alias anything,
    // so state kept in members would be stored and reloaded around every byte written.
    void Run(Sink& sink) const {
        const uint8_t* const in = in_;
        uint8_t* const out = out_;
        const uint64_t bound = bound_;
        const uint64_t end = end_;
        uint64_t read = 0;
        uint64_t write = 0;
        uint16_t column = 0;
        while (read < bound) {
            const uint8_t b0 = in[read];
            if (b0 >= kFirstLiteral || b0 == kLiteral14) {
                ++read;
                if (write >= end) return sink.Stop(StreamStop::kOverrun, read, write, read - 1);
                if constexpr (Sink::kWrites)
                    out[write] = b0 == kLiteral14 ? kLiteral14 : ESCGP_KVX_LITERAL_VALUE(b0);
                ++write;
                EndOfCode(1, column, write);
                continue;
            }
            if (b0 == kEndCode) return sink.Stop(StreamStop::kEndCode, read + 1, write, read);
            // A 3-byte code that starts before the bound is read whole; only the readable
            // bytes (for the decoder: content and zero tail) limit its operands.
            if (readable_ - read < kLongCode)
                return sink.Stop(StreamStop::kCutCode, read, write, read);
            const uint32_t b1 = in[read + 1];
            const uint8_t b2 = in[read + 2];
            read += kLongCode;
            const uint64_t before = write;  // for the stop hook only: the writing loop drops it
            const bool done = b0 < kFirstBackReference
                                  ? Fill(ESCGP_KVX_RUN_LENGTH(b0, b1), b2, write)
                                  : Copy(ESCGP_KVX_BACK_DISTANCE(b0, b1), ESCGP_KVX_BACK_LENGTH(b2),
                                         write);
            if (!done) {
                const bool tooFarBack =
                    b0 >= kFirstBackReference && ESCGP_KVX_BACK_DISTANCE(b0, b1) > before;
                return sink.Stop(tooFarBack ? StreamStop::kBackReference : StreamStop::kOverrun,
                                 read, before, read - kLongCode);
            }
            EndOfCode(b0 < kFirstBackReference ? ESCGP_KVX_RUN_LENGTH(b0, b1)
                                               : ESCGP_KVX_BACK_LENGTH(b2),
                      column, write);
        }
        // The bound is the smaller of width x height and the readable bytes.
        sink.Stop(read >= area_ ? StreamStop::kBound : StreamStop::kReadable, read, write, read);
    }

    uint64_t ExpectedBytes() const { return end_; }

private:
    // Each producer writes at write and advances it; it returns false when decoding must
    // end: the buffer is full, or a back-reference reaches before its first byte.
    bool Fill(uint32_t count, uint8_t value, uint64_t& write) const {
        const uint64_t fits = std::min<uint64_t>(count, end_ - write);
        if constexpr (Sink::kWrites) std::memset(out_ + write, value, fits);
        write += fits;
        return fits == count;
    }

    bool Copy(uint32_t distance, uint32_t count, uint64_t& write) const {
        if (distance > write) return false;
        const uint64_t fits = std::min<uint64_t>(count, end_ - write);
        if constexpr (!Sink::kWrites) {
            write += fits;
            return fits == count;
        }
        uint8_t* dst = out_ + write;
        if (fits <= 16 && distance >= fits) {
            CopySmall(dst, dst - distance, static_cast<uint32_t>(fits));
        } else if (distance >= 4) {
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
        write += fits;
        return fits == count;
    }

    // The short copies most back-references are, inline: n <= 16 bytes from a source that
    // ends at or before dst. Two moves that overlap each other cover any length from 4 on
    // without writing past dst + n (whatever lies beyond must stay untouched).
    static void CopySmall(uint8_t* dst, const uint8_t* src, uint32_t n) {
        if (n >= 8) {
            uint64_t head, tail;
            std::memcpy(&head, src, 8);
            std::memcpy(&tail, src + n - 8, 8);
            std::memcpy(dst, &head, 8);
            std::memcpy(dst + n - 8, &tail, 8);
        } else if (n >= 4) {
            uint32_t head, tail;
            std::memcpy(&head, src, 4);
            std::memcpy(&tail, src + n - 4, 4);
            std::memcpy(dst, &head, 4);
            std::memcpy(dst + n - 4, &tail, 4);
        } else {
            for (uint32_t i = 0; i < n; ++i) dst[i] = src[i];
        }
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
    void EndOfCode(uint32_t produced, uint16_t& column, uint64_t& write) const {
        column = static_cast<uint16_t>(column + produced);
        if (column >= width_) {
            column = static_cast<uint16_t>(column - width_);
            // The bytes ahead of the write position were never written, so they are the
            // zeros that padding consists of.
            write = std::min<uint64_t>(write + pad_, end_);
        }
    }

    const uint8_t* const in_;
    const uint64_t readable_;
    const uint64_t area_;
    const uint64_t bound_;
    uint8_t* const out_;
    const uint16_t width_;
    const uint32_t pad_;
    const uint64_t end_;
};

}  // namespace

StreamExtent MeasurePixelStream(const uint8_t* stream, uint64_t cbReadable, uint16_t width,
                                uint16_t height) {
    CountingSink sink;
    const Expander<CountingSink> expander{stream, cbReadable, nullptr, width, height};
    expander.Run(sink);
    sink.extent.expected = expander.ExpectedBytes();
    return sink.extent;
}

}  // namespace escgp::kvx

extern "C" void EscGpExpandPixelStream(const uint8_t* stream, uint64_t cbReadable, uint8_t* buffer,
                                       uint16_t width, uint16_t height) {
    if (!stream || !buffer) return;
    escgp::kvx::WritingSink sink;
    escgp::kvx::Expander<escgp::kvx::WritingSink>{stream, cbReadable, buffer, width, height}.Run(
        sink);
}
