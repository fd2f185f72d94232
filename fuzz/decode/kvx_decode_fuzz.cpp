// Feeds arbitrary bytes to the KVX decoder exactly as the converter does: the bytes followed
// by the 2000 zero bytes that loading keeps behind a file.
#include <cassert>
#include <cstdint>
#include <cstring>
#include <vector>

#include "escgp/decode.h"
#include "internal/owned.h"

namespace {

// Larger inputs only slow the fuzzer down.
constexpr size_t kMaxFuzzInput = 1 << 20;

// A few header bytes may ask for a 65535 x 65535 picture. Its 4 GiB buffer is legitimate,
// but poisoning that much memory takes the sanitizer a second per run, so inputs that could
// ask for more than this many pixels are left to the tests instead.
constexpr uint64_t kMaxFuzzPixels = uint64_t{1} << 22;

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
    std::vector<uint8_t> loaded(size + ESCGP_LOAD_ZERO_TAIL, 0);
    if (size) std::memcpy(loaded.data(), data, size);
    MMIMAGEHEADER header{};
    const escgp::OwnedBuffer pixels = escgp::AdoptBuffer(
        EscGpDecodeKvxImage(loaded.data(), static_cast<uint32_t>(size), &header));
    if (pixels) {
        // The header describes the buffer it came with; touch every byte of it.
        assert(header.bmiHeader.cBitCount == 8);
        assert(header.bmiHeader.cbImage == EscGpImageDataSize(&header));
        unsigned sum = 0;
        for (uint32_t i = 0; i < header.bmiHeader.cbImage + ESCGP_IMAGE_SPARE_BYTES; ++i) sum += pixels.get()[i];
        // The spare bytes behind the rows are never written.
        for (uint32_t i = 0; i < ESCGP_IMAGE_SPARE_BYTES; ++i)
            assert(pixels.get()[header.bmiHeader.cbImage + i] == 0);
        (void)sum;
    }
    return 0;
}
