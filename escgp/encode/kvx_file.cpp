/*
 * Builds the bytes that precede an encoded pixel stream. ContainerHead first has PaletteBody pack
 * the palette, because that body's varying length decides both the file size and where the bitmap
 * chunk starts. It then fills one zeroed buffer at computed offsets. The stream itself is never
 * touched: only its size enters, and the caller must append exactly that many bytes.
 */
#include "encode/kvx_file.h"

#include <cstring>

#include "escgp/kvx_format.h"
#include "internal/byte_view.h"
#include "internal/checked.h"

namespace escgp::kvx {

std::vector<uint8_t> PaletteBody(const std::array<RGB2, 256>& palette) {
    std::vector<uint8_t> body(ESCGP_KVX_PALETTE_TRIPLES_OFFSET, 0);
    uint8_t red = 0, green = 0, blue = 0;
    for (uint32_t i = 0; i < 256; ++i) {
        const RGB2& e = palette[i];
        // fcOptions is not compared, so an entry differing from its predecessor only there is not
        // stored.
        if (e.bRed == red && e.bGreen == green && e.bBlue == blue) continue;
        // Mask bits run from the high bit down: entry 10 sets 0x20 in mask byte 1. Triples are
        // appended in the same order, so the nth set bit belongs to the nth triple.
        body[ESCGP_KVX_PALETTE_MASK_OFFSET + i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
        red = e.bRed;
        green = e.bGreen;
        blue = e.bBlue;
        body.insert(body.end(), {red, green, blue});
    }
    return body;
}

std::optional<std::vector<uint8_t>> ContainerHead(bool kvz, const std::array<RGB2, 256>& palette,
                                                  uint16_t width, uint16_t height,
                                                  uint64_t streamSize) {
    constexpr uint64_t kChunkHeader = ESCGP_KVX_CHUNK_HEADER_SIZE;
    const std::vector<uint8_t> paletteBody = PaletteBody(palette);
    const uint64_t bitmapLength = ESCGP_KVX_BITMAP_STREAM_OFFSET + streamSize;
    const uint64_t fileSize =
        ESCGP_KVX_HEAD_SIZE + kChunkHeader + paletteBody.size() + kChunkHeader + bitmapLength;
    // The RIFF size leaves out its own tag and size field, 8 bytes together.
    const auto riffSize = FitU32(fileSize - 8);
    if (!riffSize) return std::nullopt;

    const uint64_t paletteAt = ESCGP_KVX_HEAD_SIZE;
    const uint64_t bitmapAt = paletteAt + kChunkHeader + paletteBody.size();
    // Zero filling supplies every byte not written below, including the rest of the bitmap header.
    std::vector<uint8_t> head(bitmapAt + kChunkHeader + ESCGP_KVX_BITMAP_STREAM_OFFSET, 0);
    uint8_t* p = head.data();
    std::memcpy(p, ESCGP_KVX_RIFF_TAG, ESCGP_KVX_TAG_SIZE);
    PutLe32(p + ESCGP_KVX_RIFF_SIZE_OFFSET, *riffSize);
    std::memcpy(p + ESCGP_KVX_FORM_OFFSET, kvz ? ESCGP_KVX_FORM_KVZ : ESCGP_KVX_FORM_KVX,
                ESCGP_KVX_FORM_SIZE);
    PutLe32(p + ESCGP_KVX_FORMAT_LENGTH_OFFSET, 0);  // the format chunk: empty, nothing reads it

    std::memcpy(p + paletteAt, ESCGP_KVX_CHUNK_PALETTE, ESCGP_KVX_TAG_SIZE);
    PutLe32(p + paletteAt + ESCGP_KVX_CHUNK_LENGTH_OFFSET, static_cast<uint32_t>(paletteBody.size()));
    std::memcpy(p + paletteAt + kChunkHeader, paletteBody.data(), paletteBody.size());

    std::memcpy(p + bitmapAt, ESCGP_KVX_CHUNK_BITMAP, ESCGP_KVX_TAG_SIZE);
    // This length also counts the stream, which is not in head.
    PutLe32(p + bitmapAt + ESCGP_KVX_CHUNK_LENGTH_OFFSET, static_cast<uint32_t>(bitmapLength));
    const uint64_t bitmapBody = bitmapAt + kChunkHeader;
    PutLe16(p + bitmapBody + ESCGP_KVX_BITMAP_WIDTH_OFFSET, width);
    PutLe16(p + bitmapBody + ESCGP_KVX_BITMAP_HEIGHT_OFFSET, height);
    return head;
}

}  // namespace escgp::kvx
