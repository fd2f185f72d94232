// Writes a small GIF seed corpus into the folder given as argv[1]: pictures from our own
// writer, and copies of one of them reshaped into the forms other writers use (a graphic
// control extension, interlacing, a local colour map, a frame smaller than the screen).
#include <cstdio>
#include <string>

#include "fixtures/gif_edit.h"
#include "seed_files.h"

namespace {

using escgp::fuzz::Bytes;
using escgp::fuzz::LoadFile;
using escgp::fuzz::SaveFile;

bool WriteGif(const std::string& path, uint16_t width, uint16_t height, uint16_t bits,
              uint8_t highest) {
    return escgp::fuzz::WritePicture(
        path, width, height, bits, ESCGP_FOURCC('G', 'I', 'F', 'C'),
        [&](MMIMAGEHEADER& header, uint8_t* pixels) {
            for (uint32_t i = 0; i < 256; ++i)
                header.bmiColors[i] = RGB2{static_cast<uint8_t>(i), static_cast<uint8_t>(i * 3),
                                           static_cast<uint8_t>(255 - i), 0};
            for (uint32_t i = 0; i < header.bmiHeader.cbImage; ++i)
                pixels[i] = static_cast<uint8_t>((i * 7 + i / 5) % (uint32_t{highest} + 1));
        });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: gif_seeds FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    bool ok = WriteGif(folder + "/tiny.gif", 1, 1, 8, 0) &&
              WriteGif(folder + "/four.gif", 7, 5, 8, 3) &&
              WriteGif(folder + "/full.gif", 23, 9, 8, 255) &&
              WriteGif(folder + "/nibbles.gif", 9, 4, 4, 15) &&
              WriteGif(folder + "/resets.gif", 120, 60, 8, 200);

    namespace fx = escgp::fixtures;
    const Bytes base = LoadFile(folder + "/four.gif");
    if (!fx::IsPlainGif(base)) return 1;
    ok = ok && SaveFile(folder + "/control.gif", fx::GifWithTransparentIndex(base, 2));
    ok = ok && SaveFile(folder + "/interlaced.gif", fx::GifMarkedInterlaced(base));
    ok = ok && SaveFile(folder + "/local.gif", fx::GifWithLocalMap(base));
    ok = ok && SaveFile(folder + "/offset.gif", fx::GifOnScreen(base, 12, 9, 3, 2));  // a larger screen
    return ok ? 0 : 1;
}
