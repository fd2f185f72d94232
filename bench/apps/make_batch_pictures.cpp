// Writes COUNT palettised KVX pictures of SIZE x SIZE pixels into a folder, for timing
// `kvxtool batch`. Each picture is a smooth field of colours with some texture (so that its
// compression costs what a photograph's does), different from picture to picture, written by
// the library's own KVX writer.
// usage: make_batch_pictures FOLDER [COUNT] [SIZE]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "escgp/output.h"
#include "internal/owned.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: make_batch_pictures FOLDER [COUNT] [SIZE]\n");
        return 2;
    }
    const std::string folder = argv[1];
    const int count = argc > 2 ? std::atoi(argv[2]) : 64;
    const int size = argc > 3 ? std::atoi(argv[3]) : 1024;
    if (count < 1 || size < 1 || size > 65535) return 2;
    for (int n = 0; n < count; ++n) {
        MMIMAGEHEADER header{};
        const escgp::OwnedBuffer pixels = escgp::AdoptBuffer(EscGpAllocateImage(
            &header, static_cast<uint16_t>(size), static_cast<uint16_t>(size), 8));
        if (!pixels) return 1;
        for (int i = 0; i < 256; ++i) {
            header.bmiColors[i].bRed = static_cast<uint8_t>(i);
            header.bmiColors[i].bGreen = static_cast<uint8_t>((i * 3 + n * 17) & 0xFF);
            header.bmiColors[i].bBlue = static_cast<uint8_t>(255 - i);
        }
        const uint64_t stride = EscGpRowStride(&header);
        uint32_t noise = 2463534242u + static_cast<uint32_t>(n);
        for (int y = 0; y < size; ++y) {
            uint8_t* row = pixels.get() + stride * static_cast<uint64_t>(y);
            for (int x = 0; x < size; ++x) {
                noise ^= noise << 13;
                noise ^= noise >> 17;
                noise ^= noise << 5;
                const double field = 96 * std::sin((x + 7 * n) / 90.0) * std::cos((y - 3 * n) / 70.0);
                row[x] = static_cast<uint8_t>(128 + static_cast<int>(field) + static_cast<int>(noise % 9) - 4);
            }
        }
        char name[64];
        std::snprintf(name, sizeof name, "/picture-%03d.kvx", n);
        if (EscGpWriteImageMmio(pixels.get(), &header, (folder + name).c_str(), ESCGP_FOURCC('K', 'V', 'X', ' ')) != 0) {
            std::fprintf(stderr, "cannot write %s%s\n", folder.c_str(), name);
            return 1;
        }
    }
    return 0;
}
