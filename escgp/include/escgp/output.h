/* Writing a picture through the multimedia I/O layer. */
#ifndef ESCGP_OUTPUT_H
#define ESCGP_OUTPUT_H

#include <stdint.h>

#include "escgp/export.h"
#include "escgp/image.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the picture (header and its pixel buffer) to path with the IO procedure whose
   code is ioProc. 0 when the file was written completely; 1 when it could not be opened,
   the procedure refused the header, or writing or completing the file failed. On 1 no
   file is left at path and an existing file there is unchanged. The header and buffer are
   only read. */
ESCGP_API uint32_t EscGpWriteImageMmio(const void* pixels, const MMIMAGEHEADER* header,
                                       const char* path, FOURCC ioProc);

/* The same, with procedure options (MMIOINFO.aulInfo; null for the defaults). */
ESCGP_API uint32_t EscGpWriteImageMmioOptions(const void* pixels, const MMIMAGEHEADER* header,
                                              const char* path, FOURCC ioProc,
                                              const uint32_t options[4]);

#ifdef __cplusplus
}
#endif

#endif
