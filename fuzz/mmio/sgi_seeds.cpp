// Writes a small SGI seed corpus into the folder given as argv[1]: RLE files from our own
// writer (palettised and 24-bit input) and verbatim files in the other forms the reader
// takes (one, two and four channels, two bytes per channel, one scanline).
#include <cstdio>
#include <string>

#include "internal/byte_view.h"
#include "seed_files.h"

namespace {

using escgp::fuzz::Bytes;

bool WriteSgi(const std::string& path, uint16_t width, uint16_t height, uint16_t bits) {
    return escgp::fuzz::WritePicture(
        path, width, height, bits, ESCGP_FOURCC('R', 'G', 'B', ' '),
        [](MMIMAGEHEADER& header, uint8_t* pixels) {
            for (uint32_t i = 0; i < 256; ++i)
                header.bmiColors[i] = RGB2{static_cast<uint8_t>(i), static_cast<uint8_t>(i * 3),
                                           static_cast<uint8_t>(255 - i), 0};
            // Flat stretches and noise, so that the file holds run and literal packets.
            for (uint32_t i = 0; i < header.bmiHeader.cbImage; ++i)
                pixels[i] = (i / 6) % 3 == 0 ? 9 : static_cast<uint8_t>(i * 37 + i / 7);
        });
}

// A verbatim file: header, then xsize * bpc bytes for every scanline of every channel.
bool WriteVerbatim(const std::string& path, uint8_t bpc, uint16_t dimension, uint16_t xsize,
                   uint16_t ysize, uint16_t zsize) {
    Bytes file(512, 0);
    escgp::PutBe16(&file[0], 474);
    file[3] = bpc;
    escgp::PutBe16(&file[4], dimension);
    escgp::PutBe16(&file[6], xsize);
    escgp::PutBe16(&file[8], ysize);
    escgp::PutBe16(&file[10], zsize);
    escgp::PutBe32(&file[16], bpc == 1 ? 255 : 65535);
    const size_t samples = size_t{xsize} * ysize * zsize * bpc;
    for (size_t i = 0; i < samples; ++i) file.push_back(static_cast<uint8_t>(i * 13 + 5));
    return escgp::fuzz::SaveFile(path, file);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: sgi_seeds FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    const bool ok = WriteSgi(folder + "/palette.rgb", 9, 5, 8) &&
                    WriteSgi(folder + "/wide.rgb", 140, 3, 8) &&
                    WriteSgi(folder + "/colour.rgb", 6, 4, 24) &&
                    WriteVerbatim(folder + "/grey.sgi", 1, 2, 7, 3, 1) &&
                    WriteVerbatim(folder + "/greyalpha.sgi", 1, 3, 5, 2, 2) &&
                    WriteVerbatim(folder + "/rgba16.sgi", 2, 3, 4, 3, 4) &&
                    WriteVerbatim(folder + "/line.sgi", 1, 1, 11, 1, 1);
    return ok ? 0 : 1;
}
