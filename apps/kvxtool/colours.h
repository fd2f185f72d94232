// Colour work the commands need beyond what they share with the Python module
// (apps/support/colours.h: counting colours, palettising): merging the least used colours
// of a palettised picture, and expanding any picture to 24 bits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "apps/kvxtool/common.h"
#include "apps/support/colours.h"

namespace kvxtool {

using app_support::CountColours;
using app_support::KvxLiteralIndices;

// Merges the least used colours of an 8-bit palettised picture into the nearest of the
// rest (by red, green, blue distance), so that at most maxColours indices stay in use.
// Returns how many colours were merged (0 when it used no more than maxColours).
uint32_t MergeLeastUsedColours(Image& image, uint32_t maxColours);

// A 24-bit copy of an 8-bit palettised or 24-bit picture (the same rows, expanded through
// the palette). Nothing, with the reason, for other depths or when memory is short.
std::optional<Image> To24Bit(const Image& image, std::string* reason);

}  // namespace kvxtool
