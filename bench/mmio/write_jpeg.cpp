// Reads a picture through the multimedia layer (any format a procedure reads, a BMP for the
// benchmark) and writes it as JPEG through EscGpWriteImageMmio: the whole job of a
// conversion to .JPG, as one process for bench/mmio/jpeg_speed.sh to time.
// usage: write_jpeg IN OUT [QUALITY]
#include <cstdio>
#include <cstdlib>

#include "escgp/image.h"
#include "escgp/image_input.h"
#include "escgp/mmio.h"
#include "escgp/output.h"

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: write_jpeg IN OUT [QUALITY]\n");
        return 2;
    }
    const uint32_t options[4] = {argc == 4 ? static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 0u,
                                 0, 0, 0};
    MMIMAGEHEADER header{};
    void* pixels = EscGpLoadImageFile(argv[1], &header);
    if (!pixels) {
        std::fprintf(stderr, "cannot read %s: %s\n", argv[1], EscGpMmioLastError());
        return 1;
    }
    const uint32_t result =
        EscGpWriteImageMmioOptions(pixels, &header, argv[2], ESCGP_FOURCC('J', 'P', 'E', 'G'), options);
    ReleaseBuffer(pixels);
    if (result != 0) {
        std::fprintf(stderr, "cannot write %s: %s\n", argv[2], EscGpMmioLastError());
        return 1;
    }
    return 0;
}
