// Colour work the commands need around the library: counting the colours a picture uses,
// turning a 24-bit picture into a palettised one (exactly when it has at most 256 colours,
// through libimagequant otherwise), and expanding any picture to 24 bits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "apps/kvxtool/common.h"

namespace kvxtool {

// Distinct palette indices (8-bit) or distinct colours (24-bit) among the picture's pixels;
// padding bytes do not count. Nothing for other depths.
std::optional<uint32_t> CountColours(const Image& image);

// An 8-bit palettised copy of a 24-bit picture. With at most 256 colours every pixel keeps
// its exact colour; with more, libimagequant chooses 256 (dithered unless dither is false).
// Nothing, with the reason, when memory is short or quantising fails.
std::optional<Image> ToPalettised(const Image& image, bool dither, std::string* reason);

// A 24-bit copy of an 8-bit palettised or 24-bit picture (the same rows, expanded through
// the palette). Nothing, with the reason, for other depths or when memory is short.
std::optional<Image> To24Bit(const Image& image, std::string* reason);

}  // namespace kvxtool
