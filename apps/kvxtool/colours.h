// Colour work the commands need around the library: counting the colours a picture uses,
// turning a 24-bit picture into a palettised one (exactly when it has at most 256 colours,
// through libimagequant otherwise), and expanding any picture to 24 bits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "apps/kvxtool/common.h"

namespace kvxtool {

// Distinct palette indices (8-bit) or distinct colours (24-bit) among the picture's pixels;
// padding bytes do not count. Nothing for other depths.
std::optional<uint32_t> CountColours(const Image& image);

// An 8-bit palettised copy of a 24-bit picture whose colours sit on the palette indices in
// slots (every index 0 to 255 when slots is empty), at most one colour per slot. With no
// more colours than slots every pixel keeps its exact colour; with more, libimagequant
// chooses as many as there are slots (dithered unless dither is false). Nothing, with the
// reason, when memory is short or quantising fails.
std::optional<Image> ToPalettised(const Image& image, bool dither, std::string* reason,
                                  std::span<const uint8_t> slots = {});

// The palette indices that a KVX pixel stream stores in one byte (a literal code). A
// picture that uses no others always fits the width x height bytes readers take.
std::span<const uint8_t> KvxLiteralIndices();

// Merges the least used colours of an 8-bit palettised picture into the nearest of the
// rest (by red, green, blue distance), so that at most maxColours indices stay in use.
// Returns how many colours were merged (0 when it used no more than maxColours).
uint32_t MergeLeastUsedColours(Image& image, uint32_t maxColours);

// A 24-bit copy of an 8-bit palettised or 24-bit picture (the same rows, expanded through
// the palette). Nothing, with the reason, for other depths or when memory is short.
std::optional<Image> To24Bit(const Image& image, std::string* reason);

}  // namespace kvxtool
