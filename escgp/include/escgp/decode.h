/* Decoding KVX and KVZ pictures: the container walker, the pixel-stream expansion and the
   bottom-up row order. */
#ifndef ESCGP_DECODE_H
#define ESCGP_DECODE_H

#include <stdint.h>

#include "escgp/export.h"
#include "escgp/image.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Decodes the KVX or KVZ file held in source (as LoadSourceFile returns it: cbSource bytes
   of content followed by 2000 zero bytes, which the walk may read). Fills header (palette,
   sizes; 8 bits per pixel) and returns the picture's pixel buffer, bottom row first, owned
   by the caller and given back with ReleaseBuffer. Null when the file is broken; header is
   then undefined. The source is only read and may be released as soon as this returns. */
ESCGP_API void* EscGpDecodeKvxImage(const void* source, uint32_t cbSource, MMIMAGEHEADER* header);

/* Offers tags 1, 2, ... of tagList (an array of strings closed by a null entry; entry 0 is
   never compared) to EscGpMatchTag with the cbCompare bytes at position, and returns the
   index of the first that matches, or 0. position must have cbCompare readable bytes. */
ESCGP_API uint32_t EscGpFindTag(const uint8_t* position, uint32_t cbCompare,
                                const char* const* tagList);

/* 1 when cbCompare equals cchText and the cbCompare bytes at position equal text's; else 0.
   Mismatched lengths print a diagnostic line on standard output and compare nothing. */
ESCGP_API uint32_t EscGpMatchTag(const uint8_t* position, uint32_t cbCompare, const char* text,
                                 uint32_t cchText);

/* Expands the compressed pixel stream at stream into buffer, a zero-filled 8-bit image
   buffer of height rows of width bytes each followed by its row padding, top row first.
   cbReadable is the number of bytes readable from stream on (content and zero tail);
   nothing beyond them is read and nothing outside the buffer's rows is written. */
ESCGP_API void EscGpExpandPixelStream(const uint8_t* stream, uint64_t cbReadable, uint8_t* buffer,
                                      uint16_t width, uint16_t height);

/* Called while a stream is being expanded: the first `rows` rows of the picture, counted
   from the top, are final in the buffer (no later code changes them), so they may be read,
   on any thread, while the expansion goes on. */
typedef void (*EscGpRowsFinalProc)(void* context, uint32_t rows);

/* EscGpExpandPixelStream that tells how far it has come: calls rowsFinal(context, rows), on
   the calling thread, whenever rowStep more rows (0 counts as 1) have become final since the
   last call, and once more with height when the expansion has ended, whatever ended it. The
   buffer ends up exactly as EscGpExpandPixelStream leaves it. A null rowsFinal is never
   called. */
ESCGP_API void EscGpExpandPixelStreamWatched(const uint8_t* stream, uint64_t cbReadable,
                                             uint8_t* buffer, uint16_t width, uint16_t height,
                                             uint32_t rowStep, EscGpRowsFinalProc rowsFinal,
                                             void* context);

/* The first half of EscGpDecodeKvxImage: walks the container, fills header (palette, sizes,
   8 bits per pixel) and returns the zero-filled pixel buffer, owned by the caller and given
   back with ReleaseBuffer, without expanding anything; *streamOffset receives where the
   pixel stream starts in source. EscGpExpandPixelStream(source + *streamOffset,
   cbSource + 2000 - *streamOffset, buffer, cx, cy) and EscGpReorderRowsBottomUp then finish
   the picture exactly as EscGpDecodeKvxImage does. Null (header undefined) when the file
   is broken or the buffer cannot be had. */
ESCGP_API void* EscGpBeginKvxImage(const void* source, uint32_t cbSource, MMIMAGEHEADER* header,
                                   uint64_t* streamOffset);

/* Reverses the order of the rows of buffer in place (first with last, and so on) for 4, 8
   and 24 bits per pixel; other depths are left alone. 0 when done or when there was
   nothing to do; non-zero when no scratch row could be had (buffer unchanged). */
ESCGP_API uint32_t EscGpReorderRowsBottomUp(void* buffer, const MMIMAGEHEADER* header);

#ifdef __cplusplus
}
#endif

#endif
