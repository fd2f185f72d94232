// Reducing a true-colour picture to a palette of at most 256 colours for formats that hold
// 8-bit palettised pictures only (KVX and KVZ).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace escgp::web {

struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb&) const = default;
};

struct Quantized {
    std::vector<Rgb> palette;     // 1 to 256 colours
    std::vector<uint8_t> indices; // one per pixel, in the order of the input
};

// Picks the palette for pixels (one Rgb each) and maps every pixel to its nearest entry.
// A picture of at most maxColours distinct colours keeps them exactly; a richer one gets a
// median-cut palette of maxColours entries (boxes split on their widest channel, weighted
// by pixel count; each entry the mean of its box), refined by a few rounds of k-means.
// No dithering. maxColours is 1 to 256.
Quantized Quantize(std::span<const Rgb> pixels, uint32_t maxColours);

}  // namespace escgp::web
