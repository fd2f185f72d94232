// Feeds arbitrary bytes to the gdk-pixbuf loader's incremental entry points as gdk-pixbuf
// calls them: once in one piece and once in pieces of varying size. Both loads must end the
// same way; a picture must be the decoder's, pixel for pixel; a refusal must carry a reason;
// the loader must refuse exactly the files the decoder refuses and the pictures above its
// limit; and the program's callbacks must come in order, within the picture.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "escgp/decode.h"
#include "escgp/escgp.hpp"
#include "escgp/kvx_describe.h"
#include "kvx_pixbuf_loader.h"
#include "reader_fuzz.h"

namespace {

// Each input is loaded twice and decoded once more to compare, three expansions of its
// stream under the sanitizers and the decoder's comparison callbacks, and turned into RGB
// twice: a 64th of the other targets' cap (1024 pixels) keeps the runs as quick as theirs.
// The loader's own paths do not change with the picture's size past a few rows; the size
// step still sees every size a file claims.
constexpr uint64_t kMaxFuzzPixels = escgp::fuzz::kMaxFuzzPixels / 64;

// What one load told its program, and how it ended.
struct Outcome {
    int sized = 0;
    int width = 0;
    int height = 0;
    bool tooLargeToFuzz = false;  // the size step turned the picture down, as a program may
    int prepared = 0;
    int updated = 0;
    GdkPixbuf* pixbuf = nullptr;  // the prepared pixbuf, one reference held here
    bool ok = false;
    bool gaveReason = false;
};

void OnSize(int* width, int* height, gpointer data) {
    auto& o = *static_cast<Outcome*>(data);
    ESCGP_FUZZ_CHECK(o.sized == 0 && o.prepared == 0);
    ESCGP_FUZZ_CHECK(*width >= 1 && *height >= 1);
    ESCGP_FUZZ_CHECK(uint64_t(*width) * uint64_t(*height) <= escgp::pixbuf::kMaxPixels);
    ++o.sized;
    o.width = *width;
    o.height = *height;
    // Filling pictures of up to 268 million pixels takes a sanitized run far too long; the
    // size step is fuzzed all the same, and a program may turn a picture down here too.
    if (uint64_t(*width) * uint64_t(*height) > kMaxFuzzPixels) {
        o.tooLargeToFuzz = true;
        *width = 0;
        *height = 0;
    }
}

void OnPrepared(GdkPixbuf* pixbuf, GdkPixbufAnimation* animation, gpointer data) {
    auto& o = *static_cast<Outcome*>(data);
    ESCGP_FUZZ_CHECK(o.sized == 1 && o.prepared == 0 && animation == nullptr && pixbuf != nullptr);
    ESCGP_FUZZ_CHECK(gdk_pixbuf_get_width(pixbuf) == o.width && gdk_pixbuf_get_height(pixbuf) == o.height);
    ++o.prepared;
    o.pixbuf = GDK_PIXBUF(g_object_ref(pixbuf));
}

void OnUpdated(GdkPixbuf* pixbuf, int x, int y, int width, int height, gpointer data) {
    auto& o = *static_cast<Outcome*>(data);
    ESCGP_FUZZ_CHECK(o.prepared == 1 && pixbuf == o.pixbuf);
    ESCGP_FUZZ_CHECK(x >= 0 && y >= 0 && width >= 0 && height >= 0 && x + width <= o.width && y + height <= o.height);
    ++o.updated;
}

const GdkPixbufModule& Module() {
    static const GdkPixbufModule module = [] {
        GdkPixbufModule m;
        std::memset(&m, 0, sizeof m);
        fill_vtable(&m);
        return m;
    }();
    return module;
}

// Every call that fails must say why, and gdk-pixbuf calls stop_load after a failed increment.
Outcome Load(const uint8_t* data, size_t size, bool inPieces) {
    const GdkPixbufModule& module = Module();
    Outcome o;
    GError* error = nullptr;
    gpointer context = module.begin_load(OnSize, OnPrepared, OnUpdated, &o, &error);
    ESCGP_FUZZ_CHECK(context != nullptr && error == nullptr);
    bool fed = true;
    for (size_t at = 0, i = 0; at < size && fed; ++i) {
        // pieces of 1 to 97 bytes, changing with the input's length
        const size_t piece = inPieces ? 1 + (i * 31 + size) % 97 : size;
        const size_t n = piece < size - at ? piece : size - at;
        fed = module.load_increment(context, data + at, static_cast<guint>(n), &error);
        ESCGP_FUZZ_CHECK(fed == (error == nullptr));
        at += n;
    }
    if (!fed) {
        o.gaveReason = error->message && std::strlen(error->message) > 0;
        g_clear_error(&error);
        ESCGP_FUZZ_CHECK(!module.stop_load(context, nullptr));
        return o;
    }
    o.ok = module.stop_load(context, &error);
    ESCGP_FUZZ_CHECK(o.ok == (error == nullptr));
    if (!o.ok) o.gaveReason = error->message && std::strlen(error->message) > 0;
    g_clear_error(&error);
    ESCGP_FUZZ_CHECK(!o.ok || (o.prepared == 1 && o.updated >= 1));
    return o;
}

bool SamePixels(GdkPixbuf* a, GdkPixbuf* b) {
    const int rowBytes = gdk_pixbuf_get_width(a) * 3;
    for (int y = 0; y < gdk_pixbuf_get_height(a); ++y)
        if (std::memcmp(gdk_pixbuf_read_pixels(a) + y * gdk_pixbuf_get_rowstride(a),
                        gdk_pixbuf_read_pixels(b) + y * gdk_pixbuf_get_rowstride(b), static_cast<size_t>(rowBytes)) != 0)
            return false;
    return true;
}

// The decoder's picture for the same bytes, through its palette.
void CheckAgainstDecoder(const Outcome& o, const uint8_t* data, size_t size) {
    const escgp::fuzz::LoadedCopy loaded{{data, size}};
    // The picture the decoder would make: the description of the same bytes (the tail too)
    // finds it. Pictures too large to fill quickly are left to the size checks.
    EscGpKvxDescription* raw = nullptr;
    EscGpDescribeKvx(loaded.data(), size + ESCGP_LOAD_ZERO_TAIL, &raw);
    const escgp::OwnedKvxDescription d{raw};
    if (d && d->hasBitmap) {
        const uint64_t pixels = uint64_t{d->width} * d->height;
        if (pixels > escgp::pixbuf::kMaxPixels) ESCGP_FUZZ_CHECK(!o.ok && o.sized == 0);
        if (pixels > kMaxFuzzPixels) return;
    }
    MMIMAGEHEADER header{};
    const escgp::OwnedBuffer pixels =
        escgp::AdoptBuffer(EscGpDecodeKvxImage(loaded.data(), static_cast<uint32_t>(size), &header));
    const uint32_t width = header.bmiHeader.cx, height = header.bmiHeader.cy;
    const bool decodes = pixels && width >= 1 && height >= 1;
    ESCGP_FUZZ_CHECK(o.ok == decodes);
    if (!o.ok) return;
    ESCGP_FUZZ_CHECK(gdk_pixbuf_get_width(o.pixbuf) == int(width) && gdk_pixbuf_get_height(o.pixbuf) == int(height));
    const uint64_t stride = EscGpRowStride(&header);
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* in = pixels.get() + stride * (height - 1 - y);
        const guchar* rgb = gdk_pixbuf_read_pixels(o.pixbuf) + int64_t{gdk_pixbuf_get_rowstride(o.pixbuf)} * y;
        for (uint32_t x = 0; x < width; ++x, rgb += 3) {
            const RGB2& c = header.bmiColors[in[x]];
            ESCGP_FUZZ_CHECK(rgb[0] == c.bRed && rgb[1] == c.bGreen && rgb[2] == c.bBlue);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > escgp::fuzz::kMaxFuzzInput) return 0;
    const Outcome whole = Load(data, size, false);
    const Outcome pieces = Load(data, size, true);
    for (const Outcome* o : {&whole, &pieces}) ESCGP_FUZZ_CHECK(o->ok || o->gaveReason);
    ESCGP_FUZZ_CHECK(whole.ok == pieces.ok && whole.sized == pieces.sized);
    ESCGP_FUZZ_CHECK(whole.width == pieces.width && whole.height == pieces.height);
    if (whole.ok) ESCGP_FUZZ_CHECK(SamePixels(whole.pixbuf, pieces.pixbuf));
    ESCGP_FUZZ_CHECK(whole.tooLargeToFuzz == pieces.tooLargeToFuzz);
    if (!whole.tooLargeToFuzz) CheckAgainstDecoder(whole, data, size);
    for (const Outcome* o : {&whole, &pieces})
        if (o->pixbuf) g_object_unref(o->pixbuf);
    return 0;
}
