// Fuzzes the "KVX " procedure both ways. Inputs whose first byte is even describe a small
// 8-bit picture that both parses encode and the decoder must give back exactly (indices
// renumbered only when the stream would not fit otherwise); inputs whose first byte is odd
// are KVX files, which the procedure's reader must read exactly as the decoder does.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "escgp/decode.h"
#include "fixtures/kvx_builder.h"
#include "internal/byte_view.h"
#include "internal/owned.h"
#include "mmio/io_procedure.h"
#include "encode/kvx_encoder.h"
#include "mmio/procedures.h"
#include "reader_fuzz.h"

namespace {

using escgp::fuzz::LoadedCopy;
using escgp::kvx::Parse;

constexpr size_t kMaxFuzzInput = 1 << 16;
// A run costs what the picture holds, and the optimal parse is the dearest part of it, so
// the picture grows with the input: one pixel for each byte of payload (at least 64, the
// payload repeated), up to 4200, so that rows both shorter and longer than the 4096-byte
// window occur. Payloads that long exceed libFuzzer's default input length of 4096 bytes;
// the seeds hold some, which raises the length libFuzzer allows to theirs.
constexpr uint64_t kPixelsPerPayloadByte = 1;
constexpr uint64_t kMinRoundTripPixels = 64;
constexpr uint64_t kMaxRoundTripPixels = 4200;
// The optimal parse measures every earlier candidate in the window at every pixel: on a
// picture of thousands of pixels that repeats itself it cost a run 10-20 ms under the
// sanitizers, and the fuzzer's corpus drifts towards such inputs. It runs on pictures of up
// to this many pixels (rows of up to 1024 bytes and several rows of any shorter width); the
// fast parse and the decoder run on every picture. (The unit tests check the optimal parse
// against an exhaustive search and round-trip it on photographs.)
constexpr uint64_t kMaxOptimalPixels = 1024;

// Width from two bytes, height from one (both cut so that the picture keeps to its share of
// the input), pixels repeating the rest of the input.
void RoundTrip(std::span<const uint8_t> data) {
    if (data.size() < 3) return;
    const uint64_t budget =
        std::clamp(kPixelsPerPayloadByte * (data.size() - 3), kMinRoundTripPixels, kMaxRoundTripPixels);
    const uint32_t width = 1 + static_cast<uint32_t>((data[0] | data[1] << 8) % budget);
    uint32_t height = 1 + data[2] % 64;
    while (height > 1 && uint64_t{width} * height > budget) height /= 2;
    const std::span<const uint8_t> payload = data.subspan(3);
    const uint32_t stride = width + escgp::kvx::RowPadding(width);

    std::vector<uint8_t> original(uint64_t{stride} * height + escgp::kvx::kRowsSlack, 0);
    escgp::fuzz::FillRepeating(original.data(), width, height, stride, payload);

    // Each parse runs once, inside EncodePicture, as the optimal one is the dearest part of a
    // run (and only on small pictures): the streams it gives are compared where both came from the same numbering, and the
    // bare codes only where they did not.
    std::optional<escgp::kvx::EncodedPicture> encoded[2];
    const bool optimalToo = uint64_t{width} * height <= kMaxOptimalPixels;
    for (const Parse parse : {Parse::kFast, Parse::kOptimal}) {
        if (parse == Parse::kOptimal && !optimalToo) continue;
        std::vector<uint8_t> pixels = original;
        auto& picture = encoded[parse == Parse::kFast ? 0 : 1];
        picture = escgp::kvx::EncodePicture(pixels, width, height, parse);
        if (!picture) continue;  // more colours than any stream can hold: nothing to check
        const std::vector<uint8_t> file = escgp::fixtures::KvxBuilder{}
                                              .Bitmap(static_cast<uint16_t>(width), static_cast<uint16_t>(height), picture->stream)
                                              .Build();
        const LoadedCopy loaded{file};
        MMIMAGEHEADER header{};
        const escgp::OwnedBuffer decoded = escgp::AdoptBuffer(
            EscGpDecodeKvxImage(loaded.data(), static_cast<uint32_t>(file.size()), &header));
        ESCGP_FUZZ_CHECK(decoded);
        ESCGP_FUZZ_CHECK(header.bmiHeader.cx == width && header.bmiHeader.cy == height);
        ESCGP_FUZZ_CHECK(escgp::fuzz::RowsMatchThroughIndex(decoded.get(), original.data(),
                                                            picture->index.data(), width, height, stride));
    }

    // The optimal parse is never longer than the fast one. A stream carries the end code
    // only while its codes are shorter than the read bound, which keeps that order; and the
    // fast mode falls back to the optimal parse before it renumbers.
    if (!optimalToo) return;
    const auto& [fast, optimal] = encoded;
    if (fast && optimal && fast->renumbered == optimal->renumbered) {
        ESCGP_FUZZ_CHECK(optimal->stream.size() <= fast->stream.size());
    } else {
        const escgp::kvx::Rows rows{width, height, stride, original.data()};
        ESCGP_FUZZ_CHECK(escgp::kvx::EncodeCodes(rows, Parse::kOptimal).bytes.size() <=
                         escgp::kvx::EncodeCodes(rows, Parse::kFast).bytes.size());
    }
}

// The procedure's reader accepts exactly the files the decoder decodes (pictures without
// pixels aside) and gives the same header and pixels.
void ReadAgreement(std::span<const uint8_t> data) {
    const LoadedCopy loaded{data};
    const auto reader = escgp::mmio::kKvxProcedure.openReader(loaded.file());
    ESCGP_FUZZ_CHECK(reader);
    MMIMAGEHEADER have{};
    const bool header = reader->ReadHeader(&have);
    // Large pictures cost the decoder gigabytes; a header that agrees on smaller ones
    // agrees on these, as the sizes are only copied.
    if (header && !escgp::fuzz::WithinFuzzBudget(have.bmiHeader.cx, have.bmiHeader.cy)) return;

    MMIMAGEHEADER want{};
    const escgp::OwnedBuffer decoded = escgp::AdoptBuffer(
        EscGpDecodeKvxImage(loaded.data(), static_cast<uint32_t>(data.size()), &want));
    const bool readable = decoded && want.bmiHeader.cx != 0 && want.bmiHeader.cy != 0;
    ESCGP_FUZZ_CHECK(header == readable);
    if (!readable) return;
    ESCGP_FUZZ_CHECK(std::memcmp(&have, &want, sizeof want) == 0);
    std::vector<uint8_t> pixels(want.bmiHeader.cbImage, 0);
    ESCGP_FUZZ_CHECK(reader->ReadPixels(pixels));
    ESCGP_FUZZ_CHECK(std::memcmp(pixels.data(), decoded.get(), pixels.size()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > kMaxFuzzInput) return 0;
    const std::span<const uint8_t> rest{data + 1, size - 1};
    if (data[0] % 2 == 0)
        RoundTrip(rest);
    else
        ReadAgreement(rest);
    return 0;
}
