// Feeds arbitrary bytes to the description of a KVX file, and holds it to the decoder: a
// picture the description finds is the one the decoder reads (unless the RIFF size keeps
// the decoder away), a clean description decodes, and a file that does not decode has a
// problem.
#include <cstdint>
#include <memory>

#include "decode/kvx_walk.h"
#include "escgp/decode.h"
#include "escgp/kvx_describe.h"
#include "internal/owned.h"
#include "reader_fuzz.h"

namespace {

struct Releaser {
    void operator()(EscGpKvxDescription* d) const noexcept { EscGpReleaseKvxDescription(d); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > escgp::fuzz::kMaxFuzzInput) return 0;
    EscGpKvxDescription* raw = nullptr;
    const uint32_t status = EscGpDescribeKvx(data, size, &raw);
    const std::unique_ptr<EscGpKvxDescription, Releaser> d{raw};
    ESCGP_FUZZ_CHECK((status == ESCGP_KVX_DESCRIBED) == (d != nullptr));
    if (!d) return 0;
    ESCGP_FUZZ_CHECK(d->fileSize == size);
    for (uint32_t i = 0; i < d->chunkCount; ++i) ESCGP_FUZZ_CHECK(d->chunks[i].offset < size);
    uint32_t problems = 0;
    for (uint32_t i = 0; i < d->findingCount; ++i) problems += d->findings[i].severity == ESCGP_KVX_PROBLEM;
    ESCGP_FUZZ_CHECK(problems == d->problemCount);
    if (d->hasBitmap) {
        ESCGP_FUZZ_CHECK(d->streamOffset <= size && d->streamLength <= size - d->streamOffset);
        ESCGP_FUZZ_CHECK(d->bytesProduced <= d->bytesExpected);
    }

    // The decoder only where its picture is small enough to take.
    const escgp::fuzz::LoadedCopy loaded{{data, size}};
    const escgp::kvx::ContainerWalk walk = escgp::kvx::WalkContainer(
        escgp::ByteView{{loaded.data(), size + ESCGP_LOAD_ZERO_TAIL}}, escgp::kvx::WalkMode::kDecode, nullptr);
    if (!escgp::fuzz::WithinFuzzBudget(walk.width, walk.height)) return 0;
    MMIMAGEHEADER header{};
    const escgp::OwnedBuffer pixels = escgp::AdoptBuffer(
        EscGpDecodeKvxImage(loaded.data(), static_cast<uint32_t>(size), &header));
    ESCGP_FUZZ_CHECK((pixels != nullptr) == walk.hasBitmap);
    if (d->hasBitmap && d->riffSize != 0) {
        ESCGP_FUZZ_CHECK(pixels != nullptr);
        ESCGP_FUZZ_CHECK(header.bmiHeader.cx == d->width && header.bmiHeader.cy == d->height);
    }
    if (d->problemCount == 0) ESCGP_FUZZ_CHECK(pixels != nullptr);
    if (!pixels) ESCGP_FUZZ_CHECK(d->problemCount != 0);
    return 0;
}
