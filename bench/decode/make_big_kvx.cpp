// Writes a 4096 x 4096 KVX picture for timing the converter: smooth colour fields with fine
// texture, encoded with every code kind (literals, runs, back-references to the row above).
// usage: make_big_kvx OUT.KVX [SIDE]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures/kvx_builder.h"

namespace {

using escgp::fixtures::Bytes;

// Pixel values stay in 16..239, which have one-byte literal codes, so every row can be
// written without outgrowing the stream's read bound.
Bytes Picture(int side) {
    Bytes p(size_t(side) * side);
    uint32_t seed = 12345;
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            seed = seed * 1103515245 + 12345;
            const int field = ((x / 512) * 3 + (y / 384) * 5) % 14;
            const int texture = (seed >> 29) == 0 ? static_cast<int>((seed >> 16) % 3) : 0;
            p[size_t(y) * side + x] = static_cast<uint8_t>(16 + field * 16 + (x + y) / 256 % 8 + texture);
        }
        // Every fourth row repeats the one above it, as flat areas of real pictures do.
        if (y % 4 == 3) {
            for (int x = 0; x < side; ++x) p[size_t(y) * side + x] = p[size_t(y - 1) * side + x];
        }
    }
    return p;
}

Bytes Encode(const Bytes& pixels, int side) {
    const int stride = (side + 3) / 4 * 4;  // distances count the row padding
    Bytes s;
    for (int y = 0; y < side; ++y) {
        const uint8_t* row = &pixels[size_t(y) * side];
        const uint8_t* above = y > 0 ? row - side : nullptr;
        int x = 0;
        while (x < side) {
            int same = 1;
            while (x + same < side && same < 3584 && row[x + same] == row[x]) ++same;
            int copy = 0;
            if (above)
                while (x + copy < side && copy < 256 && row[x + copy] == above[x + copy]) ++copy;
            if (copy >= 4 && copy >= same) {
                const int d = stride - 1;
                s.insert(s.end(), {uint8_t(16 + (d >> 8)), uint8_t(d & 0xFF), uint8_t(copy - 1)});
                x += copy;
            } else if (same >= 4) {
                s.insert(s.end(), {uint8_t((same - 1) >> 8), uint8_t((same - 1) & 0xFF), row[x]});
                x += same;
            } else {
                s.push_back(static_cast<uint8_t>(row[x] + 16));
                ++x;
            }
        }
    }
    s.push_back(15);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: make_big_kvx OUT.KVX [SIDE]\n");
        return 2;
    }
    const int side = argc > 2 ? std::atoi(argv[2]) : 4096;
    if (side < 1 || side > 65535) return 2;
    const Bytes pixels = Picture(side);
    const Bytes stream = Encode(pixels, side);

    Bytes triples;
    for (int i = 0; i < 256; ++i) triples.insert(triples.end(), {uint8_t(i), uint8_t(i * 5), uint8_t(255 - i)});
    const Bytes file = escgp::fixtures::KvxBuilder{}
                           .Palette(Bytes(32, 0xFF), triples)
                           .Bitmap(static_cast<uint16_t>(side), static_cast<uint16_t>(side), stream)
                           .Build();

    std::FILE* f = std::fopen(argv[1], "wb");
    if (!f || std::fwrite(file.data(), 1, file.size(), f) != file.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    std::printf("%s: %d x %d, %zu bytes (stream %zu bytes for %zu pixels)\n", argv[1], side, side,
                file.size(), stream.size(), pixels.size());
    return 0;
}
