// Writes a small GIF seed corpus into the folder given as argv[1]: pictures from our own
// writer, and copies of one of them reshaped into the forms other writers use (a graphic
// control extension, interlacing, a local colour map, a frame smaller than the screen).
#include <cstdio>
#include <string>

#include "seed_files.h"

namespace {

using escgp::fuzz::Bytes;
using escgp::fuzz::ReadFile;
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

    // Our files: 13-byte screen descriptor, a global map of 4 entries for "four.gif", then
    // the 10-byte image descriptor at 25.
    const Bytes base = ReadFile(folder + "/four.gif");
    constexpr size_t kMap = 13, kMapBytes = 12, kImage = kMap + kMapBytes;
    if (base.size() < kImage + 10 || base[kImage] != ',') return 1;

    Bytes control = base;  // transparent index 2 in a graphic control extension
    const Bytes extension = {'!', 0xF9, 4, 1, 0, 0, 2, 0};
    control.insert(control.begin() + kImage, extension.begin(), extension.end());
    ok = ok && SaveFile(folder + "/control.gif", control);

    Bytes interlaced = base;  // the same rows, declared interlaced
    interlaced[kImage + 9] |= 0x40;
    ok = ok && SaveFile(folder + "/interlaced.gif", interlaced);

    Bytes local = base;  // the map moved behind the image descriptor
    local[10] &= 0x7F;
    local.erase(local.begin() + kMap, local.begin() + kImage);
    local[kMap + 9] |= static_cast<uint8_t>(0x80 | (base[10] & 0x07));
    local.insert(local.begin() + kMap + 10, base.begin() + kMap, base.begin() + kImage);
    ok = ok && SaveFile(folder + "/local.gif", local);

    Bytes offset = base;  // a larger screen, the frame at (3, 2)
    offset[6] = 12;
    offset[8] = 9;
    offset[kImage + 1] = 3;
    offset[kImage + 3] = 2;
    ok = ok && SaveFile(folder + "/offset.gif", offset);
    return ok ? 0 : 1;
}
