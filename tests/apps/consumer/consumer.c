/* A program built against the installed EscGp library: it decodes a 2 x 1 KVX picture held
   in memory and writes it as a BMP file through the multimedia layer, finding the format by
   the file's extension. Prints "ok" and exits 0 when both steps give what they should. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <escgp/decode.h>
#include <escgp/formats.h>
#include <escgp/image.h>
#include <escgp/output.h>

static const unsigned char kKvx[] = {
    'R', 'I', 'F', 'F', 43, 0, 0, 0,               /* RIFF size: the file less 8 bytes */
    'K', 'V', 'X', ' ', 'f', 'm', 't', ' ', 0, 0, 0, 0, /* form, empty format chunk */
    'b', 'm', 'p', ' ', 27, 0, 0, 0,               /* the picture's chunk */
    2, 0, 1, 0,                                    /* 2 x 1 pixels */
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0x30, 0x31, 0x0F,                              /* literals 32 and 33, end code */
};

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: consumer OUT.BMP\n");
        return 2;
    }
    /* The decoder may read 2000 zero bytes behind the file, as LoadSourceFile leaves them. */
    unsigned char* source = calloc(sizeof kKvx + ESCGP_LOAD_ZERO_TAIL, 1);
    if (!source) return 1;
    memcpy(source, kKvx, sizeof kKvx);
    MMIMAGEHEADER header;
    memset(&header, 0, sizeof header);
    unsigned char* pixels = EscGpDecodeKvxImage(source, sizeof kKvx, &header);
    free(source);
    if (!pixels || header.bmiHeader.cx != 2 || header.bmiHeader.cy != 1 || pixels[0] != 32 ||
        pixels[1] != 33 || header.bmiColors[33].bRed != 33) {
        fprintf(stderr, "decoding gave the wrong picture\n");
        return 1;
    }
    /* The format a ".bmp" file is written in, as the library's IO procedures list it. */
    const FOURCC bmp = EscGpFormatForExtension(".bmp", ESCGP_EXTENSION_WRITE);
    if (bmp != ESCGP_FORMAT_BMP) {
        ReleaseBuffer(pixels);
        fprintf(stderr, "no format for .bmp\n");
        return 1;
    }
    const uint32_t written = EscGpWriteImageMmio(pixels, &header, argv[1], bmp);
    ReleaseBuffer(pixels);
    if (written != 0) {
        fprintf(stderr, "writing %s failed\n", argv[1]);
        return 1;
    }
    printf("ok\n");
    return 0;
}
