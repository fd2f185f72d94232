// Reads a picture through the multimedia layer and writes it with the IO procedure of the
// given code: one whole conversion, for timing against other programs doing the same job.
//   write_format INPUT OUTPUT CODE        (CODE: four characters, "GIFC", "RGB ", ...)
#include <cstdio>
#include <cstring>
#include <vector>

#include "escgp/mmio.h"
#include "escgp/output.h"
#include "internal/owned.h"

// Identifies the input, opens it with the procedure that was found, and fetches the header first
// because it sizes the buffer the pixels are read into. The input handle is closed before the
// output is written, so only the header and the pixel buffer link the two halves. Bad usage
// returns 2, any later failure 1.
int main(int argc, char** argv) {
    // Four characters exactly, since all four are indexed below; a shorter code needs its padding,
    // as in "RGB " with the space.
    if (argc != 4 || std::strlen(argv[3]) != 4) {
        std::fprintf(stderr, "usage: write_format INPUT OUTPUT CODE\n");
        return 2;
    }
    const char* input = argv[1];
    const char* output = argv[2];
    const char* code = argv[3];

    MMFORMATINFO format{};
    // A match on the plain DOS file procedure names no picture format, so it counts as
    // unidentified.
    if (EscGpMmioIdentifyFile(input, nullptr, &format, nullptr, 0, 0) != 0 ||
        format.fccIOProc == ESCGP_FOURCC_DOS) {
        std::fprintf(stderr, "cannot identify %s\n", input);
        return 1;
    }
    MMIOINFO info{};
    info.fccIOProc = format.fccIOProc;
    info.ulTranslate = ESCGP_MMIO_TRANSLATEDATA | ESCGP_MMIO_TRANSLATEHEADER;
    HMMIO handle = EscGpMmioOpen(input, &info, ESCGP_MMIO_OPEN_READ);
    if (!handle) {
        std::fprintf(stderr, "cannot open %s: %s\n", input, EscGpMmioLastError());
        return 1;
    }
    MMIMAGEHEADER header{};
    int32_t length = 0;
    if (EscGpMmioGetHeader(handle, &header, sizeof header, &length, 0, 0) != 0) {
        std::fprintf(stderr, "cannot read %s: %s\n", input, EscGpMmioLastError());
        EscGpMmioClose(handle, 0);
        return 1;
    }
    // The owner frees the pixels on every return below.
    const escgp::OwnedBuffer pixels = escgp::AdoptBuffer(EscGpAllocateImage(
        &header, static_cast<uint16_t>(header.bmiHeader.cx),
        static_cast<uint16_t>(header.bmiHeader.cy), header.bmiHeader.cBitCount));
    if (!pixels) {
        EscGpMmioClose(handle, 0);
        return 1;
    }
    const int64_t size = static_cast<int64_t>(header.bmiHeader.cbImage);
    // A short read counts as failure, so a partly filled buffer is never written out.
    const bool read = EscGpMmioRead(handle, pixels.get(), size) == size;
    EscGpMmioClose(handle, 0);
    if (!read) {
        std::fprintf(stderr, "cannot read the pixels of %s: %s\n", input, EscGpMmioLastError());
        return 1;
    }
    const FOURCC fourcc = ESCGP_FOURCC(code[0], code[1], code[2], code[3]);
    if (EscGpWriteImageMmio(pixels.get(), &header, output, fourcc) != 0) {
        std::fprintf(stderr, "cannot write %s: %s\n", output, EscGpMmioLastError());
        return 1;
    }
    return 0;
}
