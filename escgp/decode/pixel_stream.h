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
    kAvx2 = 2,  // x86 whose processor has AVX2
};

// True when this build and this processor can take path.
bool HasLiteralPath(LiteralPath path);

// The path EscGpExpandPixelStream takes: the widest that HasLiteralPath allows, chosen once.
LiteralPath BestLiteralPath();

// EscGpExpandPixelStream through the given path. False, and nothing done, when
// HasLiteralPath(path) is false.
bool ExpandPixelStreamWith(LiteralPath path, const uint8_t* stream, uint64_t cbReadable,
                           uint8_t* buffer, uint16_t width, uint16_t height);

}  // namespace escgp::kvx
