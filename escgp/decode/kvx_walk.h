// The one walk over a KVX/KVZ container. It follows the decoder's rules (escgp/kvx_format.h)
// and tells its caller what it meets: the form, every chunk, the palette, the picture's
// sizes and stream offset, and every irregularity. The decoder, the IO procedure's header
// step and the description of a file are all made from it.
#pragma once

#include <array>
#include <cstdint>

#include "escgp/image.h"
#include "internal/byte_view.h"

namespace escgp::kvx {

enum class Form { kNone, kKvx, kKvz };

// "RIFF" and a KVX or KVZ form in the first 16 bytes; kNone for anything else.
Form FormOf(const ByteView& file);

enum class WalkMode {
    // The decoder's walk over a loaded file (content and zero tail): it ends at the first
    // "bmp " chunk, or as soon as something keeps the decoder from reaching one.
    kDecode,
    // A survey of the bytes as they are: every chunk up to their end is listed, and the walk
    // carries on past what stops the decoder, so that everything odd is met.
    kSurvey,
};

// What a walk can meet besides a clean container, in the order the walk meets them.
enum class Irregularity {
    kRiffSizeZero,          // the decoder refuses the file
    kRiffSizeMismatch,      // the RIFF size is not the byte count less 8 (count: that number)
    kFormatChunkPastEnd,    // the format chunk's body runs past the bytes
    kShortTail,             // count bytes after the last chunk, too few for a chunk header
    kChunkListLimit,        // more chunks than the survey lists (count: the limit)
    kBitmapAfterLimit,      // the "bmp " chunk lies beyond the decoder's chunk limit (count)
    kBitmapCutOff,          // the "bmp " chunk ends before its stream starts
    kPaletteShort,          // a "pal " chunk's length is below what its mask calls for (count)
    kChunkPastEnd,          // a chunk's stated length runs past the bytes
    kNoBitmap,              // no "bmp " chunk holds a picture
};

struct Chunk {
    std::array<uint8_t, 4> tag{};
    uint64_t offset = 0;  // of the tag, from the start of the file
    uint64_t length = 0;  // the body length the chunk states
};

struct Finding {
    Irregularity what{};
    Chunk chunk;               // the chunk concerned, where there is one
    uint64_t count = 0;        // the number the irregularity names
    bool afterBitmap = false;  // met after the picture was found
    bool isBitmap = false;     // the chunk concerned is a "bmp " chunk
};

// The caller's ears; the walk calls them in file order.
class WalkObserver {
public:
    virtual void OnChunk(const Chunk& chunk) = 0;
    virtual void OnFinding(const Finding& finding) = 0;

protected:
    ~WalkObserver() = default;
};

struct ContainerWalk {
    Form form = Form::kNone;  // kNone: not a KVX or KVZ container, nothing else is set
    uint32_t riffSize = 0;
    uint32_t formatLength = 0;
    // kDecode: the decoder reaches a "bmp " chunk and its sizes. kSurvey: a "bmp " chunk
    // within the decoder's chunk limit holds its sizes inside the bytes (the RIFF size may
    // still keep the decoder from it).
    bool hasBitmap = false;
    uint16_t width = 0;
    uint16_t height = 0;
    uint64_t streamOffset = 0;  // from the start of the file
    std::array<RGB2, 256> palette{};  // as the "pal " chunks before the picture leave it
};

// Walks the container in file by mode's rules. In kDecode mode, file holds the content and
// the zero tail behind it; in kSurvey mode, the content only. observer may be null.
ContainerWalk WalkContainer(const ByteView& file, WalkMode mode, WalkObserver* observer);

// Chunks a survey lists before it stops: every chunk takes at least 8 bytes, so a file
// could otherwise describe hundreds of millions of them.
constexpr uint64_t kSurveyChunkLimit = 10000;

}  // namespace escgp::kvx
