// Measuring a pixel stream without producing the picture: the decoder's own expansion run
// with an output that only counts, so that what it reports is what the decoder does. And
// the ways the writing expansion can take a stretch of literal codes, so that tests and the
// fuzzer can hold the vector ones to the plain one.
#pragma once

#include <cstdint>

namespace escgp::kvx {

// Why the expansion stopped.
enum class StreamStop {
    kBound,           // the read position reached width x height
    kReadable,        // the readable bytes ran out before the bound
    kEndCode,         // the end code
    kCutCode,         // a 3-byte code starts fewer than 3 readable bytes from the end
    kBackReference,   // a back-reference reaches before the first byte of the picture
    kOverrun,         // a code produces more bytes than the picture has left
};

struct StreamExtent {
    StreamStop stop = StreamStop::kBound;
    uint64_t length = 0;     // stream bytes taken, the end code included
    uint64_t produced = 0;   // pixel and padding bytes of the codes that fitted whole
    uint64_t expected = 0;   // height x (width + row padding)
    uint64_t codeStart = 0;  // where the code that stopped the expansion starts
};

// Runs the expansion of the stream at stream (cbReadable bytes readable from it) for a
// width x height picture, producing nothing.
StreamExtent MeasurePixelStream(const uint8_t* stream, uint64_t cbReadable, uint16_t width,
                                uint16_t height);

// How the writing expansion takes literal codes. kPlain takes one code per step and is the
// reference; the vector paths take every literal code up to the next other code, the row
// end or the end of the picture in one step, with the same result.
enum class LiteralPath {
    kPlain = 0,
    kSse2 = 1,  // x86 with SSE2 (every x86-64 processor)
    kAvx2 = 2,  // x86 whose processor has AVX2, BMI and BMI2
};

// True when this build and this processor can take path.
bool HasLiteralPath(LiteralPath path);

// The path EscGpExpandPixelStream takes: the widest that HasLiteralPath allows, chosen once.
LiteralPath BestLiteralPath();

// EscGpExpandPixelStream through the given path. False, and nothing done, when
// HasLiteralPath(path) is false.
bool ExpandPixelStreamWith(LiteralPath path, const uint8_t* stream, uint64_t cbReadable,
                           uint8_t* buffer, uint16_t width, uint16_t height);

// Tells a caller which rows are final while the expansion goes on. Every code writes only
// at and after the write position, which only moves forward (a back-reference reads bytes
// before it but never writes them; the vector literal stores rewrite nothing before the
// stretch they belong to), so every byte before the write position at a code's end is
// final. The expansion offers its write position at each row end; Reached reports the
// rows that lie wholly before it once at least `step` bytes more than last time do.
struct RowWatch {
    void (*rowsFinal)(void* context, uint32_t rows) = nullptr;
    void* context = nullptr;
    uint64_t stride = 1;  // one row with its padding; never 0
    uint64_t step = 1;    // bytes between reports; never 0
    uint64_t next = 0;    // the write position that makes the next report
    void Reached(uint64_t write) {
        if (write < next) return;
        const uint64_t rows = write / stride;  // the write position never passes height rows
        next = rows * stride + step;
        rowsFinal(context, static_cast<uint32_t>(rows));
    }
};

// EscGpExpandPixelStreamWatched through the given path; false, and nothing done, when
// HasLiteralPath(path) is false.
bool ExpandPixelStreamWatchedWith(LiteralPath path, const uint8_t* stream, uint64_t cbReadable,
                                  uint8_t* buffer, uint16_t width, uint16_t height,
                                  uint32_t rowStep, void (*rowsFinal)(void*, uint32_t),
                                  void* context);

}  // namespace escgp::kvx
