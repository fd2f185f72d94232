// Hostile bytes through the "PNG " procedure's reader, as the layer drives it: the header,
// then (for pictures small enough to decode quickly) every pixel.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "escgp/image.h"
#include "mmio/procedures.h"

namespace {

constexpr size_t kMaxFuzzInput = 1 << 20;
// Larger pictures are refused before their memory is taken, as a caller that limits
// pictures does; a few bytes can claim 65535 x 65535.
constexpr uint64_t kMaxPixels = 1 << 22;

// A broken promise of the reader crashes the run, whatever the build type.
void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxFuzzInput) return 0;
    // The content plus the zero tail, as loading leaves it.
    std::vector<uint8_t> file(data, data + size);
    file.resize(size + ESCGP_LOAD_ZERO_TAIL);
    const auto& procedure = escgp::mmio::kPngProcedure;
    procedure.identify({file.data(), std::min<size_t>(size, 4096)});
    auto reader = procedure.openReader({file.data(), size});
    MMIMAGEHEADER header{};
    if (!reader || !reader->ReadHeader(&header)) return 0;
    const BITMAPINFOHEADER2& h = header.bmiHeader;
    Check(h.cx >= 1 && h.cx <= 65535 && h.cy >= 1 && h.cy <= 65535);
    Check(h.cBitCount == 8 || h.cBitCount == 24);
    Check(h.cbImage == EscGpImageDataSize(&header));
    if (uint64_t{h.cx} * h.cy > kMaxPixels) return 0;
    std::vector<uint8_t> pixels(h.cbImage, 0);
    if (reader->ReadPixels(pixels)) {
        volatile uint8_t sink = 0;
        for (const uint8_t b : pixels) sink = static_cast<uint8_t>(sink ^ b);  // every byte defined
    }
    return 0;
}
