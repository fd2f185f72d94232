// Writes the TIFF fuzz target's seed corpus into the folder given as argv[1]: palette and
// RGB pictures made by the "TIFF" procedure itself in each of its compressions, and grey
// files of 8 and 16 bits rewritten from one of them by hand (the photometric, depth and
// colormap tags changed in place), so that the grey paths have seeds too.
#include <cstdio>
#include <string>

#include "escgp/mmio.h"
#include "seed_files.h"

namespace {

bool WriteOurs(const std::string& path, uint16_t width, uint16_t height, uint16_t bits, uint32_t compression) {
    const uint32_t options[4] = {compression, 0, 0, 0};
    return escgp::fuzz::WritePicture(
        path, width, height, bits, ESCGP_FOURCC('T', 'I', 'F', 'F'),
        [](MMIMAGEHEADER& header, uint8_t* pixels) {
            for (uint32_t i = 0; i < 256; ++i)
                header.bmiColors[i] = RGB2{static_cast<uint8_t>(i * 3), static_cast<uint8_t>(i), static_cast<uint8_t>(~i), 0};
            // Flat stretches and noise, so that the coders have runs and literals.
            for (uint32_t i = 0; i < header.bmiHeader.cbImage; ++i)
                pixels[i] = (i / 5) % 3 == 0 ? 9 : static_cast<uint8_t>(i * 37 + i / 7);
        },
        options);
}

// The uncompressed palette file with its photometric interpretation turned to
// min-is-black (1): a grey file of 8 bits whose colormap is left for the reader to ignore.
bool WriteGrey(const std::string& from, const std::string& path) {
    escgp::fuzz::Bytes file = escgp::fuzz::LoadFile(from);
    if (file.size() < 16 || file[0] != 'I') return false;
    const uint32_t ifd = file[4] | file[5] << 8 | file[6] << 16 | uint32_t{file[7]} << 24;
    if (ifd + 2 > file.size()) return false;
    const uint32_t entries = file[ifd] | file[ifd + 1] << 8;
    for (uint32_t e = 0; e < entries && ifd + 2 + 12 * (e + 1) <= file.size(); ++e) {
        uint8_t* entry = file.data() + ifd + 2 + 12 * e;
        if ((entry[0] | entry[1] << 8) == 262) entry[8] = 1;  // PhotometricInterpretation
    }
    return escgp::fuzz::SaveFile(path, file);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tiff_seeds FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    const bool ok = WriteOurs(folder + "/palette_none.tif", 9, 5, 8, ESCGP_MMIO_TIFF_NONE) &&
                    WriteOurs(folder + "/palette_lzw.tif", 33, 4, 8, ESCGP_MMIO_TIFF_LZW) &&
                    WriteOurs(folder + "/palette_deflate.tif", 12, 6, 8, ESCGP_MMIO_TIFF_DEFLATE) &&
                    WriteOurs(folder + "/rgb_none.tif", 5, 3, 24, ESCGP_MMIO_TIFF_NONE) &&
                    WriteOurs(folder + "/rgb_lzw.tif", 17, 4, 24, ESCGP_MMIO_TIFF_LZW) &&
                    WriteOurs(folder + "/rgb_deflate.tif", 6, 7, 24, ESCGP_MMIO_TIFF_DEFLATE) &&
                    WriteGrey(folder + "/palette_none.tif", folder + "/grey.tif");
    return ok ? 0 : 1;
}
