/* The image model every part of the library passes around: the 1116-byte image header,
   its pixel buffer, and the loader that brings whole files into memory. */
#ifndef ESCGP_IMAGE_H
#define ESCGP_IMAGE_H

#include <stddef.h>
#include <stdint.h>

#include "escgp/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A four-character code, first character in the lowest byte: "OS13" is 0x3331534F. */
typedef uint32_t FOURCC;
#define ESCGP_FOURCC(a, b, c, d)                                                      \
    ((FOURCC)(uint8_t)(a) | ((FOURCC)(uint8_t)(b) << 8) | ((FOURCC)(uint8_t)(c) << 16) | \
     ((FOURCC)(uint8_t)(d) << 24))

/* One palette entry. */
typedef struct RGB2 {
    uint8_t bBlue;
    uint8_t bGreen;
    uint8_t bRed;
    uint8_t fcOptions;
} RGB2;

/* The 64-byte bitmap information header (version 2 layout). */
typedef struct BITMAPINFOHEADER2 {
    uint32_t cbFix;
    uint32_t cx;
    uint32_t cy;
    uint16_t cPlanes;
    uint16_t cBitCount;
    uint32_t ulCompression;
    uint32_t cbImage;
    uint32_t cxResolution;
    uint32_t cyResolution;
    uint32_t cclrUsed;
    uint32_t cclrImportant;
    uint16_t usUnits;
    uint16_t usReserved;
    uint16_t usRecording;
    uint16_t usRendering;
    uint32_t cSize1;
    uint32_t cSize2;
    uint32_t ulColorEncoding;
    uint32_t ulIdentifier;
} BITMAPINFOHEADER2;

/* The image header: exchanged byte for byte with the multimedia layer, so its layout is
   fixed (1116 bytes, little-endian, no gaps). Whoever creates one zero-fills it. */
typedef struct MMIMAGEHEADER {
    uint32_t ulHeaderLength;   /* 1116 */
    uint32_t ulContentType;    /* 4: photographic image */
    uint32_t ulMediaType;      /* 1: image */
    uint8_t abPrefix[16];      /* owned by the multimedia layer; never read here */
    BITMAPINFOHEADER2 bmiHeader;
    RGB2 bmiColors[256];
} MMIMAGEHEADER;

#define ESCGP_IMAGE_HEADER_LENGTH 1116u
/* Zero bytes kept behind the content of every loaded file. */
#define ESCGP_LOAD_ZERO_TAIL 2000u
/* Zero bytes kept behind the pixel data of every image buffer. */
#define ESCGP_IMAGE_SPARE_BYTES 64u

/* Fills header's size fields (cx, cy, cPlanes 1, cBitCount, cbImage and the fixed fields)
   for a width x height picture of bitCount bits per pixel and returns a zero-filled pixel
   buffer of cbImage + 64 bytes, owned by the caller and given back with ReleaseBuffer.
   The prefix and the palette are left as they are. Null when the size does not fit in
   32 bits or the memory cannot be had; the header then holds cx, cy, cPlanes and
   cBitCount and nothing else has changed. */
ESCGP_API void* EscGpAllocateImage(MMIMAGEHEADER* header, uint16_t width, uint16_t height,
                                   uint16_t bitCount);

/* The padding bytes (0 to 3) that end every row of the picture the header describes:
   rows are padded so that cx times the bytes per pixel (at least 1) is a multiple of 4. */
ESCGP_API uint32_t EscGpRowPadding(const MMIMAGEHEADER* header);

/* Bytes from one row to the next in a buffer from EscGpAllocateImage:
   cx * cBitCount / 8 + EscGpRowPadding (64-bit, cannot wrap). */
ESCGP_API uint64_t EscGpRowStride(const MMIMAGEHEADER* header);

/* Bytes of pixel data, padding included, of the picture the header describes, as
   EscGpAllocateImage computes cbImage; 64-bit, so it cannot wrap for any header. */
ESCGP_API uint64_t EscGpImageDataSize(const MMIMAGEHEADER* header);

/* Reads the whole file into a fresh allocation followed by 2000 zero bytes and stores the
   number of bytes read in *cbRead. The caller owns the result and gives it back with
   ReleaseBuffer. Null (and *cbRead untouched) when the file does not exist, is not a
   regular file, cannot be opened or sized, or size + 2000 does not fit in 32 bits. A short
   read still yields the buffer, with *cbRead telling how much arrived. */
ESCGP_API void* LoadSourceFile(const char* fileName, uint32_t* cbRead);

/* LoadSourceFile without the copy: maps the whole file read-only, followed by at least 2000
   zero bytes, and stores its size in *cbRead. The mapping is given back with
   EscGpUnmapSourceFile(result, *cbRead), never with ReleaseBuffer. Null (and *cbRead
   untouched) where LoadSourceFile would give null, and when the file cannot be mapped.
   Should another process shorten the file meanwhile, the bytes that went read as 0, as a
   short read leaves them, instead of ending the process (a bus-error handler is installed
   for that on the first call; other bus errors go to the handler that was there before). */
ESCGP_API const void* EscGpMapSourceFile(const char* fileName, uint32_t* cbRead);

/* Gives back a mapping from EscGpMapSourceFile; cbRead is the size it reported. Null is
   allowed. */
ESCGP_API void EscGpUnmapSourceFile(const void* mapping, uint32_t cbRead);

/* Gives back an allocation from LoadSourceFile or EscGpAllocateImage (null is allowed).
   Returns 0. */
ESCGP_API uint32_t ReleaseBuffer(void* buffer);

#ifdef __cplusplus
}
#endif

#endif
