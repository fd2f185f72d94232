// Holds the vector literal paths of the stream expansion to the plain one: the same input
// through every path this processor has, and any byte of difference (spare bytes included)
// aborts.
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

void Compare(const Picture& p) {
    if (!escgp::fuzz::WithinFuzzBudget(p.width, p.height)) return;
    const std::vector<uint8_t> plain = Expand(LiteralPath::kPlain, p);
    for (const LiteralPath path : {LiteralPath::kSse2, LiteralPath::kAvx2}) {
        if (!escgp::kvx::HasLiteralPath(path)) continue;
        ESCGP_FUZZ_CHECK(Expand(path, p) == plain);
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
