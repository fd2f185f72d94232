// Fuzz target for the "OS13" reader: the bytes go through identification, the header step
// and the pixel step of the procedure, held as the layer holds a loaded file (the content
// followed by 2000 zero bytes).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "escgp/image.h"
#include "mmio/io_procedure.h"
#include "mmio/procedures.h"

namespace {

constexpr size_t kMaxFuzzInput = 1 << 20;
// The layer lets an application cap the picture size at the header step; without a cap a
// 60-byte file may rightly describe 4 GiB of pixels. This is the cap the fuzzer opens with.
constexpr uint64_t kMaxPixelBytes = uint64_t{1} << 22;

// Stays on in every build, unlike assert: a broken promise crashes the run.
void Require(bool promise) {
    if (!promise) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxFuzzInput) return 0;
    std::vector<uint8_t> held(size + ESCGP_LOAD_ZERO_TAIL, 0);
    std::copy_n(data, size, held.begin());
    const std::span<const uint8_t> file{held.data(), size};

    const escgp::mmio::IoProcedure& procedure = escgp::mmio::kBmpProcedure;
    const bool identified = procedure.identify(file.first(std::min<size_t>(size, 4096)));
    const auto reader = procedure.openReader(file);
    Require(reader != nullptr);
    MMIMAGEHEADER header{};
    if (!reader->ReadHeader(&header)) return 0;

    // A header the reader accepts belongs to a file it identifies, and describes a picture
    // the image form holds.
    const BITMAPINFOHEADER2& h = header.bmiHeader;
    Require(identified);
    Require(h.cBitCount == 8 || h.cBitCount == 24);
    Require(h.cx >= 1 && h.cx <= 65535 && h.cy >= 1 && h.cy <= 65535);
    Require(h.cbImage == EscGpImageDataSize(&header));
    Require(header.ulHeaderLength == ESCGP_IMAGE_HEADER_LENGTH && h.cbFix == 64);
    if (h.cbImage > kMaxPixelBytes) return 0;

    std::vector<uint8_t> pixels(h.cbImage, 0);
    // The reader leaves what a file does not reach 0 rather than failing.
    Require(reader->ReadPixels(pixels));
    uint8_t sum = 0;
    for (uint8_t b : pixels) sum = static_cast<uint8_t>(sum + b);
    volatile uint8_t sink = sum;
    (void)sink;
    return 0;
}
