// The KVX/KVZ container: a RIFF-style head, then tagged chunks ("pal ", "anim", "bmp ")
// walked in file order until the first "bmp " chunk, whose stream becomes the picture.
#include <cstdio>
#include <cstring>

#include "escgp/decode.h"
#include "internal/byte_view.h"
#include "internal/owned.h"

namespace {

// Entry 0 of each list is never compared; a null entry closes it.
constexpr const char* kFormList[] = {"", "KVX fmt ", "KVZ fmt ", nullptr};
constexpr const char* kChunkList[] = {"", "pal ", "anim", "bmp ", nullptr};
constexpr uint32_t kPaletteTag = 1;
constexpr uint32_t kBitmapTag = 3;

// Chunks visited after the format chunk before the walk gives up on finding a picture.
constexpr int kMaxChunks = 2000;

constexpr uint64_t kPaletteMaskOffset = 4;
constexpr uint64_t kPaletteTriplesOffset = 36;
constexpr uint64_t kBitmapStreamOffset = 24;

// Every entry takes the current colour; a set mask bit first makes the next triple current.
// Entry i belongs to bit 7 - i % 8 of mask byte i / 8. False when a triple the mask calls
// for lies beyond the readable bytes.
bool ApplyPalette(const escgp::ByteView& file, uint64_t body, MMIMAGEHEADER* header) {
    if (!file.Has(body, kPaletteTriplesOffset)) return false;
    uint64_t triple = body + kPaletteTriplesOffset;
    uint8_t red = 0, green = 0, blue = 0;
    for (uint32_t i = 0; i < 256; ++i) {
        const uint8_t mask = file.U8(body + kPaletteMaskOffset + i / 8);
        if (mask & (0x80u >> (i % 8))) {
            if (!file.Has(triple, 3)) return false;
            red = file.U8(triple);
            green = file.U8(triple + 1);
            blue = file.U8(triple + 2);
            triple += 3;
        }
        RGB2& entry = header->bmiColors[i];
        entry.bRed = red;
        entry.bGreen = green;
        entry.bBlue = blue;
    }
    return true;
}

void* DecodeBitmap(const escgp::ByteView& file, uint64_t body, MMIMAGEHEADER* header) {
    if (!file.Has(body, kBitmapStreamOffset)) return nullptr;
    const uint16_t width = file.Le16(body);
    const uint16_t height = file.Le16(body + 2);
    escgp::OwnedBuffer pixels = escgp::AdoptBuffer(EscGpAllocateImage(header, width, height, 8));
    if (!pixels) return nullptr;
    const uint64_t stream = body + kBitmapStreamOffset;
    EscGpExpandPixelStream(file.bytes.data() + stream, file.size() - stream, pixels.get(), width,
                           height);
    if (EscGpReorderRowsBottomUp(pixels.get(), header) != 0) return nullptr;  // released here
    return pixels.release();
}

}  // namespace

extern "C" uint32_t EscGpMatchTag(const uint8_t* position, uint32_t cbCompare, const char* text,
                                  uint32_t cchText) {
    if (cbCompare != cchText) {
        // "The sizes differ", in Shift-JIS.
        std::printf("\x83\x54\x83\x43\x83\x59\x82\xaa\x88\xe1\x82\xa4 %d - %d\n",
                    static_cast<int>(cbCompare), static_cast<int>(cchText));
        return 0;
    }
    return std::memcmp(position, text, cbCompare) == 0 ? 1 : 0;
}

extern "C" uint32_t EscGpFindTag(const uint8_t* position, uint32_t cbCompare,
                                 const char* const* tagList) {
    for (uint32_t i = 1; tagList[i] != nullptr; ++i) {
        if (EscGpMatchTag(position, cbCompare, tagList[i],
                          static_cast<uint32_t>(std::strlen(tagList[i]))))
            return i;
    }
    return 0;
}

extern "C" void* EscGpDecodeKvxImage(const void* source, uint32_t cbSource, MMIMAGEHEADER* header) {
    if (!source || !header) return nullptr;
    // The readable bytes: the content and the 2000 zero bytes loading keeps behind it, so
    // the 20-byte head below is always inside them.
    const escgp::ByteView file{{static_cast<const uint8_t*>(source),
                                uint64_t{cbSource} + ESCGP_LOAD_ZERO_TAIL}};
    const uint8_t* bytes = file.bytes.data();

    if (!EscGpMatchTag(bytes, 4, "RIFF", 4)) return nullptr;
    if (EscGpFindTag(bytes + 8, 8, kFormList) == 0) return nullptr;
    // 64-bit positions: a chunk length near 4 GiB cannot wrap the walk back into the file.
    uint64_t position = 20 + uint64_t{file.Le32(16)};

    for (uint32_t i = 0; i < 256; ++i) {
        const auto grey = static_cast<uint8_t>(i);
        header->bmiColors[i].bBlue = grey;
        header->bmiColors[i].bGreen = grey;
        header->bmiColors[i].bRed = grey;
    }
    if (file.Le32(4) == 0) return nullptr;

    for (int visited = 0; visited < kMaxChunks; ++visited) {
        if (!file.Has(position, 8)) return nullptr;
        const uint32_t tag = EscGpFindTag(bytes + position, 4, kChunkList);
        const uint64_t body = position + 8;
        if (tag == kBitmapTag) return DecodeBitmap(file, body, header);
        if (tag == kPaletteTag && !ApplyPalette(file, body, header)) return nullptr;
        position = body + file.Le32(position + 4);
    }
    return nullptr;
}
