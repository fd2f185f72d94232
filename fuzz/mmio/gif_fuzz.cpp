// Feeds arbitrary bytes to the GIF reader as the layer does: the bytes followed by the zero
// tail that loading keeps behind a file, header first, then the pixels.
#include <cassert>
#include <cstdint>
#include <cstring>
#include <vector>

#include "mmio/procedures.h"

namespace {

// Larger inputs only slow the fuzzer down.
constexpr size_t kMaxFuzzInput = 1 << 20;
// Two header words may ask for a 65535 x 65535 screen. That buffer is legitimate, but
// filling 4 GiB takes the sanitizer far too long per run; the header step is still fuzzed.
constexpr uint64_t kMaxFuzzPixels = uint64_t{1} << 22;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxFuzzInput) return 0;
    std::vector<uint8_t> loaded(size + ESCGP_LOAD_ZERO_TAIL, 0);
    if (size) std::memcpy(loaded.data(), data, size);
    auto reader = escgp::mmio::kGifProcedure.openReader({loaded.data(), size});
    assert(reader);
    MMIMAGEHEADER header{};
    if (!reader->ReadHeader(&header)) return 0;
    const BITMAPINFOHEADER2& h = header.bmiHeader;
    assert(h.cBitCount == 8);
    assert(h.cx >= 1 && h.cx <= 65535 && h.cy >= 1 && h.cy <= 65535);
    assert(h.cbImage == EscGpImageDataSize(&header));
    if (uint64_t{h.cx} * h.cy > kMaxFuzzPixels) return 0;
    std::vector<uint8_t> pixels(h.cbImage, 0);
    if (reader->ReadPixels(pixels)) {
        // Row padding stays 0 whatever the file says.
        const uint64_t stride = EscGpRowStride(&header);
        for (uint32_t y = 0; y < h.cy; ++y)
            for (uint64_t x = h.cx; x < stride; ++x) assert(pixels[stride * y + x] == 0);
    }
    return 0;
}
