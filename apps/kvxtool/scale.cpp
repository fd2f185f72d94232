// Area-averaging reduction, separable: each source row is reduced across, then added into
// the one or two output rows it overlaps with its share of their height.
#include "apps/kvxtool/scale.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kvxtool {
namespace {

// For one axis: which source pixels make up each output pixel, and with what weight. Source
// pixel s covers [s, s+1); output pixel d covers [d * ratio, (d + 1) * ratio) of the source.
struct Tap {
    uint32_t source;
    double weight;
};
std::vector<std::vector<Tap>> Taps(uint32_t from, uint32_t to) {
    std::vector<std::vector<Tap>> taps(to);
    const double ratio = static_cast<double>(from) / to;
    for (uint32_t d = 0; d < to; ++d) {
        const double begin = d * ratio, end = (d + 1) * ratio;
        const auto first = static_cast<uint32_t>(std::floor(begin));
        const auto last = std::min(from, static_cast<uint32_t>(std::ceil(end)));
        for (uint32_t s = first; s < last; ++s) {
            const double cover = std::min<double>(end, s + 1.0) - std::max<double>(begin, s);
            if (cover > 1e-12) taps[d].push_back({s, cover / ratio});
        }
    }
    return taps;
}

}  // namespace

Size FitWithin(uint32_t width, uint32_t height, uint32_t box) {
    if (width <= box && height <= box) return {std::max(width, 1u), std::max(height, 1u)};
    if (width >= height) {
        const auto h = static_cast<uint32_t>(std::llround(static_cast<double>(height) * box / width));
        return {box, std::max(h, 1u)};
    }
    const auto w = static_cast<uint32_t>(std::llround(static_cast<double>(width) * box / height));
    return {std::max(w, 1u), box};
}

std::optional<Image> ShrinkArea(const Image& image, uint32_t width, uint32_t height, std::string* reason) {
    if ((image.bits() != 24 && image.bits() != 8) || width == 0 || height == 0 || width > image.width() || height > image.height()) {
        *reason = "cannot scale this picture to " + std::to_string(width) + " x " + std::to_string(height);
        return std::nullopt;
    }
    auto out = NewImage(width, height, 24, 0, reason);
    if (!out) return std::nullopt;
    const auto across = Taps(image.width(), width);
    const auto down = Taps(image.height(), height);
    // Which output rows each source row feeds, with its weight there.
    std::vector<std::vector<Tap>> feeds(image.height());
    for (uint32_t d = 0; d < height; ++d)
        for (const Tap& t : down[d]) feeds[t.source].push_back({d, t.weight});

    std::vector<double> sums(uint64_t{width} * height * 3, 0.0);
    std::vector<double> row(uint64_t{width} * 3);
    std::vector<uint8_t> expanded(image.bits() == 8 ? uint64_t{image.width()} * 3 : 0);
    for (uint32_t y = 0; y < image.height(); ++y) {
        if (feeds[y].empty()) continue;
        const uint8_t* src = image.row(y);
        if (image.bits() == 8) {
            // One row through the palette; indices beyond the palette's colours read its
            // zero-filled entries, as every other reader of the picture sees them.
            for (uint32_t x = 0; x < image.width(); ++x) {
                const RGB2& c = image.header.bmiColors[src[x]];
                expanded[uint64_t{x} * 3] = c.bBlue;
                expanded[uint64_t{x} * 3 + 1] = c.bGreen;
                expanded[uint64_t{x} * 3 + 2] = c.bRed;
            }
            src = expanded.data();
        }
        for (uint32_t x = 0; x < width; ++x) {
            double b = 0, g = 0, r = 0;
            for (const Tap& t : across[x]) {
                const uint8_t* p = src + uint64_t{t.source} * 3;
                b += p[0] * t.weight;
                g += p[1] * t.weight;
                r += p[2] * t.weight;
            }
            row[x * 3] = b;
            row[x * 3 + 1] = g;
            row[x * 3 + 2] = r;
        }
        for (const Tap& f : feeds[y]) {
            double* dst = sums.data() + uint64_t{f.source} * width * 3;
            for (uint64_t i = 0; i < uint64_t{width} * 3; ++i) dst[i] += row[i] * f.weight;
        }
    }
    for (uint32_t y = 0; y < height; ++y) {
        const double* s = sums.data() + uint64_t{y} * width * 3;
        uint8_t* q = out->row(y);
        for (uint64_t i = 0; i < uint64_t{width} * 3; ++i)
            q[i] = static_cast<uint8_t>(std::clamp(std::lround(s[i]), 0L, 255L));
    }
    return out;
}

uint64_t ShrinkAreaMemory(uint32_t fromWidth, uint32_t fromHeight, uint32_t width, uint32_t height) {
    const uint64_t out = uint64_t{width} * height * 3;
    return out * sizeof(double) + out + uint64_t{height} * 64 + uint64_t{fromHeight} * 40 +
           uint64_t{fromWidth} * (3 + 3 * sizeof(double) + 24) + uint64_t{width} * 48 + (uint64_t{1} << 20);
}

}  // namespace kvxtool
