// The container walk. Positions are 64-bit, so that a chunk length near 4 GiB cannot wrap
// the walk back into the file, and every read is checked against the bytes given.
#include "decode/kvx_walk.h"

#include <bit>
#include <cstring>
#include <span>

#include "escgp/kvx_format.h"

namespace escgp::kvx {
namespace {

bool TagIs(const ByteView& file, uint64_t offset, const char* tag, uint64_t size) {
    return file.Has(offset, size) && std::memcmp(file.bytes.data() + offset, tag, static_cast<size_t>(size)) == 0;
}

void Report(WalkObserver* observer, Irregularity what, const Chunk& chunk = {}, uint64_t count = 0,
            bool afterBitmap = false, bool isBitmap = false) {
    if (!observer) return;
    Finding finding;
    finding.what = what;
    finding.chunk = chunk;
    finding.count = count;
    finding.afterBitmap = afterBitmap;
    finding.isBitmap = isBitmap;
    observer->OnFinding(finding);
}

// Bytes a "pal " body needs: the mask, and a triple for every set bit of it. Only the
// mask's own bytes when they are not all there.
uint64_t PaletteNeeds(const ByteView& file, uint64_t body) {
    uint64_t needed = ESCGP_KVX_PALETTE_TRIPLES_OFFSET;
    if (!file.Has(body, ESCGP_KVX_PALETTE_TRIPLES_OFFSET)) return needed;
    for (const uint8_t bits : file.Sub(body + ESCGP_KVX_PALETTE_MASK_OFFSET, ESCGP_KVX_PALETTE_MASK_SIZE))
        needed += 3 * uint64_t(std::popcount(bits));
    return needed;
}

// The caller checked that the body holds the `needed` bytes (PaletteNeeds): the mask and every
// triple it calls for, taken as checked spans once rather than byte by byte.
void ApplyPalette(const ByteView& file, uint64_t body, uint64_t needed, std::array<RGB2, 256>& palette) {
    const std::span<const uint8_t> mask =
        file.Sub(body + ESCGP_KVX_PALETTE_MASK_OFFSET, ESCGP_KVX_PALETTE_MASK_SIZE);
    const std::span<const uint8_t> triples =
        file.Sub(body + ESCGP_KVX_PALETTE_TRIPLES_OFFSET, needed - ESCGP_KVX_PALETTE_TRIPLES_OFFSET);
    size_t triple = 0;
    uint8_t red = 0, green = 0, blue = 0;
    for (uint32_t i = 0; i < 256; ++i) {
        if (mask[i / 8] & (0x80u >> (i % 8))) {
            red = triples[triple];
            green = triples[triple + 1];
            blue = triples[triple + 2];
            triple += 3;
        }
        palette[i] = RGB2{blue, green, red, 0};
    }
}

}  // namespace

Form FormOf(const ByteView& file) {
    if (!TagIs(file, 0, ESCGP_KVX_RIFF_TAG, ESCGP_KVX_TAG_SIZE)) return Form::kNone;
    if (TagIs(file, ESCGP_KVX_FORM_OFFSET, ESCGP_KVX_FORM_KVX, ESCGP_KVX_FORM_SIZE)) return Form::kKvx;
    if (TagIs(file, ESCGP_KVX_FORM_OFFSET, ESCGP_KVX_FORM_KVZ, ESCGP_KVX_FORM_SIZE)) return Form::kKvz;
    return Form::kNone;
}

ContainerWalk WalkContainer(const ByteView& file, WalkMode mode, WalkObserver* observer) {
    const bool decode = mode == WalkMode::kDecode;
    ContainerWalk walk;
    if (!file.Has(0, ESCGP_KVX_HEAD_SIZE)) return walk;
    const Form form = FormOf(file);
    if (form == Form::kNone) return walk;
    walk.form = form;
    walk.riffSize = file.Le32(ESCGP_KVX_RIFF_SIZE_OFFSET);
    walk.formatLength = file.Le32(ESCGP_KVX_FORMAT_LENGTH_OFFSET);
    for (uint32_t i = 0; i < 256; ++i) {
        const auto grey = static_cast<uint8_t>(i);
        walk.palette[i] = RGB2{grey, grey, grey, 0};
    }

    if (walk.riffSize == 0) {
        Report(observer, Irregularity::kRiffSizeZero);
        if (decode) return walk;
    } else if (walk.riffSize != file.size() - 8) {
        Report(observer, Irregularity::kRiffSizeMismatch, {}, file.size() - 8);
    }
    if (observer)
        observer->OnChunk({{'f', 'm', 't', ' '}, ESCGP_KVX_FORMAT_TAG_OFFSET, walk.formatLength});
    if (!file.Has(ESCGP_KVX_HEAD_SIZE, walk.formatLength))
        Report(observer, Irregularity::kFormatChunkPastEnd);

    uint64_t position = uint64_t{ESCGP_KVX_HEAD_SIZE} + walk.formatLength;
    uint64_t visited = 0;
    bool gaveUp = false;  // a "bmp " chunk was met that the decoder does not take
    while (position < file.size()) {
        if (!file.Has(position, ESCGP_KVX_CHUNK_HEADER_SIZE)) {
            Report(observer, Irregularity::kShortTail, {}, file.size() - position);
            break;
        }
        if (visited >= kSurveyChunkLimit) {
            Report(observer, Irregularity::kChunkListLimit, {}, kSurveyChunkLimit);
            break;
        }
        Chunk chunk;
        std::memcpy(chunk.tag.data(), file.bytes.data() + position, ESCGP_KVX_TAG_SIZE);
        chunk.offset = position;
        chunk.length = file.Le32(position + ESCGP_KVX_CHUNK_LENGTH_OFFSET);
        if (observer) observer->OnChunk(chunk);
        ++visited;
        const uint64_t body = position + ESCGP_KVX_CHUNK_HEADER_SIZE;
        const bool isBitmap = TagIs(file, position, ESCGP_KVX_CHUNK_BITMAP, ESCGP_KVX_TAG_SIZE);

        if (isBitmap && !walk.hasBitmap && !gaveUp) {
            if (visited > ESCGP_KVX_CHUNK_LIMIT) {  // only a survey gets this far
                Report(observer, Irregularity::kBitmapAfterLimit, chunk, ESCGP_KVX_CHUNK_LIMIT);
                gaveUp = true;
            } else if (!file.Has(body, ESCGP_KVX_BITMAP_STREAM_OFFSET)) {
                Report(observer, Irregularity::kBitmapCutOff, chunk);
                if (decode) return walk;
                gaveUp = true;
            } else {
                walk.hasBitmap = true;
                walk.width = file.Le16(body + ESCGP_KVX_BITMAP_WIDTH_OFFSET);
                walk.height = file.Le16(body + ESCGP_KVX_BITMAP_HEIGHT_OFFSET);
                walk.streamOffset = body + ESCGP_KVX_BITMAP_STREAM_OFFSET;
                if (decode) return walk;  // the decoder reads no further chunk
            }
        }
        if (!walk.hasBitmap && TagIs(file, position, ESCGP_KVX_CHUNK_PALETTE, ESCGP_KVX_TAG_SIZE)) {
            // Readers take the triples the mask calls for, whatever the length says.
            const uint64_t needed = PaletteNeeds(file, body);
            if (needed > chunk.length)
                Report(observer, Irregularity::kPaletteShort, chunk, needed);
            if (file.Has(body, ESCGP_KVX_PALETTE_TRIPLES_OFFSET) && file.Has(body, needed))
                ApplyPalette(file, body, needed, walk.palette);
            else if (decode)
                return walk;
        }
        if (!file.Has(body, chunk.length)) {
            // Before the picture this ends the decoder's walk too: the next chunk would start
            // past the bytes. A "bmp " chunk's own length is never used.
            Report(observer, Irregularity::kChunkPastEnd, chunk, 0, walk.hasBitmap, isBitmap);
            break;
        }
        position = body + chunk.length;
        if (decode && visited >= ESCGP_KVX_CHUNK_LIMIT) return walk;
    }
    if (!walk.hasBitmap && !gaveUp) Report(observer, Irregularity::kNoBitmap);
    return walk;
}

}  // namespace escgp::kvx
