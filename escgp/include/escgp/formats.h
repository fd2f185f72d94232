/* The picture formats the multimedia layer reads and writes, named by the four-character
   code of their IO procedure, and the file extensions that go with each. */
#ifndef ESCGP_FORMATS_H
#define ESCGP_FORMATS_H

#include <stdint.h>

#include "escgp/export.h"
#include "escgp/image.h"

#ifdef __cplusplus
extern "C" {
#endif

/* IO procedure codes (MMIOINFO.fccIOProc, EscGpWriteImageMmio's ioProc). JPEG, GIF, PNG and
   TIFF are present in the full library only; a core-only build has BMP, SGI, PNM and KVX. */
#define ESCGP_FORMAT_BMP ESCGP_FOURCC('O', 'S', '1', '3')  /* "OS13": bitmap files */
#define ESCGP_FORMAT_JPEG ESCGP_FOURCC('J', 'P', 'E', 'G') /* "JPEG" */
#define ESCGP_FORMAT_GIF ESCGP_FOURCC('G', 'I', 'F', 'C')  /* "GIFC" */
#define ESCGP_FORMAT_SGI ESCGP_FOURCC('R', 'G', 'B', ' ')  /* "RGB ": SGI image files */
#define ESCGP_FORMAT_KVX ESCGP_FOURCC('K', 'V', 'X', ' ')  /* "KVX ": KVX and KVZ containers */
#define ESCGP_FORMAT_PNG ESCGP_FOURCC('P', 'N', 'G', ' ')  /* "PNG " */
#define ESCGP_FORMAT_PNM ESCGP_FOURCC('P', 'N', 'M', ' ')  /* "PNM ": PBM, PGM and PPM files */
#define ESCGP_FORMAT_TIFF ESCGP_FOURCC('T', 'I', 'F', 'F') /* "TIFF" */

/* What a file extension is used for; a lookup names the uses it needs. */
#define ESCGP_EXTENSION_READ 0x1u      /* files of this name are pictures of the format */
#define ESCGP_EXTENSION_WRITE 0x2u     /* writing a file of this name picks the format */
#define ESCGP_EXTENSION_CONVERTER 0x4u /* one of the output names kvxconv accepts; that set,
                                          and with it kvxconv's exit codes, stays fixed */

/* The code of the format whose IO procedure lists extension (with or without its leading
   dot, in any case: ".jpg", "JPG") for every use in uses (ESCGP_EXTENSION_...; 0 for any
   use). 0 when extension is null or empty or no installed procedure lists it so. */
ESCGP_API FOURCC EscGpFormatForExtension(const char* extension, uint32_t uses);

#ifdef __cplusplus
}
#endif

#endif
