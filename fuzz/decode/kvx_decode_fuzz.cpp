// Feeds arbitrary bytes to the KVX decoder exactly as the converter does: the bytes followed
// by the 2000 zero bytes that loading keeps behind a file.
#include <cstdint>
#include <cstring>

#include "escgp/decode.h"
#include "internal/owned.h"
#include "reader_fuzz.h"

namespace {

using escgp::fuzz::kMaxFuzzInput;
using escgp::fuzz::kMaxFuzzPixels;

// The decoder has no header step to stop at, so inputs whose "bmp " chunk could ask for
// more than kMaxFuzzPixels are left to the tests instead.
bool AsksForAHugePicture(const uint8_t* data, size_t size) {
    for (size_t i = 0; i + 12 <= size; ++i) {
        if (std::memcmp(data + i, "bmp ", 4) != 0) continue;
        const uint64_t width = data[i + 8] | data[i + 9] << 8;
        const uint64_t height = data[i + 10] | data[i + 11] << 8;
        if (width * height > kMaxFuzzPixels) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxFuzzInput || AsksForAHugePicture(data, size)) return 0;
    const escgp::fuzz::LoadedCopy loaded{{data, size}};
    MMIMAGEHEADER header{};
    const escgp::OwnedBuffer pixels = escgp::AdoptBuffer(
        EscGpDecodeKvxImage(loaded.data(), static_cast<uint32_t>(size), &header));
    if (pixels) {
        // The header describes the buffer it came with; touch every byte of it.
        ESCGP_FUZZ_CHECK(header.bmiHeader.cBitCount == 8);
        ESCGP_FUZZ_CHECK(header.bmiHeader.cbImage == EscGpImageDataSize(&header));
        unsigned sum = 0;
        for (uint32_t i = 0; i < header.bmiHeader.cbImage + ESCGP_IMAGE_SPARE_BYTES; ++i) sum += pixels.get()[i];
        // The spare bytes behind the rows are never written.
        for (uint32_t i = 0; i < ESCGP_IMAGE_SPARE_BYTES; ++i)
            ESCGP_FUZZ_CHECK(pixels.get()[header.bmiHeader.cbImage + i] == 0);
        volatile unsigned sink = sum;
        (void)sink;
    }
    return 0;
}
