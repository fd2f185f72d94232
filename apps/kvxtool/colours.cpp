// Merging colours and expansion to 24 bits.
#include "apps/kvxtool/colours.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>

namespace kvxtool {

// Changes how many colours a picture uses, in either direction, on pixel rows and the palette in
// the image header. Merging rewrites the 8-bit indices in place and leaves the palette entries
// alone, while expansion looks each index up and writes a new picture, so its source stays
// unchanged.
uint32_t MergeLeastUsedColours(Image& image, uint32_t maxColours) {
    if (image.bits() != 8 || maxColours == 0) return 0;
    std::array<uint64_t, 256> uses{};
    for (uint32_t y = 0; y < image.height(); ++y) {
        const uint8_t* p = image.row(y);
        for (uint32_t x = 0; x < image.width(); ++x) ++uses[p[x]];
    }
    std::array<uint8_t, 256> byUse;
    std::iota(byUse.begin(), byUse.end(), 0);
    // Indices with no pixels sort last, so the first used entries of byUse are exactly those in
    // use. Stable sorting keeps equal counts in index order, which makes the result repeatable.
    std::stable_sort(byUse.begin(), byUse.end(), [&](uint8_t a, uint8_t b) { return uses[a] > uses[b]; });
    const auto used = static_cast<uint32_t>(std::count_if(uses.begin(), uses.end(), [](uint64_t n) { return n != 0; }));
    if (used <= maxColours) return 0;

    // The maxColours most used indices stay; every other used one takes the nearest of them.
    std::array<uint8_t, 256> map;
    // Starting from the identity lets the final pass send every pixel through map, as kept indices
    // map to themselves.
    std::iota(map.begin(), map.end(), 0);
    const auto distance = [&](uint8_t a, uint8_t b) {
        const RGB2& p = image.header.bmiColors[a];
        const RGB2& q = image.header.bmiColors[b];
        const int dr = p.bRed - q.bRed, dg = p.bGreen - q.bGreen, db = p.bBlue - q.bBlue;
        return dr * dr + dg * dg + db * db;
    };
    // With maxColours 3 and used 5, byUse[3] and byUse[4] each move to the nearest of byUse[0] to
    // byUse[2]. On equal distances the more used colour wins, since the comparison is strict.
    for (uint32_t k = maxColours; k < used; ++k) {
        const uint8_t merged = byUse[k];
        uint8_t best = byUse[0];
        for (uint32_t j = 1; j < maxColours; ++j)
            if (distance(merged, byUse[j]) < distance(merged, best)) best = byUse[j];
        map[merged] = best;
    }
    for (uint32_t y = 0; y < image.height(); ++y) {
        uint8_t* p = image.row(y);
        for (uint32_t x = 0; x < image.width(); ++x) p[x] = map[p[x]];
    }
    return used - maxColours;
}

std::optional<Image> To24Bit(const Image& image, std::string* reason) {
    if (image.bits() != 8 && image.bits() != 24) {
        *reason = "pictures of " + std::to_string(image.bits()) + " bits per pixel cannot be expanded";
        return std::nullopt;
    }
    // The 0 switches off NewImage's pixel limit.
    auto out = NewImage(image.width(), image.height(), 24, 0, reason);
    if (!out) return std::nullopt;
    for (uint32_t y = 0; y < image.height(); ++y) {
        const uint8_t* p = image.row(y);
        uint8_t* q = out->row(y);
        if (image.bits() == 24) {
            std::memcpy(q, p, uint64_t{image.width()} * 3);
            continue;
        }
        for (uint32_t x = 0; x < image.width(); ++x, q += 3) {
            const RGB2& c = image.header.bmiColors[p[x]];
            q[0] = c.bBlue;
            q[1] = c.bGreen;
            q[2] = c.bRed;
        }
    }
    return out;
}

}  // namespace kvxtool
