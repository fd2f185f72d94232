#include "quantize.h"

#include <algorithm>
#include <array>
#include <limits>
#include <tuple>

namespace escgp::web {
namespace {

// The median cut works on a histogram of 6 bits per channel: fine enough that the mean of
// a cell stands for its pixels, small enough (262144 cells) to sort and scan quickly.
constexpr uint32_t kCellBits = 6;
constexpr uint32_t kCellShift = 8 - kCellBits;
constexpr uint32_t kCells = 1u << (3 * kCellBits);
constexpr int kRefineRounds = 4;

uint32_t CellOf(Rgb c) {
    return (uint32_t{c.r} >> kCellShift) << (2 * kCellBits) |
           (uint32_t{c.g} >> kCellShift) << kCellBits | (uint32_t{c.b} >> kCellShift);
}

struct Cell {
    uint64_t count = 0;
    uint64_t sum[3] = {0, 0, 0};
    uint8_t mean[3] = {0, 0, 0};
};

struct Box {
    size_t first, last;  // [first, last) of the occupied cells
    uint64_t count;
    int widest;          // channel of the largest spread
    int spread;
};

void Measure(Box& box, const std::vector<Cell*>& cells) {
    uint8_t lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
    box.count = 0;
    for (size_t i = box.first; i < box.last; ++i) {
        for (int ch = 0; ch < 3; ++ch) {
            lo[ch] = std::min(lo[ch], cells[i]->mean[ch]);
            hi[ch] = std::max(hi[ch], cells[i]->mean[ch]);
        }
        box.count += cells[i]->count;
    }
    box.widest = 0;
    box.spread = -1;
    for (int ch = 0; ch < 3; ++ch) {
        if (hi[ch] - lo[ch] > box.spread) {
            box.spread = hi[ch] - lo[ch];
            box.widest = ch;
        }
    }
}

uint32_t Distance(const uint8_t a[3], Rgb b) {
    const int dr = a[0] - b.r, dg = a[1] - b.g, db = a[2] - b.b;
    // Green weighs most and blue least, as the eye does.
    return static_cast<uint32_t>(3 * dr * dr + 4 * dg * dg + 2 * db * db);
}

// The distinct colours of pixels when there are at most limit of them.
bool FewColours(std::span<const Rgb> pixels, uint32_t limit, std::vector<Rgb>* colours) {
    std::vector<uint32_t> seen;  // sorted 0xRRGGBB
    uint32_t last = std::numeric_limits<uint32_t>::max();
    for (const Rgb& p : pixels) {
        const uint32_t key = uint32_t{p.r} << 16 | uint32_t{p.g} << 8 | p.b;
        if (key == last) continue;  // runs of one colour are common
        last = key;
        const auto at = std::lower_bound(seen.begin(), seen.end(), key);
        if (at != seen.end() && *at == key) continue;
        if (seen.size() == limit) return false;
        seen.insert(at, key);
    }
    colours->clear();
    for (uint32_t key : seen)
        colours->push_back({static_cast<uint8_t>(key >> 16), static_cast<uint8_t>(key >> 8),
                            static_cast<uint8_t>(key)});
    return true;
}

}  // namespace

Quantized Quantize(std::span<const Rgb> pixels, uint32_t maxColours) {
    maxColours = std::clamp(maxColours, 1u, 256u);
    Quantized out;
    out.indices.resize(pixels.size());

    if (FewColours(pixels, maxColours, &out.palette)) {
        if (out.palette.empty()) out.palette.push_back({0, 0, 0});
        for (size_t i = 0; i < pixels.size(); ++i) {
            const auto at = std::lower_bound(
                out.palette.begin(), out.palette.end(), pixels[i], [](Rgb a, Rgb b) {
                    return std::tie(a.r, a.g, a.b) < std::tie(b.r, b.g, b.b);
                });
            out.indices[i] = static_cast<uint8_t>(at - out.palette.begin());
        }
        return out;
    }

    std::vector<Cell> histogram(kCells);
    for (const Rgb& p : pixels) {
        Cell& cell = histogram[CellOf(p)];
        ++cell.count;
        cell.sum[0] += p.r;
        cell.sum[1] += p.g;
        cell.sum[2] += p.b;
    }
    std::vector<Cell*> cells;
    for (Cell& cell : histogram) {
        if (cell.count == 0) continue;
        for (int ch = 0; ch < 3; ++ch)
            cell.mean[ch] = static_cast<uint8_t>((cell.sum[ch] + cell.count / 2) / cell.count);
        cells.push_back(&cell);
    }

    std::vector<Box> boxes;
    boxes.push_back({0, cells.size(), 0, 0, 0});
    Measure(boxes.back(), cells);
    while (boxes.size() < maxColours) {
        // Split the box whose pixels spread furthest, weighted by how many there are.
        Box* pick = nullptr;
        double best = 0;
        for (Box& box : boxes) {
            if (box.last - box.first < 2 || box.spread <= 0) continue;
            const double score = static_cast<double>(box.spread) * static_cast<double>(box.count);
            if (score > best) {
                best = score;
                pick = &box;
            }
        }
        if (!pick) break;
        const int ch = pick->widest;
        std::sort(cells.begin() + static_cast<std::ptrdiff_t>(pick->first),
                  cells.begin() + static_cast<std::ptrdiff_t>(pick->last),
                  [ch](const Cell* a, const Cell* b) { return a->mean[ch] < b->mean[ch]; });
        // The median by pixel count, leaving at least one cell on each side.
        uint64_t below = 0;
        size_t split = pick->first + 1;
        for (size_t i = pick->first; i + 1 < pick->last; ++i) {
            below += cells[i]->count;
            split = i + 1;
            if (below * 2 >= pick->count) break;
        }
        Box upper{split, pick->last, 0, 0, 0};
        pick->last = split;
        Measure(*pick, cells);
        Measure(upper, cells);
        boxes.push_back(upper);
    }

    for (const Box& box : boxes) {
        uint64_t count = 0, sum[3] = {0, 0, 0};
        for (size_t i = box.first; i < box.last; ++i) {
            count += cells[i]->count;
            for (int ch = 0; ch < 3; ++ch) sum[ch] += cells[i]->sum[ch];
        }
        out.palette.push_back({static_cast<uint8_t>((sum[0] + count / 2) / count),
                               static_cast<uint8_t>((sum[1] + count / 2) / count),
                               static_cast<uint8_t>((sum[2] + count / 2) / count)});
    }

    // A few rounds of refinement: every cell goes to its nearest entry, and every entry
    // moves to the mean of the pixels it took. Each round can only lower the total error.
    std::vector<uint8_t> nearest(kCells, 0);
    const auto assign = [&] {
        for (const Cell* cell : cells) {
            uint32_t bestDistance = std::numeric_limits<uint32_t>::max();
            uint8_t bestEntry = 0;
            for (size_t e = 0; e < out.palette.size(); ++e) {
                const uint32_t d = Distance(cell->mean, out.palette[e]);
                if (d < bestDistance) {
                    bestDistance = d;
                    bestEntry = static_cast<uint8_t>(e);
                }
            }
            nearest[static_cast<size_t>(cell - histogram.data())] = bestEntry;
        }
    };
    for (int round = 0; round < kRefineRounds; ++round) {
        assign();
        std::vector<std::array<uint64_t, 4>> sums(out.palette.size(), {0, 0, 0, 0});
        for (const Cell* cell : cells) {
            auto& sum = sums[nearest[static_cast<size_t>(cell - histogram.data())]];
            for (int ch = 0; ch < 3; ++ch) sum[ch] += cell->sum[ch];
            sum[3] += cell->count;
        }
        for (size_t e = 0; e < out.palette.size(); ++e) {
            const uint64_t count = sums[e][3];
            if (count == 0) continue;  // an entry nobody took keeps its colour
            out.palette[e] = {static_cast<uint8_t>((sums[e][0] + count / 2) / count),
                              static_cast<uint8_t>((sums[e][1] + count / 2) / count),
                              static_cast<uint8_t>((sums[e][2] + count / 2) / count)};
        }
    }
    // Every pixel of a cell takes the entry nearest the cell's mean.
    assign();
    for (size_t i = 0; i < pixels.size(); ++i) out.indices[i] = nearest[CellOf(pixels[i])];
    return out;
}

}  // namespace escgp::web
