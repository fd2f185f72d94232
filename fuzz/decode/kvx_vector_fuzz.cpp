// Holds the vector literal paths of the stream expansion to the plain one: the same input
// through every path this processor has, and any byte of difference (spare bytes included)
// aborts. Each path also expands the input once more while reporting the rows it has
// finished: the rows it calls final must already hold their last bytes when it says so,
// the reports must only move forward, and the last one must name every row.
//
// A KVX or KVZ container is expanded as the decoder expands it: the first "bmp " chunk's
// stream, read into the zero tail that loading leaves. Anything else is a bare stream:
// byte 0 and the low two bits of byte 1 give the width less 1 (up to 1024), byte 2 the
// height less 1, and the stream is the rest with nothing readable behind it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "decode/kvx_walk.h"
#include "decode/pixel_stream.h"
#include "internal/byte_view.h"
#include "reader_fuzz.h"

namespace {

using escgp::kvx::LiteralPath;

struct Picture {
    const uint8_t* stream = nullptr;
    uint64_t readable = 0;
    uint16_t width = 0;
    uint16_t height = 0;
};

std::vector<uint8_t> Expand(LiteralPath path, const Picture& p) {
    const uint64_t rows = uint64_t{p.height} * (p.width + (4u - p.width % 4u) % 4u);
    std::vector<uint8_t> buffer(rows + 64, 0);
    ESCGP_FUZZ_CHECK(escgp::kvx::ExpandPixelStreamWith(path, p.stream, p.readable, buffer.data(),
                                                       p.width, p.height));
    return buffer;
}

// What a watched expansion has reported so far, checked against the plain result at each
// report.
struct Watch {
    const std::vector<uint8_t>* plain;
    const uint8_t* buffer;
    uint64_t stride;
    uint32_t height;
    uint32_t rows = 0;  // final so far
    bool ended = false;  // all rows reported (the closing report may repeat it)
};

void OnRowsFinal(void* context, uint32_t rows) {
    auto& watch = *static_cast<Watch*>(context);
    ESCGP_FUZZ_CHECK(rows >= watch.rows && rows <= watch.height);
    const uint64_t from = watch.rows * watch.stride;
    const uint64_t to = rows * watch.stride;
    ESCGP_FUZZ_CHECK(std::memcmp(watch.buffer + from, watch.plain->data() + from, to - from) == 0);
    watch.rows = rows;
    watch.ended = rows == watch.height;
}

void CompareWatched(LiteralPath path, const Picture& p, const std::vector<uint8_t>& plain) {
    std::vector<uint8_t> buffer(plain.size(), 0);
    Watch watch{&plain, buffer.data(), uint64_t{p.width} + (4u - p.width % 4u) % 4u, p.height};
    // Reports every row, or every few: both the step and the rows it skips are exercised.
    const uint32_t rowStep = p.height % 4;
    ESCGP_FUZZ_CHECK(escgp::kvx::ExpandPixelStreamWatchedWith(path, p.stream, p.readable, buffer.data(),
                                                              p.width, p.height, rowStep, OnRowsFinal, &watch));
    ESCGP_FUZZ_CHECK(watch.ended);
    ESCGP_FUZZ_CHECK(buffer == plain);
}

void Compare(const Picture& p) {
    if (!escgp::fuzz::WithinFuzzBudget(p.width, p.height)) return;
    const std::vector<uint8_t> plain = Expand(LiteralPath::kPlain, p);
    for (const LiteralPath path : {LiteralPath::kPlain, LiteralPath::kSse2, LiteralPath::kAvx2}) {
        if (!escgp::kvx::HasLiteralPath(path)) continue;
        if (path != LiteralPath::kPlain) ESCGP_FUZZ_CHECK(Expand(path, p) == plain);
        CompareWatched(path, p, plain);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > escgp::fuzz::kMaxFuzzInput) return 0;
    const escgp::fuzz::LoadedCopy loaded{{data, size}};
    const escgp::ByteView file{{loaded.data(), size + ESCGP_LOAD_ZERO_TAIL}};
    const escgp::kvx::ContainerWalk walk =
        escgp::kvx::WalkContainer(file, escgp::kvx::WalkMode::kDecode, nullptr);
    if (walk.form != escgp::kvx::Form::kNone) {
        if (walk.hasBitmap)
            Compare({loaded.data() + walk.streamOffset, file.size() - walk.streamOffset, walk.width,
                     walk.height});
        return 0;
    }
    if (size < 3) return 0;
    Compare({data + 3, size - 3, static_cast<uint16_t>(1 + data[0] + (data[1] & 3u) * 256u),
             static_cast<uint16_t>(1 + data[2])});
    return 0;
}
