// Colour counting and palettising.
#include "apps/support/colours.h"

#include <libimagequant.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "escgp/formats.h"
#include "escgp/kvx_format.h"

namespace app_support {
namespace {

// Counts a picture's colours and turns 24-bit pictures into 8-bit ones. Pixels are packed into
// 24-bit keys with blue lowest, and a bitmap of all such keys tells new colours from seen ones.
// Palettise first tries an exact conversion, which loses nothing, and hands the picture to
// libimagequant only when it has more colours than slots. On both paths colour k is stored at the
// index the caller's slot list gives it, so a format that can use only some indices gets only
// those.
uint32_t Bgr(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16; }

// One bit per 24-bit colour: 2 MiB, cheaper than hashing every pixel of a large picture.
class ColourSet {
public:
    // 2^18 words of 64 bits make 2^24 bits, one for each possible key.
    ColourSet() : bits_(size_t{1} << 18, 0) {}
    // True when the colour was not in the set yet.
    bool Insert(uint32_t colour) {
        // The upper 18 bits of the key pick the word and the lower 6 the bit: key 65 is bit 1 of
        // word 1. A key of 2^24 or more would index past the end.
        uint64_t& word = bits_[colour >> 6];
        const uint64_t bit = uint64_t{1} << (colour & 63);
        if (word & bit) return false;
        word |= bit;
        return true;
    }

private:
    std::vector<uint64_t> bits_;
};

struct LiqAttrDeleter {
    void operator()(liq_attr* p) const noexcept { liq_attr_destroy(p); }
};
struct LiqImageDeleter {
    void operator()(liq_image* p) const noexcept { liq_image_destroy(p); }
};
struct LiqResultDeleter {
    void operator()(liq_result* p) const noexcept { liq_result_destroy(p); }
};

// The picture's colours in order of first appearance (bottom row first), when at most limit.
std::optional<std::vector<uint32_t>> FewColours(const Picture& picture, size_t limit) {
    ColourSet seen;
    std::vector<uint32_t> colours;
    for (uint32_t y = 0; y < picture.height(); ++y) {
        const uint8_t* p = picture.row(y);
        for (uint32_t x = 0; x < picture.width(); ++x, p += 3) {
            const uint32_t c = Bgr(p);
            if (seen.Insert(c)) {
                // Tested only when a new colour turns up, so a picture with exactly limit colours
                // still passes; with a limit of 256 the 257th colour ends the scan.
                if (colours.size() == limit) return std::nullopt;
                colours.push_back(c);
            }
        }
    }
    return colours;
}

void SetEntry(MMIMAGEHEADER& header, size_t i, uint8_t red, uint8_t green, uint8_t blue) {
    header.bmiColors[i].bRed = red;
    header.bmiColors[i].bGreen = green;
    header.bmiColors[i].bBlue = blue;
    header.bmiColors[i].fcOptions = 0;
}

}  // namespace

// For 8-bit pictures this counts the indices in use, not distinct colours: two used palette
// entries of the same colour count as two. Depths other than 8 and 24 give nothing.
std::optional<uint32_t> CountColours(const Picture& picture) {
    if (picture.bits() == 8) {
        bool used[256] = {};
        for (uint32_t y = 0; y < picture.height(); ++y) {
            const uint8_t* p = picture.row(y);
            for (uint32_t x = 0; x < picture.width(); ++x) used[p[x]] = true;
        }
        return static_cast<uint32_t>(std::count(std::begin(used), std::end(used), true));
    }
    if (picture.bits() == 24) {
        ColourSet seen;
        uint32_t count = 0;
        for (uint32_t y = 0; y < picture.height(); ++y) {
            const uint8_t* p = picture.row(y);
            for (uint32_t x = 0; x < picture.width(); ++x, p += 3) count += seen.Insert(Bgr(p));
        }
        return count;
    }
    return std::nullopt;
}

std::span<const uint8_t> KvxLiteralIndices() {
    // Built once, on the first call, and kept until the program ends, so the returned span stays
    // valid for callers.
    static const std::vector<uint8_t> indices = [] {
        std::vector<uint8_t> v;
        for (uint32_t value = 0; value < 256; ++value)
            if (ESCGP_KVX_HAS_LITERAL_CODE(value)) v.push_back(static_cast<uint8_t>(value));
        return v;
    }();
    return indices;
}

bool IsPaletteOnly(FOURCC code) { return code == ESCGP_FORMAT_GIF || code == ESCGP_FORMAT_KVX; }

// An empty slots means all 256 indices in their natural order. The dither flag matters only when
// the quantiser runs, since an exact conversion has no error to spread.
std::optional<Picture> Palettise(const Picture& picture, bool dither, Error* error,
                                 std::span<const uint8_t> slots) {
    if (picture.bits() != 24) {
        *error = {"only 24-bit pictures are palettised", false};
        return std::nullopt;
    }
    const uint32_t w = picture.width(), h = picture.height();
    auto out = NewPicture(w, h, 8, error);
    if (!out) return std::nullopt;
    // Colour k of the chosen ones goes to index slot(k).
    const size_t slotCount = slots.empty() ? 256 : std::min<size_t>(slots.size(), 256);
    const auto slot = [&](size_t k) { return slots.empty() ? static_cast<uint8_t>(k) : slots[k]; };

    if (const auto colours = FewColours(picture, slotCount)) {
        std::unordered_map<uint32_t, uint8_t> index;
        for (size_t i = 0; i < colours->size(); ++i) {
            const uint32_t c = (*colours)[i];
            index.emplace(c, slot(i));
            SetEntry(out->header, slot(i), static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8),
                     static_cast<uint8_t>(c));
        }
        for (uint32_t y = 0; y < h; ++y) {
            const uint8_t* p = picture.row(y);
            uint8_t* q = out->row(y);
            // Every pixel's colour was collected by FewColours, so at() finds each one.
            for (uint32_t x = 0; x < w; ++x, p += 3) q[x] = index.at(Bgr(p));
        }
        return out;
    }

    // More colours than slots: libimagequant wants tightly packed red, green, blue, alpha.
    std::vector<uint8_t> rgba;
    std::vector<uint8_t> indices;
    try {
        // Widened to 64 bits before multiplying: 40000 x 40000 x 4 is 6.4 billion, which would
        // wrap in 32 bits.
        rgba.resize(uint64_t{w} * h * 4);
        indices.resize(uint64_t{w} * h);
    } catch (const std::bad_alloc&) {
        *error = {"not enough memory to quantise the picture", true};
        return std::nullopt;
    }
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* p = picture.row(y);
        uint8_t* q = rgba.data() + uint64_t{y} * w * 4;
        for (uint32_t x = 0; x < w; ++x, p += 3, q += 4) {
            q[0] = p[2];
            q[1] = p[1];
            q[2] = p[0];
            q[3] = 255;
        }
    }
    const std::unique_ptr<liq_attr, LiqAttrDeleter> attr{liq_attr_create()};
    if (!attr || liq_set_max_colors(attr.get(), static_cast<int>(slotCount)) != LIQ_OK) {
        *error = {"cannot start the colour quantiser", false};
        return std::nullopt;
    }
    // libimagequant reads the pixels from rgba without copying them, so that vector must outlive
    // liqImage; being declared earlier, it is destroyed later.
    const std::unique_ptr<liq_image, LiqImageDeleter> liqImage{liq_image_create_rgba(
        attr.get(), rgba.data(), static_cast<int>(w), static_cast<int>(h), 0)};
    liq_result* rawResult = nullptr;
    if (!liqImage || liq_image_quantize(liqImage.get(), attr.get(), &rawResult) != LIQ_OK) {
        *error = {"the colour quantiser cannot reduce this picture to " + std::to_string(slotCount) + " colours",
                  false};
        return std::nullopt;
    }
    const std::unique_ptr<liq_result, LiqResultDeleter> result{rawResult};
    liq_set_dithering_level(result.get(), dither ? 1.0f : 0.0f);
    if (liq_write_remapped_image(result.get(), liqImage.get(), indices.data(), indices.size()) != LIQ_OK) {
        *error = {"the colour quantiser failed", false};
        return std::nullopt;
    }
    // Read after remapping, which may still adjust the palette; it belongs to result and must not
    // be used once that is gone.
    const liq_palette* palette = liq_get_palette(result.get());
    for (unsigned i = 0; i < palette->count && i < slotCount; ++i)
        SetEntry(out->header, slot(i), palette->entries[i].r, palette->entries[i].g, palette->entries[i].b);
    if (slots.empty()) {
        for (uint32_t y = 0; y < h; ++y) std::memcpy(out->row(y), indices.data() + uint64_t{y} * w, w);
        return out;
    }
    // The quantiser numbers its colours from 0; they move to their slots.
    std::array<uint8_t, 256> toSlot{};
    // With slots {3, 7, 9}, the quantiser's index 1 becomes 7, matching where SetEntry put that
    // colour above.
    for (size_t k = 0; k < slotCount; ++k) toSlot[k] = slot(k);
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* src = indices.data() + uint64_t{y} * w;
        uint8_t* dst = out->row(y);
        for (uint32_t x = 0; x < w; ++x) dst[x] = toSlot[src[x]];
    }
    return out;
}

std::span<const uint8_t> PaletteSlotsFor(FOURCC code) {
    return code == ESCGP_FORMAT_KVX ? KvxLiteralIndices() : std::span<const uint8_t>{};
}

}  // namespace app_support
