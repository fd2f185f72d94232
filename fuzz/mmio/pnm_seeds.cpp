// Writes the PNM fuzz target's seed corpus into the folder given as argv[1]: files of every
// form (plain and raw bitmaps, greymaps and pixmaps, one- and two-byte samples, a comment)
// from the fixture builder, and the forms our writer chooses.
#include <cstdio>
#include <string>

#include "fixtures/pnm_builder.h"
#include "seed_files.h"

namespace {

bool WriteBuilt(const std::string& path, int kind, bool plain, uint32_t maxval) {
    escgp::fixtures::PnmBuilder b;
    b.kind = kind;
    b.plain = plain;
    b.width = 6;
    b.height = 3;
    // A bitmap has no largest value of its own, so the argument is ignored and the samples stay 0
    // or 1.
    b.maxval = kind == 1 ? 1 : maxval;
    b.comment = "seed";
    // 6 * 3 pixels, with three samples each in a pixmap: 18 or 54.
    const uint32_t count = 18u * (kind == 3 ? 3 : 1);
    // The product wraps modulo 2^32 before the shift, and the remainder keeps samples within 0 to
    // maxval. With maxval 15, i = 1 gives 5184444 % 16 = 12.
    for (uint32_t i = 0; i < count; ++i) b.samples.push_back((i * 2654435761u >> 9) % (b.maxval + 1));
    return escgp::fuzz::SaveFile(path, b.Build());
}

bool WriteOurs(const std::string& path, uint16_t bits) {
    return escgp::fuzz::WritePicture(path, 9, 4, bits, ESCGP_FOURCC('P', 'N', 'M', ' '),
                                     [](MMIMAGEHEADER& header, uint8_t* pixels) {
                                         // The first and third values add up to 255, an odd
                                         // number, so they always differ and no entry is a pure
                                         // grey.
                                         for (uint32_t i = 0; i < 256; ++i)
                                             header.bmiColors[i] = RGB2{static_cast<uint8_t>(i), static_cast<uint8_t>(i * 5),
                                                                        static_cast<uint8_t>(255 - i), 0};
                                         // The bytes wrap at 256 (i = 7 gives 259, stored as 3);
                                         // at 8 bits they are palette indices, at 24 bits colour
                                         // samples.
                                         for (uint32_t i = 0; i < header.bmiHeader.cbImage; ++i)
                                             pixels[i] = static_cast<uint8_t>(i * 37);
                                     });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: pnm_seeds FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    // Largest values above 255 give two-byte samples in the raw files. The first failed write
    // stops the chain and leaves the later seeds unwritten.
    const bool ok = WriteBuilt(folder + "/p1.pbm", 1, true, 1) && WriteBuilt(folder + "/p4.pbm", 1, false, 1) &&
                    WriteBuilt(folder + "/p2.pgm", 2, true, 300) && WriteBuilt(folder + "/p5.pgm", 2, false, 255) &&
                    WriteBuilt(folder + "/p5_16.pgm", 2, false, 65535) && WriteBuilt(folder + "/p3.ppm", 3, true, 15) &&
                    WriteBuilt(folder + "/p6.ppm", 3, false, 255) && WriteBuilt(folder + "/p6_16.ppm", 3, false, 4095) &&
                    WriteOurs(folder + "/ours.pbm", 8) && WriteOurs(folder + "/ours.pgm", 24) &&
                    WriteOurs(folder + "/ours.ppm", 8);
    return ok ? 0 : 1;
}
