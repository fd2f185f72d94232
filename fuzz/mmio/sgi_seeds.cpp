// Writes a small SGI seed corpus into the folder given as argv[1]: RLE files from our own
// writer (palettised and 24-bit input) and verbatim files in the other forms the reader
// takes (one, two and four channels, two bytes per channel, one scanline).
#include <cstdio>
#include <string>

#include "fixtures/sgi_builder.h"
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
    escgp::fixtures::SgiBuilder sgi;
    sgi.bpc = bpc;
    sgi.dimension = dimension;
    sgi.xsize = xsize;
    sgi.ysize = ysize;
    sgi.zsize = zsize;
    sgi.maximum = bpc == 1 ? 255 : 65535;
    Bytes samples(size_t{xsize} * ysize * zsize * bpc);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint8_t>(i * 13 + 5);
    sgi.scanlines = {samples};
    return escgp::fuzz::SaveFile(path, sgi.Build());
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
