// Shrinking a 24-bit picture by area averaging: every output pixel is the mean of the
// source area it covers, partly covered source pixels weighted by the part they cover.
// This box filter keeps fine detail from aliasing into moiré and needs no tuning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "apps/kvxtool/common.h"

namespace kvxtool {

// The size that fits within box x box with the picture's aspect ratio, never larger than
// the picture and at least 1 x 1.
Size FitWithin(uint32_t width, uint32_t height, uint32_t box);

// A 24-bit width x height copy of a 24-bit or 8-bit palettised picture (no larger than it
// in either direction). Palettised rows are expanded one at a time as they are averaged,
// so a large palettised picture never has a full 24-bit copy. Nothing, with the reason,
// for other depths, a larger size, or short memory.
std::optional<Image> ShrinkArea(const Image& image, uint32_t width, uint32_t height, std::string* reason);

// The memory ShrinkArea takes beside the source picture for these sizes: its sums, its
// tables and the result.
uint64_t ShrinkAreaMemory(uint32_t fromWidth, uint32_t fromHeight, uint32_t width, uint32_t height);

}  // namespace kvxtool
