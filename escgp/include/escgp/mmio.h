/* The multimedia I/O layer: image files are opened by path and the four-character code of
   an IO procedure, which translates between its file format and the library's image form
   (an MMIMAGEHEADER and bottom-up rows padded as EscGpAllocateImage lays them out).

   Writing: open with ESCGP_MMIO_OPEN_WRITE, set the header, write the pixel data, close.
   The file appears at its path only when the close reports success; until then an
   existing file of that name is untouched, and a failed or abandoned write leaves nothing.
   Reading: identify the file, open it with ESCGP_MMIO_OPEN_READ and the identified code,
   query and get the header, read the pixel data, close.

   Handles are used by one thread at a time; different handles may be used on different
   threads at once. */
#ifndef ESCGP_MMIO_H
#define ESCGP_MMIO_H

#include <stdint.h>

#include "escgp/export.h"
#include "escgp/image.h"
#include "escgp/read_report.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Open information, 80 bytes. Zero-fill it, then set fccIOProc and ulTranslate. */
typedef struct MMIOINFO {
    uint32_t ulFlags;          /* 0: not used */
    FOURCC fccIOProc;          /* 4: the IO procedure to use */
    uint32_t ulErrorRet;       /* 8: set by the layer when an open fails (ESCGP_MMIO_ERR_...) */
    uint32_t aulInfo[4];       /* 12: procedure options, 0 meaning the default; see below */
    uint32_t aulReserved[9];   /* 28: zero */
    uint32_t ulTranslate;      /* 64: ESCGP_MMIO_TRANSLATEDATA | ESCGP_MMIO_TRANSLATEHEADER */
    uint32_t aulReserved2[3];  /* 68: zero */
} MMIOINFO;

/* What identification found out about a file, 64 bytes. */
typedef struct MMFORMATINFO {
    uint32_t ulStructLen;         /* 0: 64 */
    FOURCC fccIOProc;             /* 4: the procedure that recognised the file, or "DOS " */
    uint32_t ulIOProcType;        /* 8: 1 for a file-format procedure */
    uint32_t ulMediaType;         /* 12: ESCGP_MMIO_MEDIATYPE_IMAGE for pictures */
    uint32_t ulFlags;             /* 16: ESCGP_MMIO_CANREADTRANSLATED, ... */
    char szDefaultFormatExt[12];  /* 20: the format's usual extension, without the dot */
    char szFormatName[32];        /* 32: a short name of the format, such as "BMP" */
} MMFORMATINFO;

typedef struct EscGpMmio* HMMIO;

#define ESCGP_MMIO_OPEN_WRITE 0x00040089u /* create or replace the file and write it */
#define ESCGP_MMIO_OPEN_READ 0x00000004u  /* read an existing file */
#define ESCGP_MMIO_WRITE_ACCESS 0x00000001u /* the bit of the open flags that means writing */

#define ESCGP_MMIO_TRANSLATEDATA 0x1u
#define ESCGP_MMIO_TRANSLATEHEADER 0x2u

#define ESCGP_MMIO_MEDIATYPE_IMAGE 1u
#define ESCGP_MMIO_CANREADTRANSLATED 0x1u
#define ESCGP_MMIO_CANWRITETRANSLATED 0x2u

/* The storage code of a file that no IO procedure recognised: "DOS ". */
#define ESCGP_FOURCC_DOS 0x20534F44u

/* Reasons left in MMIOINFO.ulErrorRet by a failed open. */
#define ESCGP_MMIO_ERR_NONE 0u
#define ESCGP_MMIO_ERR_NO_PROCEDURE 1u /* no IO procedure with that code is installed */
#define ESCGP_MMIO_ERR_CANNOT_OPEN 2u  /* the file cannot be opened or created */
#define ESCGP_MMIO_ERR_UNSUPPORTED 3u  /* the procedure cannot read or write this way */

/* aulInfo options. JPEG: aulInfo[0] is the quality 1 to 100 (0: 90).
   KVX: aulInfo[0] bit 0 asks for the optimal parse instead of the fast one.
   TIFF: aulInfo[0] is the compression, ESCGP_MMIO_TIFF_... (0: Deflate).
   Reading, every procedure: aulInfo[1] is the largest picture, in pixels, that the open
   accepts (0: no limit beyond what the image form can hold); a larger one fails the
   header step before any pixel memory is taken.
   aulInfo[2] is a memory budget in MiB (0: none): the header step fails, before any pixel
   memory is taken, when the file, the pixel data and the decoder's own working memory
   would together need more; a decoder whose working memory grows with what the file says
   is held to what is left. A first EscGpMmioRead that asks for the whole pixel data
   decodes it straight into the caller's buffer; reading in pieces keeps a second copy in
   the handle, which the budget must also hold.
   aulInfo[3] asks for a reduced picture (0: the full size): a procedure that can decode at
   a fraction of the size (JPEG: 1/2, 1/4, 1/8) delivers the smallest such picture whose
   longer side is still at least aulInfo[3] pixels, and the header describes that picture.
   Procedures that cannot reduce deliver the full size.
   Reading, every procedure: aulInfo[0] holds ESCGP_MMIO_READ_... flags. */
#define ESCGP_MMIO_KVX_OPTIMAL 0x1u
#define ESCGP_MMIO_TIFF_NONE 1u    /* uncompressed strips */
#define ESCGP_MMIO_TIFF_LZW 2u     /* LZW */
#define ESCGP_MMIO_TIFF_DEFLATE 3u /* Deflate (zlib), the default */
/* A picture whose data ends early or is damaged fails the pixel data step (EscGpMmioRead
   gives 0) as soon as the procedure finds out, before pixel memory is taken where the
   headers and the file's length already tell, instead of being delivered with the missing
   part filled in. EscGpMmioQueryReadReport then says ESCGP_READ_INCOMPLETE and why. */
#define ESCGP_MMIO_READ_REFUSE_INCOMPLETE 0x1u

/* Opens path for reading or writing with the IO procedure info->fccIOProc. Returns a handle,
   or null (info->ulErrorRet then says why). */
ESCGP_API HMMIO EscGpMmioOpen(const char* path, MMIOINFO* info, uint32_t openFlags);

/* Sends a message to the handle's IO procedure. The procedures here answer every message
   with 0 and store 0 through a non-null reply pointer passed as param1 of 0x0E28. */
ESCGP_API int32_t EscGpMmioSendMessage(HMMIO handle, uint16_t message, intptr_t param1,
                                       intptr_t param2);

/* Writing: hands over the image header (length must be 1116). 0 when the procedure accepts
   it; non-zero when it cannot write such a picture (nothing will be written then).
   *bytesWritten receives the length taken (0 when refused). */
ESCGP_API uint32_t EscGpMmioSetHeader(HMMIO handle, const MMIMAGEHEADER* header, int32_t length,
                                      int32_t* bytesWritten, uint32_t reserved, uint32_t flags);

/* Writing: the next count bytes of pixel data, rows bottom-up and padded as the header
   says. Returns count, or -1 when the bytes could not be taken. */
ESCGP_API int64_t EscGpMmioWrite(HMMIO handle, const void* data, int64_t count);

/* Reading: the identification result for path. Returns 0 with info filled (fccIOProc is
   "DOS " when no procedure recognised the file), or -1 when the file cannot be read.
   mmioinfo may be null; storageSystem, when not null, receives "DOS ". */
ESCGP_API int32_t EscGpMmioIdentifyFile(const char* path, MMIOINFO* mmioinfo, MMFORMATINFO* info,
                                        FOURCC* storageSystem, uint32_t reserved, uint32_t flags);

/* Reading: the length of the header the procedure gives (1116), in *length. Returns 0, or
   non-zero when the file holds no picture this procedure can read (*length is then 0). */
ESCGP_API uint32_t EscGpMmioQueryHeaderLength(HMMIO handle, int32_t* length, uint32_t reserved,
                                              uint32_t flags);

/* Reading: copies the picture's header (cx, cy, cBitCount, the palette and the fields that
   EscGpAllocateImage sets) into header, length bytes of it (at most 1116). Returns 0, or
   non-zero when the file cannot be read or the picture is larger than the open allows.
   *bytesRead receives the count copied. */
ESCGP_API uint32_t EscGpMmioGetHeader(HMMIO handle, MMIMAGEHEADER* header, int32_t length,
                                      int32_t* bytesRead, uint32_t reserved, uint32_t flags);

/* Reading: the next count bytes of pixel data (bottom-up rows, padded). Returns the number
   of bytes delivered; 0 at the end of the data and when the file's pixel data cannot be
   decoded; -1 for a bad handle or arguments. */
ESCGP_API int64_t EscGpMmioRead(HMMIO handle, void* data, int64_t count);

/* Reading: what the procedure met in the file so far, into *report (every field is
   overwritten). Asked after the pixel data was read (or refused), it speaks for the whole
   picture (fPixelsRead 1); after the header step alone, for what the headers tell. A
   failed open leaves no handle: EscGpLoadImageFileReport reports such failures. Returns 0,
   or non-zero (report untouched) for a null or writing handle or a null report. */
ESCGP_API uint32_t EscGpMmioQueryReadReport(HMMIO handle, EscGpReadReport* report);

/* Closes the handle and frees it. A write handle publishes its file at its path when the
   header was accepted, every write succeeded and the procedure completed the file; the
   result is then 0. Otherwise nothing is left at the path (an existing file stays as it
   was) and the result is non-zero. A read handle always gives 0. */
ESCGP_API uint16_t EscGpMmioClose(HMMIO handle, uint16_t flags);

/* The threads a writer may use for one picture: JPEG and GIF code pictures of a million
   pixels and more in bands, on several threads at once. 0, the default, means one per
   core; programs that run several conversions at once set 1. The file written is the same
   whatever the count. */
ESCGP_API void EscGpMmioSetCoderThreads(uint32_t threads);

/* Writing: an estimate of the memory, beside the caller's pixel data, that writing the
   picture header describes with the procedure code and options (MMIOINFO.aulInfo, may be
   null) takes at most: the coder's buffers and the coded file where it is kept whole
   before it is written. 0 when no installed procedure with that code writes. */
ESCGP_API uint64_t EscGpMmioWriteMemory(FOURCC code, const MMIMAGEHEADER* header, const uint32_t* options);

/* The reason for the last failure of an operation of this layer on the calling thread, as
   one line of text (empty when there was none). Valid until the next call on this thread.
   A file that could not be created, written or put in place gives the system's own words
   ("No space left on device", "Permission denied"); the text never names the path. */
ESCGP_API const char* EscGpMmioLastError(void);

#ifdef __cplusplus
}
#endif

#endif
