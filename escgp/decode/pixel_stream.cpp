// Expanding the compressed pixel stream of a "bmp " chunk into padded 8-bit rows. The codes
// and the row padding are described in escgp/kvx_format.h.
//
// One expansion loop serves two outputs: the decoder's, which writes the picture, and the
// measuring one, which writes nothing and records why the loop stopped. The output is a
// template parameter, so the writing loop is compiled exactly as if it stood alone.
//
// Photographs are mostly literal codes, one byte each, and a loop that goes round once per
// byte runs far below the memory's speed. So the writing loop also takes a literal policy:
// the plain one (one code per step, the reference, and the only one off x86), or a vector
// one that takes a whole stretch of literal codes with a few vector instructions.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "decode/pixel_stream.h"
#include "escgp/decode.h"
#include "escgp/kvx_format.h"

#if (defined(__x86_64__) || (defined(__i386__) && defined(__SSE2__))) && \
    (defined(__GNUC__) || defined(__clang__))
#define ESCGP_LITERALS_X86 1
#include <immintrin.h>
#endif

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
    static constexpr bool kWatches = false;
    void Stop(StreamStop, uint64_t, uint64_t, uint64_t) const {}
};

// The decoder's output for a caller that reads finished rows while later ones are still
// being expanded: at row ends, the Expander hands its write position to the watch.
struct WatchedSink : WritingSink {
    static constexpr bool kWatches = true;
};

// The measuring output: nothing is written, the stop is recorded.
struct CountingSink {
    static constexpr bool kWrites = false;
    static constexpr bool kWatches = false;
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

// n <= 16 bytes from src to dst, which do not overlap. Two moves that overlap each other
// cover any length from 4 on without writing past dst + n (whatever lies beyond must stay
// untouched).
inline void CopySmall(uint8_t* dst, const uint8_t* src, uint32_t n) {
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

constexpr bool IsLiteral(uint8_t b0) { return b0 >= kFirstLiteral || b0 == kLiteral14; }
// Code 14 stands for itself, every other literal code for b0 - 16.
constexpr uint8_t LiteralValue(uint8_t b0) {
    return b0 == kLiteral14 ? kLiteral14 : ESCGP_KVX_LITERAL_VALUE(b0);
}

// A literal policy's Take(in, readable, out, room, scratch) expands the stretch of literal
// codes at in (in[0] is one) into out and returns how many it took: all of them up to the
// first other code, but at most room (>= 1). It reads only in[0, readable), writes only
// out[0, max(taken, scratch)), and room <= readable, room <= scratch. out[0, scratch) is
// the unwritten rest of the current row: what lands there past the stretch is overwritten
// by later codes (see Expander::ClearAhead).
//
// A vector policy's LongCode(b0, b1, b2, dst, written) takes a run or a back-reference
// whose output fits in kWindow bytes, writing whole blocks of kWindow bytes at dst, and
// returns the bytes it produced; 0, with nothing written, for any other code. dst has
// kWindow bytes of the current row ahead, and `written` bytes of the buffer lie before it.
struct PlainLiterals {
    static constexpr bool kVector = false;
};

// The bytes a vector policy may write ahead of the write position in the current row.
constexpr uint32_t kWindow = 64;

#ifdef ESCGP_LITERALS_X86
// The bytes of a block that are literal codes (as a bit mask, bit i for byte i) and their
// values: literal codes of 32 and more lose 16, code 14 stays 14.
inline __m128i LiteralValues16(__m128i codes, uint32_t* literalMask) {
    const __m128i atLeast32 =
        _mm_cmpeq_epi8(_mm_max_epu8(codes, _mm_set1_epi8(static_cast<char>(kFirstLiteral))), codes);
    const __m128i is14 = _mm_cmpeq_epi8(codes, _mm_set1_epi8(static_cast<char>(kLiteral14)));
    *literalMask = static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(atLeast32, is14)));
    return _mm_sub_epi8(codes, _mm_and_si128(atLeast32, _mm_set1_epi8(static_cast<char>(ESCGP_KVX_LITERAL_BIAS))));
}

inline __m128i LiteralValues16(const uint8_t* in) {
    uint32_t mask;
    return LiteralValues16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), &mask);
}

// Writes the last `count` (< 16) literals of a stretch that began `done` bytes before
// in/out. The whole stretch is literal codes, so when it holds 16 bytes the last 16 are
// expanded again and stored over the tail. Otherwise, with 16 bytes of the row ahead
// (scratch), the block goes out whole, bytes after the stretch included: they are the row's
// unwritten rest, which later codes overwrite (most stretches are a few bytes long, and a
// small copy of a varying length costs a mispredicted branch or two); near the row end,
// through a small copy.
inline void StoreStretchEnd16(const uint8_t* in, uint8_t* out, uint64_t done, uint32_t count,
                              __m128i values, uint64_t scratch) {
    if (done + count >= 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + count - 16), LiteralValues16(in + count - 16));
    } else if (scratch >= 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), values);
    } else {
        alignas(16) uint8_t block[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(block), values);
        CopySmall(out, block, count);
    }
}

// Inline into the expansion loop: a call per stretch costs as much as a short stretch.
[[gnu::always_inline]] inline uint64_t TakeLiterals16(const uint8_t* in, uint64_t readable, uint8_t* out, uint64_t room,
                               uint64_t scratch, uint64_t done = 0) {
    uint64_t n = done;
    while (readable - n >= 16) {
        uint32_t mask;
        const __m128i values =
            LiteralValues16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + n)), &mask);
        const uint64_t run = std::min<uint64_t>(
            mask == 0xFFFF ? 16 : static_cast<uint64_t>(__builtin_ctz(~mask)), room - n);
        if (run == 16) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n), values);
            n += 16;
            continue;
        }
        StoreStretchEnd16(in + n, out + n, n, static_cast<uint32_t>(run), values, scratch - n);
        return n + run;
    }
    // Fewer than 16 readable bytes are left: one code at a time.
    for (; n < room && IsLiteral(in[n]); ++n) out[n] = LiteralValue(in[n]);
    return n;
}

// Runs and back-references of at most kWindow bytes in four 16-byte blocks, whatever
// their length: a short copy of a varying length costs a branch that mispredicts on most
// codes of a photograph. A back-reference is copied block after block, each block loaded
// after the one before it was stored, so a distance of 16 or more repeats the bytes the
// copy itself produced exactly as a copy byte by byte does. A shorter distance is taken
// only when the copy does not overlap its source (length <= distance): what the blocks
// read past the source's end lands past the copy's end. The rest go the exact way.
[[gnu::always_inline]] inline uint32_t LongCode16(uint8_t code, uint32_t b1, uint8_t b2, uint8_t* dst,
                                                  uint64_t written) {
    static_assert(kWindow == 64);
    if (code < kFirstBackReference) {
        const uint32_t n = ESCGP_KVX_RUN_LENGTH(code, b1);
        if (n > kWindow) return 0;
        const __m128i value = _mm_set1_epi8(static_cast<char>(b2));
        for (int k = 0; k < 4; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * k), value);
        return n;
    }
    const uint32_t distance = ESCGP_KVX_BACK_DISTANCE(code, b1);
    const uint32_t n = ESCGP_KVX_BACK_LENGTH(b2);
    if (n > kWindow || distance > written || (distance < 16 && n > distance)) return 0;
    const uint8_t* src = dst - distance;
    if (distance >= kWindow) {
        // The source lies wholly before the window: every load ahead of every store, so
        // that none waits for a store it does not depend on.
        // (Named blocks: as an array, the compiler copies them through the stack.)
        const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
        const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32));
        const __m128i v3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 48));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), v1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 32), v2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 48), v3);
        return n;
    }
    // A near source was mostly written by the last few codes: as few blocks as the length
    // needs, since a load that spans two recent stores waits for both to reach the cache.
    for (uint32_t k = 0; k < n; k += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k)));
    return n;
}

// The bounds inside which ShortCodes16 runs: it starts a step only while read < readStop,
// write < writeStop and column < columnStop. A step reads at most 64 stream bytes (a
// block of codes to classify, see below), takes at most 15 literal codes and one 3-byte
// code (at most 79 bytes of output) and writes at most 80 bytes ahead of the write position.
struct ShortCodeStops {
    uint64_t readStop;    // a step's reads lie below the read bound
    uint64_t writeStop;   // and its blocks inside the rows
    uint32_t columnStop;  // and before the row end, so that no step reaches it
};
// How far before the picture's end and the row's end the write and column stops lie.
constexpr uint32_t kStepReach = 79;

// A source for runs: a run is "copied" from these zeros with its value added.
alignas(16) constexpr uint8_t kNoSource[kWindow] = {};

// Bit i set when in[i] is a literal code, for 64 bytes.
inline uint64_t LiteralBits64(const uint8_t* in) {
    uint32_t m0, m1, m2, m3;
    LiteralValues16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), &m0);
    LiteralValues16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16)), &m1);
    LiteralValues16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32)), &m2);
    LiteralValues16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 48)), &m3);
    return uint64_t{m0} | uint64_t{m1} << 16 | uint64_t{m2} << 32 | uint64_t{m3} << 48;
}

// The expansion's inner loop for a photograph's typical codes: a few literal codes (maybe
// none) and a short run or back-reference, over and over. A branch that chooses between
// the kinds of code would mispredict on most codes, so each step does the same work
// whatever the codes are: it expands the 16 stream bytes ahead as literals and stores them
// whole, keeps as many as there are literal codes before the next other code, and then
// takes that code as a copy of kWindow bytes: for a back-reference from the bytes it
// repeats, for a run from zeros, every byte raised by the run's value. It stops before any
// step that it cannot take exactly that way (a stretch of 16 literals or more, a code
// longer than kWindow, a back-reference that reaches before the picture or overlaps a
// source less than 16 bytes back, the end code, the bounds above); the general loop takes
// that code and calls it again.
//
// Where the next code starts depends on how many literals come first, so the count is on
// the path from one step to the next: it comes from a bit mask of the literal codes in 64
// stream bytes, made again only every few steps, rather than from a vector compare each step.
//
// No step reaches a row end, so no padding and no row accounting beyond the column count.
[[gnu::always_inline]] inline void ShortCodes16(const uint8_t* in, uint8_t* out, const ShortCodeStops& stops,
                                                uint64_t& readAt, uint64_t& writeAt, uint16_t& columnAt) {
    static_assert(kWindow == 64);
    uint64_t read = readAt;
    uint64_t write = writeAt;
    uint32_t column = columnAt;
    uint64_t base = read;  // the literal bits cover in[base, base + 64)
    uint64_t bits = read < stops.readStop ? LiteralBits64(in + read) : 0;
    while (read < stops.readStop && write < stops.writeStop && column < stops.columnStop) {
        if (read - base > 48) {  // fewer than 16 bytes of the block left
            base = read;
            bits = LiteralBits64(in + read);
        }
        // Bit 16 caps the count at 16 (and keeps the argument of ctz from being 0 when all
        // 64 bytes are literal codes).
        const auto literals =
            static_cast<uint32_t>(__builtin_ctzll(~(bits >> (read - base)) | uint64_t{1} << 16));
        if (literals == 16) break;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + write), LiteralValues16(in + read));
        read += literals;
        write += literals;
        column += literals;
        const uint8_t code = in[read];
        const uint32_t b1 = in[read + 1];
        const uint8_t b2 = in[read + 2];
        // Code 15 (the end) is neither; codes 14 and 32 and up are the literals counted above.
        // The mask selects between run and back-reference without a branch (the empty asm
        // keeps the compiler from turning the selections back into one).
        const bool run = code <= ESCGP_KVX_CODE_LAST_RUN;
        uint64_t runMask = 0 - uint64_t{run};
        asm("" : "+r"(runMask));
        const uint32_t distance = ESCGP_KVX_BACK_DISTANCE(code, b1);  // runs: any number
        const auto n = static_cast<uint32_t>((ESCGP_KVX_RUN_LENGTH(code, b1) & runMask) |
                                             (ESCGP_KVX_BACK_LENGTH(b2) & ~runMask));
        // Bitwise, not logical: && and || are branches again.
        const bool backFits = (code >= kFirstBackReference) & ((distance >= 16) | (n <= distance)) &
                              (distance <= write);
        if (!((n <= kWindow) & (run | backFits))) break;
        uint8_t* dst = out + write;
        const auto* src = reinterpret_cast<const uint8_t*>(
            (reinterpret_cast<uintptr_t>(kNoSource) & runMask) |
            ((reinterpret_cast<uintptr_t>(dst) - distance) & ~runMask));
        const __m128i fill = _mm_set1_epi8(static_cast<char>(b2 & runMask));
        if ((distance < n) & (~runMask & 1)) {
            // The copy repeats its own output: each block loaded after the one before it
            // was stored, as a copy byte by byte reads it (here distance >= 16).
            for (int k = 0; k < 4; ++k)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * k),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * k)));
        } else {
            // Every byte copied lies before dst: all loads first, so that none waits for
            // the stores. What they read past the source's end lands past the copy's end.
            const __m128i v0 = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)), fill);
            const __m128i v1 = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16)), fill);
            const __m128i v2 = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32)), fill);
            const __m128i v3 = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 48)), fill);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v0);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), v1);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 32), v2);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 48), v3);
        }
        read += kLongCode;
        write += n;
        column += n;
    }
    readAt = read;
    writeAt = write;
    columnAt = static_cast<uint16_t>(column);
}

struct Sse2Literals {
    static constexpr bool kVector = true;
    static uint64_t Take(const uint8_t* in, uint64_t readable, uint8_t* out, uint64_t room,
                         uint64_t scratch) {
        return TakeLiterals16(in, readable, out, room, scratch);
    }
    static uint32_t LongCode(uint8_t b0, uint32_t b1, uint8_t b2, uint8_t* dst, uint64_t written) {
        return LongCode16(b0, b1, b2, dst, written);
    }
    [[gnu::always_inline]] static void ShortCodes(const uint8_t* in, uint8_t* out, const ShortCodeStops& stops, uint64_t& read,
                           uint64_t& write, uint16_t& column) {
        ShortCodes16(in, out, stops, read, write, column);
    }
};

// The same in blocks of 32; the stretch's last bytes and the stream's last 31 go through
// the 16-byte path. Compiled for AVX2 on its own, so that the rest of the library runs on
// any x86 processor; it is called only when the processor has AVX2.
__attribute__((target("avx2"))) uint64_t TakeLiterals32(const uint8_t* in, uint64_t readable,
                                                        uint8_t* out, uint64_t room,
                                                        uint64_t scratch, uint64_t done) {
    uint64_t n = done;
    const __m256i floor32 = _mm256_set1_epi8(static_cast<char>(kFirstLiteral));
    const __m256i code14 = _mm256_set1_epi8(static_cast<char>(kLiteral14));
    const __m256i bias = _mm256_set1_epi8(static_cast<char>(ESCGP_KVX_LITERAL_BIAS));
    while (readable - n >= 32 && room - n >= 32) {
        const __m256i codes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + n));
        const __m256i atLeast32 = _mm256_cmpeq_epi8(_mm256_max_epu8(codes, floor32), codes);
        const __m256i literal = _mm256_or_si256(atLeast32, _mm256_cmpeq_epi8(codes, code14));
        if (static_cast<uint32_t>(_mm256_movemask_epi8(literal)) != 0xFFFFFFFFu) break;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + n),
                            _mm256_sub_epi8(codes, _mm256_and_si256(atLeast32, bias)));
        n += 32;
    }
    return TakeLiterals16(in, readable, out, room, scratch, n);
}

// ShortCodes16's work in about half the instructions per step, for processors with AVX2 (and
// BMI, which every one of them has):
// - the copy goes in two 32-byte blocks, the second loaded after the first was stored, so that
//   a back-reference whose distance is 32 or more repeats its own output as a byte copy does;
//   one that overlaps a nearer source stops the loop;
// - only runs shorter than 257 bytes (code 0) are taken, so one compare tells them from
//   back-references, and each rare exit is a branch of its own;
// - codes longer than 64 bytes (up to 256) are copied in 32-byte blocks in the loop too, when
//   the last block ends inside the row and the picture: leaving the loop for them, and
//   starting it again, cost more than the copy;
// - the write position is a pointer checked against one stop, the nearer of the rows' end and
//   the current row's last step, and the column follows from how far it moved;
// - a literal's value is max(code - 16 saturated, min(code, 14)): 14 for code 14 and code - 16
//   for codes of 32 and up (what it gives for other codes is overwritten later).
// The bounds are ShortCodes16's: a step reads at most 64 stream bytes, produces at most 15
// literals and 64 bytes of copy, and writes at most 79 bytes ahead of the write position;
// a longer copy writes at most 31 bytes past its end, all before the row's and the picture's
// end. It starts only with kWindow bytes written, so that a run may pass the back-reference
// checks.
__attribute__((target("avx2,bmi,bmi2"))) inline uint64_t OtherCodeBits64(const uint8_t* in) {
    const __m256i floor32 = _mm256_set1_epi8(static_cast<char>(kFirstLiteral));
    const __m256i code14 = _mm256_set1_epi8(static_cast<char>(kLiteral14));
    const __m256i c0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    const __m256i c1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32));
    const __m256i l0 = _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_max_epu8(c0, floor32), c0),
                                       _mm256_cmpeq_epi8(c0, code14));
    const __m256i l1 = _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_max_epu8(c1, floor32), c1),
                                       _mm256_cmpeq_epi8(c1, code14));
    const uint64_t literal = uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(l0))} |
                             uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(l1))} << 32;
    return ~literal;
}

__attribute__((target("avx2,bmi,bmi2"), noinline)) void ShortCodes32(
    const uint8_t* in, uint8_t* out, const ShortCodeStops& stops, uint64_t& readAt,
    uint64_t& writeAt, uint16_t& columnAt) {
    static_assert(kWindow == 64 && ESCGP_KVX_MAX_BACK_DISTANCE == 4096);
    const uint8_t* ip = in + readAt;
    uint8_t* op = out + writeAt;
    uint8_t* const opStart = op;
    const uint8_t* const ipStop = in + stops.readStop;
    // The caller checked read, write and column against their stops, and write >= kWindow.
    uint8_t* const opStop =
        out + std::min<uint64_t>(stops.writeStop, writeAt - columnAt + stops.columnStop);
    // The end of the row's pixels or of the picture, whichever is nearer: the stops lie
    // kStepReach bytes before them.
    uint8_t* const opLimit = opStop + kStepReach;
    const __m128i bias = _mm_set1_epi8(static_cast<char>(ESCGP_KVX_LITERAL_BIAS));
    const __m128i code14 = _mm_set1_epi8(static_cast<char>(kLiteral14));
    const uint8_t* base = ip;  // `other` covers base[0, 64): bit i set unless base[i] is a literal
    uint64_t other = OtherCodeBits64(ip);
    do {
        uint64_t offset = static_cast<uint64_t>(ip - base);
        if (offset > 48) {  // fewer than 16 bytes of the block left
            base = ip;
            other = OtherCodeBits64(ip);
            offset = 0;
        }
        // Bit 16 caps the count at 16.
        const auto literals = static_cast<uint32_t>(__builtin_ctzll((other >> offset) | uint64_t{1} << 16));
        if (literals == 16) break;
        const __m128i codes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ip));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(op),
                         _mm_max_epu8(_mm_subs_epu8(codes, bias), _mm_min_epu8(codes, code14)));
        ip += literals;
        op += literals;
        const uint32_t code = ip[0];
        // Each exit below is taken once in thousands of codes: a branch of its own is
        // cheaper than combining them. The other codes here are the long runs (1 to 13)
        // and the end (15).
        if (code - 1 < ESCGP_KVX_CODE_END) break;
        // Runs and back-references are told apart without a branch (the empty asm keeps the
        // compiler from turning the selections back into one).
        const uint32_t run = code == 0;
        uint64_t runMask = 0 - uint64_t{run};
        asm("" : "+r"(runMask));
        const uint32_t n = uint32_t{ip[2 - run]} + 1;  // b1 + 1 for a run, b2 + 1 for a back-reference
        // (code - 16) * 256 + b1 + 1 for a back-reference. A run copies from zeros: for the
        // check below its distance is kWindow, which the bytes written (>= kWindow) allow.
        const uint64_t backDistance = (code << 8 | ip[1]) - 4095;
        const uint64_t distance = backDistance ^ ((backDistance ^ kWindow) & runMask);
        // A back-reference stays inside the bytes written and, when it repeats its own
        // output, reaches at least 32 bytes back: least <= distance <= written.
        const uint64_t least = std::min<uint32_t>(n, 32);
        if (distance - least > static_cast<uint64_t>(op - out) - least) break;
        const auto* src = reinterpret_cast<const uint8_t*>(
            (reinterpret_cast<uintptr_t>(kNoSource) & runMask) |
            (reinterpret_cast<uintptr_t>(op - distance) & ~runMask));
        const __m256i fill = _mm256_set1_epi8(static_cast<char>(ip[2] & runMask));
        if (n > kWindow) [[unlikely]] {
            // A longer code (up to 256 bytes) goes block after block, each loaded after the
            // one before was stored, when its last block ends inside the row and the picture.
            // A run keeps reading the zeros.
            if (n + 31 > static_cast<uint64_t>(opLimit - op)) break;
            const uint32_t srcStep = 32 & ~static_cast<uint32_t>(runMask);
            for (uint32_t k = 0; k < n; k += 32, src += srcStep)
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(op + k),
                                    _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)), fill));
        } else {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(op),
                                _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)), fill));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(op + 32),
                                _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32)), fill));
        }
        ip += kLongCode;
        op += n;
    } while (ip < ipStop && op < opStop);
    readAt = static_cast<uint64_t>(ip - in);
    writeAt = static_cast<uint64_t>(op - out);
    columnAt = static_cast<uint16_t>(columnAt + (op - opStart));
}

struct Avx2Literals {
    static constexpr bool kVector = true;
    // Most stretches in photographs are a few codes long: the first block goes the inline
    // 16-byte way, and only a stretch that fills it goes on to the 32-byte one.
    static uint64_t Take(const uint8_t* in, uint64_t readable, uint8_t* out, uint64_t room,
                         uint64_t scratch) {
        if (readable < 16 || room < 16) return TakeLiterals16(in, readable, out, room, scratch);
        uint32_t mask;
        const __m128i values =
            LiteralValues16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), &mask);
        if (mask != 0xFFFF) {
            const auto run = static_cast<uint32_t>(__builtin_ctz(~mask));
            StoreStretchEnd16(in, out, 0, run, values, scratch);
            return run;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), values);
        return TakeLiterals32(in, readable, out, room, scratch, 16);
    }
    static uint32_t LongCode(uint8_t b0, uint32_t b1, uint8_t b2, uint8_t* dst, uint64_t written) {
        return LongCode16(b0, b1, b2, dst, written);
    }
    [[gnu::always_inline]] static void ShortCodes(const uint8_t* in, uint8_t* out, const ShortCodeStops& stops, uint64_t& read,
                           uint64_t& write, uint16_t& column) {
        if (read < stops.readStop && write >= kWindow && write < stops.writeStop &&
            column < stops.columnStop)
            ShortCodes32(in, out, stops, read, write, column);
    }
};
#endif

template <class Sink, class Literals = PlainLiterals>
class Expander {
public:
    Expander(const uint8_t* stream, uint64_t cbReadable, uint8_t* buffer, uint16_t width,
             uint16_t height, RowWatch* watch = nullptr)
        : watch_(watch),
          in_(stream),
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
#ifdef ESCGP_LITERALS_X86
        // Stops that cannot be met (a small picture or stream) are 0.
        const ShortCodeStops stops{bound > 63 ? bound - 63 : 0, end > kStepReach ? end - kStepReach : 0,
                                   width_ > kStepReach ? width_ - kStepReach : 0};
#endif
        while (read < bound) {
#ifdef ESCGP_LITERALS_X86
            if constexpr (Literals::kVector) {
                Literals::ShortCodes(in, out, stops, read, write, column);
            }
#endif
            const uint8_t b0 = in[read];
            if (b0 >= kFirstLiteral || b0 == kLiteral14) {
                if constexpr (Literals::kVector) {
                    // The stretch ends at the row end at the latest: the padding follows the
                    // literal that completes the row, as if each had gone round on its own.
                    // At or past the picture's end the plain step below reports the overrun.
                    const uint64_t room =
                        column < width_ ? std::min<uint64_t>({uint64_t{width_} - column,
                                                              end - write, bound - read})
                                        : 0;
                    if (room > 0) {
                        const uint64_t scratch =
                            std::min<uint64_t>(uint64_t{width_} - column, end - write);
                        const uint64_t taken =
                            Literals::Take(in + read, bound - read, out + write, room, scratch);
                        read += taken;
                        write += taken;
                        EndOfCode(static_cast<uint32_t>(taken), column, write);
                        continue;
                    }
                }
                ++read;
                if (write >= end) return Stop(sink, write, StreamStop::kOverrun, read, write, read - 1);
                if constexpr (Sink::kWrites)
                    out[write] = b0 == kLiteral14 ? kLiteral14 : ESCGP_KVX_LITERAL_VALUE(b0);
                ++write;
                EndOfCode(1, column, write);
                continue;
            }
            if (b0 == kEndCode) return Stop(sink, write, StreamStop::kEndCode, read + 1, write, read);
            // A 3-byte code that starts before the bound is read whole; only the readable
            // bytes (for the decoder: content and zero tail) limit its operands.
            if (readable_ - read < kLongCode)
                return Stop(sink, write, StreamStop::kCutCode, read, write, read);
            const uint32_t b1 = in[read + 1];
            const uint8_t b2 = in[read + 2];
            read += kLongCode;
            if constexpr (Literals::kVector) {
                // With a window's worth of the row ahead, short codes go in whole blocks.
                if (column + kWindow <= width_ && end - write >= kWindow) {
                    const uint32_t n = Literals::LongCode(b0, b1, b2, out + write, write);
                    if (n > 0) {
                        write += n;
                        EndOfCode(n, column, write);
                        continue;
                    }
                }
            }
            const uint64_t before = write;  // for the stop hook only: the writing loop drops it
            const bool done = b0 < kFirstBackReference
                                  ? Fill(ESCGP_KVX_RUN_LENGTH(b0, b1), b2, write)
                                  : Copy(ESCGP_KVX_BACK_DISTANCE(b0, b1), ESCGP_KVX_BACK_LENGTH(b2),
                                         write);
            if (!done) {
                const bool tooFarBack =
                    b0 >= kFirstBackReference && ESCGP_KVX_BACK_DISTANCE(b0, b1) > before;
                return Stop(sink, write, tooFarBack ? StreamStop::kBackReference : StreamStop::kOverrun,
                            read, before, read - kLongCode);
            }
            EndOfCode(b0 < kFirstBackReference ? ESCGP_KVX_RUN_LENGTH(b0, b1)
                                               : ESCGP_KVX_BACK_LENGTH(b2),
                      column, write);
        }
        // The bound is the smaller of width x height and the readable bytes.
        Stop(sink, write, read >= area_ ? StreamStop::kBound : StreamStop::kReadable, read, write,
             read);
    }

    uint64_t ExpectedBytes() const { return end_; }

private:
    // The vector paths write whole blocks past a code's end, but only into the unwritten
    // rest of the current row, never into its padding: the codes that follow overwrite
    // those bytes before the row ends. When decoding stops, the blocks written last may
    // have left bytes at and after the write position, within kWindow of it, that no code
    // will overwrite, and every byte not produced must be 0.
    void Stop(Sink& sink, uint64_t write, StreamStop stop, uint64_t read, uint64_t produced,
              uint64_t codeStart) const {
        if constexpr (Sink::kWrites && Literals::kVector)
            std::memset(out_ + write, 0, std::min<uint64_t>(kWindow, end_ - write));
        sink.Stop(stop, read, produced, codeStart);
    }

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
            // The short copies most back-references are, inline; the source ends at or
            // before dst.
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
            if constexpr (Sink::kWatches) watch_->Reached(write);
        }
    }

    RowWatch* const watch_;  // WatchedSink only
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

bool HasLiteralPath(LiteralPath path) {
    switch (path) {
        case LiteralPath::kPlain:
            return true;
#ifdef ESCGP_LITERALS_X86
        case LiteralPath::kSse2:
            return true;
        case LiteralPath::kAvx2: {
            static const bool hasAvx2 = [] {
                __builtin_cpu_init();
                return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                       __builtin_cpu_supports("bmi2");
            }();
            return hasAvx2;
        }
#endif
        default:
            return false;
    }
}

LiteralPath BestLiteralPath() {
    static const LiteralPath best = HasLiteralPath(LiteralPath::kAvx2)   ? LiteralPath::kAvx2
                                    : HasLiteralPath(LiteralPath::kSse2) ? LiteralPath::kSse2
                                                                         : LiteralPath::kPlain;
    return best;
}

namespace {

// A vector path's expansion loop in a function of its own, compiled on its own: inlined
// beside the others, it gets their register allocation and runs slower.
template <class Literals, class Sink = WritingSink>
[[gnu::noinline]] void ExpandThrough(const uint8_t* stream, uint64_t cbReadable, uint8_t* buffer,
                                     uint16_t width, uint16_t height, RowWatch* watch = nullptr) {
    Sink sink;
    Expander<Sink, Literals>{stream, cbReadable, buffer, width, height, watch}.Run(sink);
}

}  // namespace

bool ExpandPixelStreamWith(LiteralPath path, const uint8_t* stream, uint64_t cbReadable,
                           uint8_t* buffer, uint16_t width, uint16_t height) {
    if (!HasLiteralPath(path)) return false;
    if (!stream || !buffer) return true;
    switch (path) {
#ifdef ESCGP_LITERALS_X86
        case LiteralPath::kAvx2:
            ExpandThrough<Avx2Literals>(stream, cbReadable, buffer, width, height);
            break;
        case LiteralPath::kSse2:
            ExpandThrough<Sse2Literals>(stream, cbReadable, buffer, width, height);
            break;
#endif
        default: {
            // The plain loop stays inline, as it was before there were vector paths: it is
            // the only one where there are none, and compiled apart it runs far slower.
            WritingSink sink;
            Expander<WritingSink>{stream, cbReadable, buffer, width, height}.Run(sink);
            break;
        }
    }
    return true;
}

bool ExpandPixelStreamWatchedWith(LiteralPath path, const uint8_t* stream, uint64_t cbReadable,
                                  uint8_t* buffer, uint16_t width, uint16_t height,
                                  uint32_t rowStep, void (*rowsFinal)(void*, uint32_t),
                                  void* context) {
    if (!HasLiteralPath(path)) return false;
    if (!rowsFinal) return ExpandPixelStreamWith(path, stream, cbReadable, buffer, width, height);
    const uint64_t stride = uint64_t{width} + (4 - width % 4) % 4;
    // A picture without bytes has no row end to report from: only the closing report.
    if (stream && buffer && stride > 0 && height > 0) {
        RowWatch watch;
        watch.rowsFinal = rowsFinal;
        watch.context = context;
        watch.stride = stride;
        watch.step = stride * (rowStep > 0 ? rowStep : 1);
        watch.next = watch.step;
        switch (path) {
#ifdef ESCGP_LITERALS_X86
            case LiteralPath::kAvx2:
                ExpandThrough<Avx2Literals, WatchedSink>(stream, cbReadable, buffer, width, height, &watch);
                break;
            case LiteralPath::kSse2:
                ExpandThrough<Sse2Literals, WatchedSink>(stream, cbReadable, buffer, width, height, &watch);
                break;
#endif
            default:
                ExpandThrough<PlainLiterals, WatchedSink>(stream, cbReadable, buffer, width, height, &watch);
                break;
        }
    }
    // Whatever stopped the expansion, the bytes it did not reach keep their zeros for good.
    rowsFinal(context, height);
    return true;
}

}  // namespace escgp::kvx

extern "C" void EscGpExpandPixelStreamWatched(const uint8_t* stream, uint64_t cbReadable,
                                              uint8_t* buffer, uint16_t width, uint16_t height,
                                              uint32_t rowStep, EscGpRowsFinalProc rowsFinal,
                                              void* context) {
    escgp::kvx::ExpandPixelStreamWatchedWith(escgp::kvx::BestLiteralPath(), stream, cbReadable,
                                             buffer, width, height, rowStep, rowsFinal, context);
}

extern "C" void EscGpExpandPixelStream(const uint8_t* stream, uint64_t cbReadable, uint8_t* buffer,
                                       uint16_t width, uint16_t height) {
    escgp::kvx::ExpandPixelStreamWith(escgp::kvx::BestLiteralPath(), stream, cbReadable, buffer,
                                      width, height);
}
