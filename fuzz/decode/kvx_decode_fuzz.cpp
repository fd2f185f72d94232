// Feeds arbitrary bytes to the KVX decoder exactly as the converter does: the bytes followed
// by the 2000 zero bytes that loading keeps behind a file.
#include <cstdint>

#include "decode/kvx_walk.h"
#include "escgp/decode.h"
#include "internal/owned.h"
#include "reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > escgp::fuzz::kMaxFuzzInput) return 0;
    const escgp::fuzz::LoadedCopy loaded{{data, size}};
    // The decoder has no header step to stop at: its own walk tells the picture's size
    // first, and pictures above the cap are left to the tests.
    const escgp::kvx::ContainerWalk walk = escgp::kvx::WalkContainer(
        escgp::ByteView{{loaded.data(), size + ESCGP_LOAD_ZERO_TAIL}}, escgp::kvx::WalkMode::kDecode, nullptr);
    if (!escgp::fuzz::WithinFuzzBudget(walk.width, walk.height)) return 0;
    MMIMAGEHEADER header{};
    const escgp::OwnedBuffer pixels = escgp::AdoptBuffer(
        EscGpDecodeKvxImage(loaded.data(), static_cast<uint32_t>(size), &header));
    ESCGP_FUZZ_CHECK((pixels != nullptr) == walk.hasBitmap);
    if (pixels) {
        // The header describes the buffer it came with; touch every byte of it.
        ESCGP_FUZZ_CHECK(header.bmiHeader.cBitCount == 8);
        ESCGP_FUZZ_CHECK(header.bmiHeader.cbImage == EscGpImageDataSize(&header));
        ESCGP_FUZZ_CHECK(header.bmiHeader.cx == walk.width && header.bmiHeader.cy == walk.height);
        volatile uint8_t sink = escgp::fuzz::TouchAll(pixels.get(), header.bmiHeader.cbImage);
        (void)sink;
        // The spare bytes behind the rows are never written.
        ESCGP_FUZZ_CHECK(escgp::fuzz::AllZero(pixels.get() + header.bmiHeader.cbImage, ESCGP_IMAGE_SPARE_BYTES));
    }
    return 0;
}
