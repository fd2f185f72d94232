// The alpha-font generator: reads a picture of glyph cells standing side by side and prints
// the source text of the font tables (glyph index per character code, glyph rows).
#include <cstdio>
#include <memory>

#include "escgp/image_input.h"
#include "escgp/toolkit.h"
#include "internal/owned.h"

namespace {

// Cells are read only while they start left of this column: the strip the generator was
// made for, which holds all 95 glyphs of an 8-pixel-wide font.
constexpr uint32_t kStripWidth = 800;
// A row byte holds the first 8 columns of a cell.
constexpr uint32_t kBitsPerRow = 8;
// Codes outside the glyph order get the blank glyph of the space, at this position.
constexpr unsigned kBlankGlyph = 3;

struct ContextReleaser {
    void operator()(PixelContext* c) const noexcept { EscGpReleasePixelContext(c); }
};

}  // namespace

extern "C" uint32_t EscGpCreateAlphaCodeFromBitmap(const char* fileName, uint16_t cellWidth,
                                                   uint16_t cellHeight) {
    MMIMAGEHEADER header{};
    const escgp::OwnedBuffer pixels =
        escgp::AdoptBuffer(fileName ? EscGpLoadImageFile(fileName, &header) : nullptr);
    if (!pixels) {
        std::printf("Error:EscGpCreateAlphaCodeFromBitmap rc=2\nCannot open source image file.\n");
        std::fflush(stdout);
        return 2;
    }
    const std::unique_ptr<PixelContext, ContextReleaser> context{
        EscGpCreatePixelContext(pixels.get(), &header)};
    if (!context) return 2;  // memory for the context: nothing printed yet

    const size_t glyphs = sizeof szAlphaOrder - 1;
    std::printf("CHAR szCodeCrop[257]={\n");
    std::printf("/* Inline alpha font to code cropper */ \n");
    for (unsigned code = 0; code < 256; ++code) {
        unsigned position = kBlankGlyph;
        for (unsigned p = 0; p < glyphs; ++p) {
            if (static_cast<unsigned char>(szAlphaOrder[p]) == code) {
                position = p;
                break;
            }
        }
        std::printf("0x%02X,", position);
    }
    std::printf("/* end of af to cc */ 0x00 };\n\n");

    std::printf("CHAR szAlphaList[]={\n");
    std::printf("/* Inline alpha font (X,Y) */ %d,%d,\n", cellWidth, cellHeight);
    const uint32_t columns = cellWidth < kBitsPerRow ? cellWidth : kBitsPerRow;
    for (uint32_t g = 0; g < glyphs && g * cellWidth < kStripWidth; ++g) {
        std::printf("/* %c */ ", szAlphaOrder[g]);
        for (uint32_t j = 0; j < cellHeight; ++j) {
            unsigned row = 0;
            // Pixels outside the picture read as 0, so a picture too small for its cells
            // gives clear bits instead of reads beyond its buffer.
            for (uint32_t k = 0; k < columns; ++k) {
                const POINTL at{static_cast<int32_t>(g * cellWidth + k), static_cast<int32_t>(j)};
                if (EscGpGetPixel(context.get(), at) != 0) row |= 1u << k;
            }
            std::printf("0x%02X,", row);
        }
        std::printf("\n");
    }
    std::printf("/* end of alpha list */ 0x00 };\n");
    std::printf("/* Generate complite */\n");
    std::fflush(stdout);
    return 0;
}
