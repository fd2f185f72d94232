/* The KVX and KVZ file format: every fact a reader or writer needs, and nothing else.
   Plain C99, no dependency beyond <stdint.h>.

   A file is a RIFF-style container:
     offset 0   "RIFF"
     offset 4   the RIFF size (32 bits, little-endian); readers refuse 0
     offset 8   the form, "KVX fmt " or "KVZ fmt "
     offset 16  the format chunk's body length; its body starts at 20 and nothing reads it
     offset 20 + that length: chunks, each a 4-byte tag, a 32-bit body length and the body.
   Readers walk the chunks in file order until the first "bmp " chunk; a "pal " chunk met
   on the way sets the palette, everything else is passed over. A "bmp " chunk's own length
   is never used: its stream runs to the read bound below.

   Every number in the file is little-endian. */
#ifndef ESCGP_KVX_FORMAT_H
#define ESCGP_KVX_FORMAT_H

#include <stdint.h>

/* ---- the head ---------------------------------------------------------------------- */
#define ESCGP_KVX_RIFF_TAG "RIFF"
#define ESCGP_KVX_FORM_KVX "KVX fmt "
#define ESCGP_KVX_FORM_KVZ "KVZ fmt "
#define ESCGP_KVX_TAG_SIZE 4u            /* "RIFF" and every chunk tag */
#define ESCGP_KVX_FORM_SIZE 8u           /* the form, which includes the format chunk's tag */
#define ESCGP_KVX_RIFF_SIZE_OFFSET 4u
#define ESCGP_KVX_FORM_OFFSET 8u
#define ESCGP_KVX_FORMAT_TAG_OFFSET 12u  /* "fmt " inside the form */
#define ESCGP_KVX_FORMAT_LENGTH_OFFSET 16u
#define ESCGP_KVX_HEAD_SIZE 20u          /* the format chunk's body, and so the walk, starts here */

/* ---- chunks ------------------------------------------------------------------------ */
#define ESCGP_KVX_CHUNK_PALETTE "pal "
#define ESCGP_KVX_CHUNK_ANIMATION "anim"
#define ESCGP_KVX_CHUNK_BITMAP "bmp "
#define ESCGP_KVX_CHUNK_HEADER_SIZE 8u   /* tag, then the body length at offset 4 */
#define ESCGP_KVX_CHUNK_LENGTH_OFFSET 4u
/* Chunks a reader visits after the format chunk before it gives up on finding a picture. */
#define ESCGP_KVX_CHUNK_LIMIT 2000u

/* A "pal " body: 4 unused bytes, a 256-bit mask (entry i is bit 7 - i % 8 of mask byte
   i / 8), then one triple (red, green, blue) per set bit. Every entry takes the current
   colour; a set bit first makes the next triple current. The current colour starts black,
   and the palette before any "pal " chunk is the grey ramp (entry i = i, i, i). Readers
   take as many triples as the mask calls for, whatever the chunk's length says. */
#define ESCGP_KVX_PALETTE_MASK_OFFSET 4u
#define ESCGP_KVX_PALETTE_MASK_SIZE 32u
#define ESCGP_KVX_PALETTE_TRIPLES_OFFSET 36u

/* A "bmp " body: width and height (16 bits each), 20 unused bytes, the pixel stream. */
#define ESCGP_KVX_BITMAP_WIDTH_OFFSET 0u
#define ESCGP_KVX_BITMAP_HEIGHT_OFFSET 2u
#define ESCGP_KVX_BITMAP_STREAM_OFFSET 24u

/* ---- the pixel stream -------------------------------------------------------------- */
/* Codes; b0 is the code byte, b1 and b2 the two bytes after it in a 3-byte code:
     0..13    run:            b0 * 256 + b1 + 1 bytes of value b2
     14       literal 14
     15       end of the stream
     16..31   back-reference: b2 + 1 bytes from (b0 - 16) * 256 + b1 + 1 bytes back
     32..255  literal b0 - 16
   The picture is produced top row first, every row padded with zero bytes to a multiple of
   4. Row padding is inserted after whichever code reaches or passes a row end, once per
   code, and back-reference distances count the padding bytes. */
#define ESCGP_KVX_CODE_LAST_RUN 13u
#define ESCGP_KVX_CODE_LITERAL_14 14u
#define ESCGP_KVX_CODE_END 15u
#define ESCGP_KVX_CODE_FIRST_BACK_REFERENCE 16u
#define ESCGP_KVX_CODE_FIRST_LITERAL 32u
#define ESCGP_KVX_LITERAL_BIAS 16u       /* a literal code b0 >= 32 stands for b0 - 16 */
#define ESCGP_KVX_LONG_CODE_SIZE 3u      /* runs and back-references */

#define ESCGP_KVX_IS_LONG_CODE(b0) \
    ((b0) <= ESCGP_KVX_CODE_LAST_RUN || \
     ((b0) >= ESCGP_KVX_CODE_FIRST_BACK_REFERENCE && (b0) < ESCGP_KVX_CODE_FIRST_LITERAL))
#define ESCGP_KVX_RUN_LENGTH(b0, b1) ((uint32_t)(b0) * 256u + (uint32_t)(b1) + 1u)
#define ESCGP_KVX_BACK_DISTANCE(b0, b1) \
    (((uint32_t)(b0) - ESCGP_KVX_CODE_FIRST_BACK_REFERENCE) * 256u + (uint32_t)(b1) + 1u)
#define ESCGP_KVX_BACK_LENGTH(b2) ((uint32_t)(b2) + 1u)
#define ESCGP_KVX_LITERAL_VALUE(b0) ((uint8_t)((b0) - ESCGP_KVX_LITERAL_BIAS))
/* True for the 225 values that a one-byte code (a literal) produces: 14, and 16 to 239.
   The others take a 3-byte code, so a stream of many of them can outgrow the read bound. */
#define ESCGP_KVX_HAS_LITERAL_CODE(value) \
    ((uint32_t)(value) == ESCGP_KVX_CODE_LITERAL_14 || \
     ((uint32_t)(value) >= ESCGP_KVX_CODE_FIRST_LITERAL - ESCGP_KVX_LITERAL_BIAS && \
      (uint32_t)(value) <= 255u - ESCGP_KVX_LITERAL_BIAS))

/* The longest run (3584), back-reference (256) and back-reference distance (4096). */
#define ESCGP_KVX_MAX_RUN ((ESCGP_KVX_CODE_LAST_RUN + 1u) * 256u)
#define ESCGP_KVX_MAX_BACK_LENGTH 256u
#define ESCGP_KVX_MAX_BACK_DISTANCE \
    ((ESCGP_KVX_CODE_FIRST_LITERAL - ESCGP_KVX_CODE_FIRST_BACK_REFERENCE) * 256u)

/* The read bound: a reader takes codes while its position in the stream is below
   width x height bytes, whatever the file holds, and a code that starts below the bound is
   read whole. Readers stop at the end code, at the bound, or once the picture is full. */
#define ESCGP_KVX_READ_BOUND(width, height) ((uint64_t)(width) * (uint64_t)(height))

/* A loaded file is followed by ESCGP_LOAD_ZERO_TAIL zero bytes (escgp/image.h); the
   decoder's walk and stream expansion may read into them, as readers of the format do. */

#endif
