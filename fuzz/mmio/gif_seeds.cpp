// Writes a small GIF seed corpus into the folder given as argv[1]: pictures from our own
// writer, and copies of one of them reshaped into the forms other writers use (a graphic
// control extension, interlacing, a local colour map, a frame smaller than the screen).
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "escgp/output.h"
#include "internal/owned.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool WritePicture(const std::string& path, uint16_t width, uint16_t height, uint16_t bits,
                  uint8_t highest) {
    MMIMAGEHEADER header{};
    const escgp::OwnedBuffer pixels =
        escgp::AdoptBuffer(EscGpAllocateImage(&header, width, height, bits));
    if (!pixels) return false;
    for (uint32_t i = 0; i < 256; ++i)
        header.bmiColors[i] = RGB2{static_cast<uint8_t>(i), static_cast<uint8_t>(i * 3),
                                   static_cast<uint8_t>(255 - i), 0};
    for (uint32_t i = 0; i < header.bmiHeader.cbImage; ++i)
        pixels.get()[i] = static_cast<uint8_t>((i * 7 + i / 5) % (uint32_t{highest} + 1));
    return EscGpWriteImageMmio(pixels.get(), &header, path.c_str(),
                               ESCGP_FOURCC('G', 'I', 'F', 'C')) == 0;
}

Bytes Read(const std::string& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

bool Write(const std::string& path, const Bytes& bytes) {
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: gif_seeds FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    bool ok = WritePicture(folder + "/tiny.gif", 1, 1, 8, 0) &&
              WritePicture(folder + "/four.gif", 7, 5, 8, 3) &&
              WritePicture(folder + "/full.gif", 23, 9, 8, 255) &&
              WritePicture(folder + "/nibbles.gif", 9, 4, 4, 15) &&
              WritePicture(folder + "/resets.gif", 120, 60, 8, 200);

    // Our files: 13-byte screen descriptor, a global map of 4 entries for "four.gif", then
    // the 10-byte image descriptor at 25.
    const Bytes base = Read(folder + "/four.gif");
    constexpr size_t kMap = 13, kMapBytes = 12, kImage = kMap + kMapBytes;
    if (base.size() < kImage + 10 || base[kImage] != ',') return 1;

    Bytes control = base;  // transparent index 2 in a graphic control extension
    const Bytes extension = {'!', 0xF9, 4, 1, 0, 0, 2, 0};
    control.insert(control.begin() + kImage, extension.begin(), extension.end());
    ok = ok && Write(folder + "/control.gif", control);

    Bytes interlaced = base;  // the same rows, declared interlaced
    interlaced[kImage + 9] |= 0x40;
    ok = ok && Write(folder + "/interlaced.gif", interlaced);

    Bytes local = base;  // the map moved behind the image descriptor
    local[10] &= 0x7F;
    local.erase(local.begin() + kMap, local.begin() + kImage);
    local[kMap + 9] |= static_cast<uint8_t>(0x80 | (base[10] & 0x07));
    local.insert(local.begin() + kMap + 10, base.begin() + kMap, base.begin() + kImage);
    ok = ok && Write(folder + "/local.gif", local);

    Bytes offset = base;  // a larger screen, the frame at (3, 2)
    offset[6] = 12;
    offset[8] = 9;
    offset[kImage + 1] = 3;
    offset[kImage + 3] = 2;
    ok = ok && Write(folder + "/offset.gif", offset);
    return ok ? 0 : 1;
}
