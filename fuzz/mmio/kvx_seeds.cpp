// Writes the seed corpus of kvx_fuzz into the folder named by its argument. Seeds that start
// with an even byte describe pictures (two bytes of width, one of height, then pixels that
// repeat); seeds that start with an odd byte are KVX files made here byte by byte.
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "fixtures/kvx_builder.h"
#include "seed_files.h"

namespace {

using escgp::fuzz::Bytes;

// width is stored minus 1, as the target reads it; height likewise.
Bytes Picture(uint32_t width, uint32_t height, const Bytes& pixels) {
    Bytes b = {0, static_cast<uint8_t>(width - 1), static_cast<uint8_t>((width - 1) >> 8),
               static_cast<uint8_t>(height - 1)};
    b.insert(b.end(), pixels.begin(), pixels.end());
    return b;
}

// A KVX file with the palette chunk's body as given (none when empty), after an odd first
// byte that makes the target read it as a file.
Bytes Kvx(const char* form, uint16_t width, uint16_t height, const Bytes& palette, const Bytes& stream) {
    escgp::fixtures::KvxBuilder kvx;
    kvx.Form(form);
    if (!palette.empty()) kvx.Chunk("pal ", palette);
    Bytes file = kvx.Bitmap(width, height, stream).Build();
    file.insert(file.begin(), 1);
    return file;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    bool ok = true;
    const auto save = [&](const std::string& name, const Bytes& bytes) {
        ok = escgp::fuzz::SaveFile(folder + "/" + name, bytes) && ok;
    };
    std::mt19937 random{1};
    Bytes noise(300);
    for (auto& b : noise) b = static_cast<uint8_t>(random());
    Bytes all(256);
    for (uint32_t i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
    Bytes bad = {0, 1, 2, 13, 15, 240, 255, 20, 20, 20, 0, 0};

    for (uint32_t width : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 16u, 33u})
        save("picture-noise-" + std::to_string(width), Picture(width, 9, noise));
    save("picture-all-values", Picture(16, 16, all));
    save("picture-bad-values", Picture(5, 7, bad));
    save("picture-flat", Picture(64, 64, {0}));
    save("picture-stripes", Picture(30, 20, {20, 20, 20, 240, 240, 14}));
    // Rows as wide as the window take payloads of 4096 bytes and more: the target gives each
    // payload byte one pixel. These seeds are also the corpus's longest inputs, from which
    // libFuzzer takes the longest input it tries.
    const auto repeated = [](const Bytes& part, size_t size) {
        Bytes b;
        while (b.size() < size) b.insert(b.end(), part.begin(), part.end());
        return b;
    };
    save("picture-wide-rows", Picture(4100, 1, repeated(noise, 4200)));
    save("picture-window-edge", Picture(4096, 1, repeated(Bytes(noise.begin(), noise.begin() + 97), 4200)));

    Bytes mask(36, 0);
    mask[4] = 0xC0;
    mask.insert(mask.end(), {10, 20, 30, 40, 50, 60});
    const Bytes stream = {32, 33, 14, 0, 0, 5, 16, 0, 2, 13, 255, 7, 31, 255, 255, 15};
    save("file-kvx", Kvx("KVX fmt ", 5, 3, mask, stream));
    save("file-kvz", Kvx("KVZ fmt ", 5, 3, {}, stream));
    save("file-empty", Kvx("KVX fmt ", 0, 3, mask, {15}));
    save("file-bad-form", Kvx("KVY fmt ", 5, 3, mask, stream));
    if (!ok) std::fprintf(stderr, "kvx_seeds: cannot write the seeds into %s\n", folder.c_str());
    return ok ? 0 : 1;
}
