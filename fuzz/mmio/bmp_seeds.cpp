// Writes the seed corpus of bmp_fuzz into the folder named by its argument: small bitmap
// files of every header layout, depth and compression the reader knows, made by the
// project's own writer or byte by byte here.
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "fixtures/bmp_builder.h"
#include "seed_files.h"

namespace {

using escgp::fuzz::Bytes;
using escgp::fuzz::SaveFile;

// A bitmap file whose colours-used field counts the palette given.
Bytes Bmp(uint32_t infoSize, int32_t width, int32_t height, uint16_t bits, uint32_t compression,
          const std::vector<uint32_t>& masks, const std::vector<uint32_t>& palette,
          const Bytes& pixels) {
    escgp::fixtures::BmpBuilder bmp;
    bmp.infoSize = infoSize;
    bmp.width = width;
    bmp.height = height;
    bmp.bits = bits;
    bmp.compression = compression;
    bmp.colorsUsed = static_cast<uint32_t>(palette.size());
    bmp.masks = masks;
    bmp.palette = palette;
    bmp.pixels = pixels;
    return bmp.Build();
}

// A picture of random pixels written through the layer's "OS13" writer.
bool SaveWritten(const std::string& path, uint16_t width, uint16_t height, uint16_t bits) {
    return escgp::fuzz::WritePicture(
        path, width, height, bits, ESCGP_FOURCC('O', 'S', '1', '3'),
        [&](MMIMAGEHEADER& header, uint8_t* pixels) {
            std::mt19937 random{width * 100u + height + bits};
            for (RGB2& c : header.bmiColors)
                c = {static_cast<uint8_t>(random()), static_cast<uint8_t>(random()),
                     static_cast<uint8_t>(random()), 0};
            for (uint32_t i = 0; i < header.bmiHeader.cbImage; ++i)
                pixels[i] = static_cast<uint8_t>(random());
        });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bmp_seeds FOLDER\n");
        return 2;
    }
    const std::string dir = argv[1];
    bool ok = true;
    for (uint16_t bits : {1, 4, 8, 24, 32})
        ok = SaveWritten(dir + "/written_" + std::to_string(bits) + ".bmp", 7, 3, bits) && ok;

    const std::vector<uint32_t> greys = {0x000000, 0x555555, 0xAAAAAA, 0xFFFFFF};
    const std::vector<uint32_t> rgb565 = {0xF800, 0x07E0, 0x001F};
    const struct {
        const char* name;
        Bytes bytes;
    } handMade[] = {
        // RLE8 with runs, an odd absolute run, end of line, delta and end of bitmap.
        {"rle8", Bmp(40, 5, 4, 8, 1, {}, greys,
                     {3, 1, 0, 3, 1, 2, 3, 0, 0, 0, 0, 2, 1, 1, 2, 3, 0, 0, 9, 2, 0, 1})},
        {"rle4", Bmp(40, 6, 3, 4, 2, {}, greys,
                     {5, 0x12, 0, 0, 0, 5, 0x12, 0x30, 0x10, 0, 0, 0, 0, 2, 1, 1, 1, 0x23, 0, 1})},
        {"core_8", Bmp(12, 3, 2, 8, 0, {}, greys, {0, 1, 2, 0, 3, 2, 1, 0})},
        {"core_1", Bmp(12, 9, 2, 1, 0, {}, {0x000000, 0xFFFFFF}, {0xA5, 0x80, 0, 0, 0x5A, 0x7F, 0, 0})},
        {"os2_16_4", Bmp(16, 5, 2, 4, 0, {}, greys, {0x01, 0x23, 0x00, 0, 0x32, 0x10, 0x30, 0})},
        {"os2_64_rle8", Bmp(64, 4, 2, 8, 1, {}, greys, {4, 3, 0, 0, 0, 4, 0, 1, 2, 3, 0, 1})},
        {"bitfields_565", Bmp(40, 3, 2, 16, 3, rgb565, {}, Bytes(16, 0xC3))},
        {"v4_565", Bmp(108, 3, 2, 16, 3, rgb565, {}, Bytes(16, 0x3C))},
        {"v5_1010102", Bmp(124, 2, 2, 32, 3, {0x3FF00000, 0x000FFC00, 0x000003FF}, {}, Bytes(16, 0x96))},
        {"rgb555", Bmp(40, 3, 1, 16, 0, {}, {}, {0xFF, 0x7F, 0x00, 0x80, 0x21, 0x04, 0, 0})},
        {"top_down_24", Bmp(40, 3, -2, 24, 0, {}, {}, Bytes(24, 0x5A))},
    };
    for (const auto& seed : handMade) ok = SaveFile(dir + "/" + seed.name + ".bmp", seed.bytes) && ok;
    if (!ok) std::fprintf(stderr, "bmp_seeds: cannot write the seeds into %s\n", dir.c_str());
    return ok ? 0 : 1;
}
