/* The image toolkit: bitmap files written directly, palette expansion and recolouring,
   keyed and blended copy, single-pixel access and crop, fractals, text in the built-in
   8 x 14 font, and the generator that turns a font picture into font tables.

   Every image here is an MMIMAGEHEADER with the pixel buffer it describes, as
   EscGpAllocateImage lays it out (rows of cx * cBitCount / 8 bytes plus EscGpRowPadding,
   buffer row 0 first). Each operation checks the depth and sizes it reads from a header
   before it touches a pixel: given a header and a buffer that belong together, nothing
   outside them is read or written, whatever coordinates, offsets or sizes are passed.
   Colour values are 32-bit: blue in bits 0-7, green in bits 8-15, red in bits 16-23. */
#ifndef ESCGP_TOOLKIT_H
#define ESCGP_TOOLKIT_H

#include <stdint.h>

#include "escgp/export.h"
#include "escgp/geometry.h"
#include "escgp/image.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Bitmap files written directly ------------------------------------------------- */

/* Writes the picture as a version-2 bitmap file: a 14-byte file header ("BM", the file
   length, offBits), the header's 64-byte information header (cbFix 64, compression 0,
   cbImage the pixel data size, resolutions, colour counts, usUnits and usReserved 0, every
   other field copied), 2^cBitCount palette entries of 4 bytes when cBitCount is 8 or less,
   then the buffer's rows as they stand, padding included. pixels must hold the
   cx * cy * cBitCount / 8 + cy * EscGpRowPadding bytes the header describes. The header and
   the buffer are only read. 0 when the whole file was written; 1 when the arguments are
   null, the picture is wider or higher than 65535 or too large for the file's 32-bit
   sizes, or the file cannot be created or written completely:
   then no file is left at fileName and an existing file there is unchanged. */
ESCGP_API uint32_t EscGpSaveBitmapFile(const char* fileName, const void* pixels,
                                       const MMIMAGEHEADER* header);

/* Writes length bytes from data as the whole file fileName (created or replaced). 0 when
   every byte was written; 1 when fileName is null, data is null with a non-zero length, or
   the file cannot be created or written completely: then no file is left at fileName and
   an existing file there is unchanged. */
ESCGP_API uint32_t EscGpSaveBuffer(const char* fileName, const void* data, uint32_t length);

/* ---- Palette expansion, colour replacement, row spreading -------------------------- */

/* Expands a 4- or 8-bit palettised picture through its palette into a new 24-bit picture
   (blue, green, red per pixel) and returns its buffer, owned by the caller (ReleaseBuffer);
   dstHeader is filled by EscGpAllocateImage and keeps its own palette. 4-bit rows have the
   stride EscGpAllocateImage gives them; of an odd width the last pixel is the high nibble
   of the row's first padding byte. The source is only read.
   A 24-bit source: dstHeader becomes a byte-for-byte copy of srcHeader and the result is
   null (the source already is the 24-bit picture). Null with dstHeader untouched for null
   arguments, any other depth, or a source wider or higher than 65535; null with dstHeader
   as the failed allocation left it when memory is short. */
ESCGP_API void* EscGpConvertTo24Bit(const void* srcPixels, const MMIMAGEHEADER* srcHeader,
                                    MMIMAGEHEADER* dstHeader);

/* 4- and 8-bit pictures: sets blue, green and red of palette entry index to the colour
   (fcOptions and the pixels stay). 24-bit pictures: every pixel whose three bytes all
   equal the low 8 bits of index becomes the colour; padding bytes are neither tested nor
   changed. 0 when done; 1, with nothing changed, for null arguments (pixels may be null
   for 4- and 8-bit pictures), any other depth, an index above 255 on a palettised picture,
   or a 24-bit picture wider or higher than 65535. */
ESCGP_API uint32_t EscGpReplaceColor(void* pixels, MMIMAGEHEADER* header, uint32_t index,
                                     uint32_t color);

/* Turns rows packed tightly from the start of the buffer (cx * cBitCount / 8 bytes each,
   no padding) into the padded layout of EscGpAllocateImage, in place, last row first; the
   padding bytes become 0. Pictures without padding or rows are left as they are. 0, or 1
   (nothing changed) for null arguments or a picture wider or higher than 65535. */
ESCGP_API uint32_t EscGpSpreadRows(void* pixels, const MMIMAGEHEADER* header);

/* ---- Colour-keyed and blended copy -------------------------------------------------- */

/* Bits of the control word of EscGpKeyedCopy, besides the key colour in bits 0-23. */
#define ESCGP_COPY_TOLERANCE_SHIFT 24u   /* bits 24-29: tolerance 0 to 63 per channel */
#define ESCGP_COPY_TOLERANCE_MASK 0x3F000000u
#define ESCGP_COPY_BLEND 0x40000000u     /* mix each copied pixel half and half */
#define ESCGP_COPY_KEY 0x80000000u       /* leave out source pixels inside the key range */

/* Copies the 24-bit source picture onto the 24-bit destination so that source pixel
   (u, v) lands on destination pixel (x + u, y + v), rows counted in buffer order; what
   falls outside the destination is cut off. With ESCGP_COPY_KEY, source pixels whose
   blue, green and red each lie within the tolerance of the key colour's (ends clipped to
   0 and 255) are left out; with ESCGP_COPY_BLEND each destination byte becomes
   d / 2 + s / 2, otherwise s replaces d. Padding bytes are not touched; the source is only
   read (it may be the destination buffer itself: pixels are visited row by row, column by
   column, in increasing order). 0 when done, also when nothing overlaps; 1 when the
   destination is not a 24-bit picture (null arguments, or wider or higher than 65535
   count as not), 2 when the source is not; nothing is written then. */
ESCGP_API uint32_t EscGpKeyedCopy(void* dstPixels, const MMIMAGEHEADER* dstHeader,
                                  const void* srcPixels, const MMIMAGEHEADER* srcHeader, int32_t x,
                                  int32_t y, uint32_t control);

/* ---- Pixel access context and crop -------------------------------------------------- */


/* Binds one picture for single-pixel work, with a current colour and position and the
   parameters of the fractal renderer. Made by EscGpCreatePixelContext, given back with
   EscGpReleasePixelContext; it owns neither the header nor the pixels, which the caller
   keeps alive meanwhile. The fractal fields may be assigned directly. */
typedef struct PixelContext {
    uint32_t cb;            /* size stamp: 80 */
    MMIMAGEHEADER* pHeader; /* the picture's header (not owned) */
    uint8_t* pbData;        /* its pixel buffer (not owned) */
    POINTL ptlCurrent;      /* current position, the text cursor: (0, 0) */
    uint8_t abColor[3];     /* current colour: bits 0-7, 8-15, 16-23 of a colour value */
    uint8_t bPad;           /* padding bytes that end each row (EscGpRowPadding) */
    int32_t cbLine;         /* bytes from one row to the next */
    uint16_t usMaxIter;     /* fractal iteration limit: 60 */
    double dXMin;           /* fractal window: -0.3 to 0.3 across the columns */
    double dXMax;
    double dYMin;           /* and -0.3 to 0.3 from the first buffer row to the last */
    double dYMax;
    double dCRe;            /* Julia constant: -0.64 - 0.405i */
    double dCIm;
    uint16_t usMode;        /* 1: Julia set, 2: Mandelbrot set, other: nothing painted */
} PixelContext;

#define ESCGP_PIXEL_CONTEXT_STAMP 80u

/* A new context for the picture (position (0, 0), colour 0, the fractal defaults), owned by
   the caller and given back with EscGpReleasePixelContext. Null when either argument is
   null or memory is short. */
ESCGP_API PixelContext* EscGpCreatePixelContext(void* pixels, MMIMAGEHEADER* header);

/* Gives the context back; 0, or 1 when it is null. */
ESCGP_API uint32_t EscGpReleasePixelContext(PixelContext* context);

/* Sets the current colour to bits 0-23 of color. 0, or 1 for a null context. */
ESCGP_API uint32_t EscGpSetColor(PixelContext* context, uint32_t color);

/* Sets the current position. 0, or 1 for a null context. */
ESCGP_API uint32_t EscGpSetPosition(PixelContext* context, POINTL point);

/* The value of pixel (x, y): 4-bit, the nibble (high for even x); 8-bit, the index;
   16-, 24- and 32-bit, the pixel's bytes with the first byte in memory the most
   significant. 0 for points outside the picture, other depths, or a null context. */
ESCGP_API uint32_t EscGpGetPixel(const PixelContext* context, POINTL point);

/* Writes the current colour to pixel (x, y): 4-bit, the low nibble of abColor[0] into the
   pixel's nibble; 8-bit, abColor[0]; 16-bit, abColor[1], abColor[0]; 24-bit, abColor[2],
   abColor[1], abColor[0]; 32-bit, 0 and those three. 0 when written; 1, with nothing
   written, for points outside the picture, other depths, or a null context. */
ESCGP_API uint32_t EscGpSetPixel(PixelContext* context, POINTL point);

/* Receives the crop's two report lines, "Top %d" and "Btm %d", each without its newline. */
typedef void (*EscGpCropReportHook)(const char* line, void* user);

/* Replaces the crop's report hook for the whole process and returns the previous one. Null
   restores the default, which prints each line and a newline on standard output. A hook
   that does nothing silences the lines. */
ESCGP_API EscGpCropReportHook EscGpSetCropReportHook(EscGpCropReportHook hook, void* user);

/* Reports "Top %d" with region.yTop and "Btm %d" with region.yBottom, one line each,
   through the crop report hook (by default on standard output), then copies columns xLeft to xRight - 1 of buffer rows yTop to
   yBottom - 1 of the source, clipped to the source, into a new picture of the source's
   depth, which dstHeader then describes; for depths of 8 bits or less the first
   2^cBitCount palette entries' blue, green and red are copied too (their fcOptions stay).
   An empty or inverted region gives a 0 x 0 picture. The result is owned by the caller
   (ReleaseBuffer); the source is only read. Null for null arguments (dstHeader untouched)
   or when memory is short (dstHeader as the failed allocation left it). */
ESCGP_API void* EscGpCropImage(const void* srcPixels, const MMIMAGEHEADER* srcHeader, RECTL region,
                               MMIMAGEHEADER* dstHeader);

/* ---- Fractals ----------------------------------------------------------------------- */

/* Paints the context's fractal (usMode 1: Julia set of z^2 + c with c = dCRe + dCIm i,
   usMode 2: Mandelbrot set) over the whole picture: z starts at the pixel's place in the
   window (Julia) or c is that place (Mandelbrot); a pixel whose z leaves |z|^2 <= 4 on
   pass i of usMaxIter + 1 passes is mixed toward white with weight 255 - i * 256 /
   usMaxIter (taken as 8 bits; 255 for i = 0); others keep their value. Afterwards the
   current colour is that of the last pixel painted. Working values are the call's own, so
   renders may run on several threads at once (on different contexts). Always 0; any
   other mode, or a null context, paints nothing. */
ESCGP_API uint32_t EscGpDrawFractal(PixelContext* context);

/* The same for buffer rows firstRow to firstRow + rowCount - 1 only (clipped to the
   picture), with the window and constant of the whole picture: a picture painted in any
   split of its rows, on separate contexts for the same buffer and header (one per thread),
   holds the bytes of one EscGpDrawFractal. Afterwards the current colour is that of the
   last pixel painted in these rows. Always 0. */
ESCGP_API uint32_t EscGpDrawFractalRows(PixelContext* context, uint32_t firstRow, uint32_t rowCount);

/* Each of the three channels (bits 0-7, 8-15, 16-23) becomes a + (b - a) * w / 256,
   truncated toward zero; bits 24-31 of the result are 0. The context is not used and may
   be null. */
ESCGP_API uint32_t EscGpMixColor(const PixelContext* context, uint32_t a, uint32_t b, uint8_t w);

/* ---- Text in the built-in font ------------------------------------------------------ */

/* The glyph order of the font tables: glyph g is the character at position g. */
extern ESCGP_API const char szAlphaOrder[96];
/* Glyph index of every character code 0-255 (codes outside szAlphaOrder give 3, the blank
   glyph of the space); entry 256 is 0. */
extern ESCGP_API const unsigned char szCodeCrop[257];
/* Cell width 8, cell height 14, then 14 row bytes per glyph for the 95 glyphs (row 0 the
   lowest line; bit k is the pixel k columns right of the cell's left edge), then 0. */
extern ESCGP_API const unsigned char szAlphaList[2 + 95 * 14 + 1];

/* Draws one character in the current colour with the cell's lower left corner at the
   current position (glyph row j lands on buffer row y + j), then moves the position one
   cell (8 pixels) to the right. Set glyph bits paint their pixel, clear bits leave it;
   pixels outside the picture are skipped. 0, or 1 for a null context. */
ESCGP_API uint32_t EscGpDrawChar(PixelContext* context, uint8_t code);

/* Draws each byte of the NUL-terminated text with EscGpDrawChar; control characters draw
   the blank glyph. 0, or 1 when the context or the text is null (nothing drawn). */
ESCGP_API uint32_t EscGpDrawString(PixelContext* context, const char* text);

/* The width the text takes: its length in bytes times the cell width (saturating at
   4294967295). 1 when text is null. The context is not used and may be null. */
ESCGP_API uint32_t EscGpQueryStringWidth(const PixelContext* context, const char* text);

/* Reads the font picture fileName (EscGpLoadImageFile) whose cells of cellWidth x
   cellHeight pixels stand side by side from column 0 in szAlphaOrder's order, buffer rows
   0 to cellHeight - 1 (row 0 the cells' lowest line), and prints on standard output the
   source text of the tables szCodeCrop and szAlphaList made from it: a pixel that is not 0
   is a set bit; columns from the ninth on add nothing, pixels outside the picture read as
   0, and only cells starting left of column 800 are read. 0 when the text was printed;
   2 when the picture cannot be read, after printing
   "Error:EscGpCreateAlphaCodeFromBitmap rc=2" and "Cannot open source image file.". */
ESCGP_API uint32_t EscGpCreateAlphaCodeFromBitmap(const char* fileName, uint16_t cellWidth,
                                                  uint16_t cellHeight);

#ifdef __cplusplus
}
#endif

#endif
