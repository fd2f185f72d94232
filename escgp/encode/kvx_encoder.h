// The KVX pixel-stream encoder: turns 8-bit rows into the codes that the stream decoder
// expands, with a fast parse (greedy over hash chains, the longest code where it stands) and an
// optimal one (the shortest path over pixel positions).
//
// The codes are the format's (escgp/kvx_format.h). The encoder emits only codes whose output is exactly their bytes, copied one at a time:
// - rows with padding (width not a multiple of 4) are coded row by row, no code crossing a
//   row end, because the decoder pads only after the code that reaches the end;
// - back-references count the padding bytes (zeros) in their distances and may copy them;
// - back-references of distance 1 to 3 are at most 3 long, since longer ones copy in groups
//   of four that read bytes not yet written.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "escgp/kvx_format.h"

namespace escgp::kvx {

enum class Parse {
    kFast,     // greedy over hash chains of bounded depth
    kOptimal,  // the smallest stream the codes above allow for the picture
};

// Readable bytes that must follow a picture's rows: the match finder reads a whole 8-byte
// word where a comparison or a hash starts near the end.
constexpr uint64_t kRowsSlack = 8;

// A picture as the decoder lays it out before it turns the rows over: top row first, every
// row of `width` pixels followed by its padding bytes, which must be 0. Width and height
// are at most 65535, as the file holds them, so every byte position fits in 32 bits.
struct Rows {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;             // width rounded up to a multiple of 4
    const uint8_t* bytes = nullptr;  // height * stride bytes, then kRowsSlack readable bytes
};

// The rows' padding: the decoder's buffer pads every row to a multiple of 4 bytes.
constexpr uint32_t RowPadding(uint32_t width) { return (4 - width % 4) % 4; }

// Codes for a picture, without the end code.
struct Codes {
    std::vector<uint8_t> bytes;
    uint64_t lastCodeStart = 0;  // offset of the last code in bytes (0 when there is none)
    bool complete = true;        // false: the parse stopped once it had to exceed its limit
};

// Codes that rebuild rows exactly. A parse that would need more than `limit` bytes stops
// early and reports complete = false.
Codes EncodeCodes(const Rows& rows, Parse parse, uint64_t limit = UINT64_MAX);

// The decoder reads codes while its read position is below the read bound, and a code
// that starts below it is read whole. So a stream fits when its last code starts below it.
constexpr uint64_t ReadBound(const Rows& rows) { return ESCGP_KVX_READ_BOUND(rows.width, rows.height); }
bool FitsReadBound(const Codes& codes, uint64_t bound);

// A value that a one-byte literal can produce: 14 and 16 to 239.
constexpr bool HasOneByteCode(uint8_t value) { return ESCGP_KVX_HAS_LITERAL_CODE(value); }

// Old index to new index: the indices used most often (most frequent first, the lower index
// first among equals) go to values with one-byte codes, swapping places with the least
// used indices of such values. Indices that already have a one-byte code and are among
// the most frequent keep their number; the result is a permutation of 0..255.
std::array<uint8_t, 256> FrequencyRenumbering(const Rows& rows);

struct EncodedPicture {
    std::vector<uint8_t> stream;     // the codes, then the end code when shorter than the bound
    std::array<uint8_t, 256> index;  // old index to new index; identity unless renumbered
    bool renumbered = false;
};

// Encodes the picture in pixels (rows as Rows describes them, kRowsSlack bytes behind) so
// that the stream fits the decoder's read bound. The indices stay as they are whenever a
// parse fits (the fast mode tries the optimal parse before renumbering); otherwise the
// pixels are renumbered in place by FrequencyRenumbering and encoded again. Nothing when
// even that does not fit; pixels may then be renumbered.
std::optional<EncodedPicture> EncodePicture(std::span<uint8_t> pixels, uint32_t width,
                                            uint32_t height, Parse parse);

}  // namespace escgp::kvx
