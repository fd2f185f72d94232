// EscGpDecodeKvxImage: the container walk by the decoder's rules, then the first "bmp "
// chunk's stream expanded into the picture.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "decode/kvx_walk.h"
#include "escgp/decode.h"
#include "internal/byte_view.h"
#include "internal/owned.h"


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

extern "C" void* EscGpBeginKvxImage(const void* source, uint32_t cbSource, MMIMAGEHEADER* header,
                                   uint64_t* streamOffset) {
    if (!source || !header || !streamOffset) return nullptr;
    // A view counts in size_t, which is 32 bits wide on some targets.
    if (uint64_t{cbSource} + ESCGP_LOAD_ZERO_TAIL > SIZE_MAX) return nullptr;
    // The readable bytes: the content and the zero tail loading keeps behind it, which the
    // walk and the stream may read as readers of the format do.
    const escgp::ByteView file{{static_cast<const uint8_t*>(source),
                                static_cast<size_t>(cbSource + size_t{ESCGP_LOAD_ZERO_TAIL})}};
    const escgp::kvx::ContainerWalk walk =
        escgp::kvx::WalkContainer(file, escgp::kvx::WalkMode::kDecode, nullptr);
    if (!walk.hasBitmap) return nullptr;
    for (uint32_t i = 0; i < 256; ++i) {  // the caller's fcOptions stay as they are
        header->bmiColors[i].bBlue = walk.palette[i].bBlue;
        header->bmiColors[i].bGreen = walk.palette[i].bGreen;
        header->bmiColors[i].bRed = walk.palette[i].bRed;
    }
    void* pixels = EscGpAllocateImage(header, walk.width, walk.height, 8);
    if (pixels) *streamOffset = walk.streamOffset;  // inside the readable bytes: the walk checked
    return pixels;
}

extern "C" void* EscGpDecodeKvxImage(const void* source, uint32_t cbSource, MMIMAGEHEADER* header) {
    uint64_t streamOffset = 0;
    escgp::OwnedBuffer pixels =
        escgp::AdoptBuffer(EscGpBeginKvxImage(source, cbSource, header, &streamOffset));
    if (!pixels) return nullptr;
    const auto* stream = static_cast<const uint8_t*>(source) + streamOffset;
    EscGpExpandPixelStream(stream, uint64_t{cbSource} + ESCGP_LOAD_ZERO_TAIL - streamOffset,
                           static_cast<uint8_t*>(pixels.get()), static_cast<uint16_t>(header->bmiHeader.cx),
                           static_cast<uint16_t>(header->bmiHeader.cy));
    if (EscGpReorderRowsBottomUp(pixels.get(), header) != 0) return nullptr;  // released here
    return pixels.release();
}
