// Writes the JPEG fuzz target's seed corpus into the folder named by argv[1]: small pictures
// of every depth the writer takes, at a few qualities, made by the "JPEG" procedure itself.
#include <cstdio>
#include <string>

#include "seed_files.h"

namespace {

struct Seed {
    const char* name;
    uint16_t width, height, bits;
    uint32_t quality;
};
constexpr Seed kSeeds[] = {
    {"pal8_q90.jpg", 16, 16, 8, 0},  {"pal8_tiny.jpg", 1, 1, 8, 0},   {"bgr24_q50.jpg", 23, 7, 24, 50},
    {"pal4_q75.jpg", 9, 9, 4, 75},   {"pal1_q100.jpg", 17, 3, 1, 100}, {"bgr24_q5.jpg", 40, 9, 24, 5},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: jpeg_seeds FOLDER\n");
        return 2;
    }
    for (const Seed& s : kSeeds) {
        const uint32_t options[4] = {s.quality, 0, 0, 0};
        const std::string path = std::string{argv[1]} + "/" + s.name;
        const bool written = escgp::fuzz::WritePicture(
            path, s.width, s.height, s.bits, ESCGP_FOURCC('J', 'P', 'E', 'G'),
            [](MMIMAGEHEADER& header, uint8_t* pixels) {
                for (int i = 0; i < 256; ++i)
                    header.bmiColors[i] = RGB2{static_cast<uint8_t>(i * 7), static_cast<uint8_t>(255 - i),
                                               static_cast<uint8_t>(i * 31), 0};
                for (uint32_t i = 0; i < header.bmiHeader.cbImage; ++i)
                    pixels[i] = static_cast<uint8_t>(i * 37 / 5 + i / 11);
            },
            options);
        if (!written) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
