// Loads KVX and KVZ pictures for every program that uses gdk-pixbuf (image viewers, file
// choosers' previews, thumbnailers).
//
// The picture is one compressed stream whose back-references reach into rows already made,
// and the library decodes a whole file at once, so the loader gathers the bytes as they
// arrive and decodes when the last has come. It describes the first 64, 128, 256, ... bytes
// as they arrive, so that the picture's size is known, the program told and the pixbuf
// prepared as soon as the "bmp " chunk has arrived, and a picture above the pixel limit is
// refused before the rest of the file is taken in. The first "bmp " chunk a description of
// part of the file finds is the one the whole file's description and the decoder find: the
// chunks before it lie inside that part and do not change as more bytes arrive.
//
// Bad bytes end in a GError with the reason and never in an abort: nothing thrown leaves an
// entry point, and no GLib call that aborts on failure takes a size from the file.
#include "kvx_pixbuf_loader.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "escgp/decode.h"
#include "escgp/escgp.hpp"
#include "escgp/image.h"
#include "escgp/kvx_describe.h"
#include "escgp/kvx_format.h"

namespace {

using escgp::pixbuf::kMaxPixels;
using escgp::pixbuf::kMaxSide;

// The decoder takes the content's length as 32 bits and reads up to 2000 zero bytes behind it.
constexpr uint64_t kMaxFileBytes = std::numeric_limits<uint32_t>::max() - ESCGP_LOAD_ZERO_TAIL;
// The first look at the bytes: the head, a short format chunk and the "bmp " chunk's fields.
constexpr uint64_t kFirstLook = 64;
static_assert(kFirstLook >= ESCGP_KVX_HEAD_SIZE);

struct PixbufUnref {
    void operator()(GdkPixbuf* p) const noexcept { g_object_unref(p); }
};
using OwnedPixbuf = std::unique_ptr<GdkPixbuf, PixbufUnref>;

// Why a load failed, kept so that every later call reports the same.
struct Failure {
    GdkPixbufError code = GDK_PIXBUF_ERROR_FAILED;
    std::string text;  // empty when the text could not be made

    const char* Text() const {
        if (!text.empty()) return text.c_str();
        return code == GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY ? "Not enough memory to load the KVX picture"
                                                            : "The KVX loader failed";
    }
};

struct Load {
    GdkPixbufModuleSizeFunc sizeFunc = nullptr;
    GdkPixbufModulePreparedFunc preparedFunc = nullptr;
    GdkPixbufModuleUpdatedFunc updatedFunc = nullptr;
    gpointer user = nullptr;

    std::vector<uint8_t> bytes;      // the file so far
    uint64_t nextLook = kFirstLook;  // how many bytes the next look reads, once they have come
    bool sized = false;              // the picture's size is known and accepted
    uint32_t width = 0;
    uint32_t height = 0;
    OwnedPixbuf pixbuf;              // prepared once sized
    bool failed = false;
    Failure failure;
};

void Report(const Failure& failure, GError** error) {
    if (error && *error) return;  // one reason per call
    g_set_error_literal(error, GDK_PIXBUF_ERROR, failure.code, failure.Text());
}

// Records the reason, reports it and returns FALSE; later calls report the same reason.
gboolean Fail(Load& load, GError** error, GdkPixbufError code, std::string text) {
    load.failed = true;
    load.failure = {code, std::move(text)};
    Report(load.failure, error);
    return FALSE;
}

std::string Size(uint32_t width, uint32_t height) {
    return std::to_string(width) + " x " + std::to_string(height);
}

gboolean FailBroken(Load& load, GError** error, const std::string& problem) {
    return Fail(load, error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                "Broken KVX picture: " + (problem.empty() ? std::string{"it does not decode"} : problem));
}

gboolean FailNotKvx(Load& load, GError** error) {
    return Fail(load, error, GDK_PIXBUF_ERROR_UNKNOWN_TYPE,
                "Not a KVX or KVZ picture: the file does not start with \"RIFF\" and the form \"" ESCGP_KVX_FORM_KVX
                "\" or \"" ESCGP_KVX_FORM_KVZ "\"");
}

gboolean FailMemory(Load& load, GError** error, const std::string& what) {
    return Fail(load, error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "Not enough memory " + what);
}

// The picture's size is known: refuses it when the pixbuf could not hold it or it is too
// large, tells the program (which may ask for the size alone), and prepares the pixbuf.
gboolean TakeSize(Load& load, uint32_t width, uint32_t height, GError** error) {
    if (width == 0 || height == 0)
        return FailBroken(load, error, "the picture has no pixels (" + Size(width, height) + ")");
    // Both are at most 65535, so the product cannot wrap.
    if (uint64_t{width} * height > kMaxPixels)
        return Fail(load, error, GDK_PIXBUF_ERROR_FAILED,
                    "The KVX picture is " + Size(width, height) + " pixels, more than the " +
                        Size(kMaxSide, kMaxSide) + " (" + std::to_string(kMaxPixels) + " pixels) this loader takes");
    load.sized = true;
    load.width = width;
    load.height = height;
    if (load.sizeFunc) {
        int w = static_cast<int>(width);
        int h = static_cast<int>(height);
        load.sizeFunc(&w, &h, load.user);
        // gdk_pixbuf_get_file_info asks for no pixels once it has the size.
        if (w <= 0 || h <= 0)
            return Fail(load, error, GDK_PIXBUF_ERROR_FAILED, "Loading stopped at the size, as the program asked");
    }
    // At most kMaxPixels x 3 bytes, well inside what gdk-pixbuf's sizes hold. Null when the
    // memory cannot be had; gdk_pixbuf_new does not abort for that.
    load.pixbuf.reset(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, static_cast<int>(width), static_cast<int>(height)));
    if (!load.pixbuf) return FailMemory(load, error, "for a picture of " + Size(width, height) + " pixels");
    // What a program shows of the prepared pixbuf before the pixels come: black, not old memory.
    gdk_pixbuf_fill(load.pixbuf.get(), 0x000000ff);
    if (load.preparedFunc) load.preparedFunc(load.pixbuf.get(), nullptr, load.user);
    return TRUE;
}

// The reason a file is broken: the first problem the description of its count bytes finds.
std::string ProblemOf(const uint8_t* bytes, uint64_t count) {
    EscGpKvxDescription* raw = nullptr;
    if (EscGpDescribeKvx(bytes, count, &raw) != ESCGP_KVX_DESCRIBED) return {};
    const escgp::OwnedKvxDescription description{raw};
    for (uint32_t i = 0; i < description->findingCount; ++i)
        if (description->findings[i].severity == ESCGP_KVX_PROBLEM) return description->findings[i].text;
    return {};
}

// Describes the first length bytes (final: all of them and the zero tail behind, which the
// decoder reads as part of the file) and takes the picture's size when the "bmp " chunk is
// among them. TRUE unless the load failed.
gboolean Look(Load& load, uint64_t length, bool final, GError** error) {
    EscGpKvxDescription* raw = nullptr;
    const uint32_t status = EscGpDescribeKvx(load.bytes.data(), length, &raw);
    const escgp::OwnedKvxDescription description{raw};
    switch (status) {
        case ESCGP_KVX_DESCRIBED:
            if (description->hasBitmap) return TakeSize(load, description->width, description->height, error);
            if (!final) return TRUE;
            // The reason from the file as it is, without the tail.
            return FailBroken(load, error, ProblemOf(load.bytes.data(), length - ESCGP_LOAD_ZERO_TAIL));
        case ESCGP_KVX_NOT_KVX:
            // Looks take at least the head, so the answer does not change with more bytes.
            return FailNotKvx(load, error);
        default:
            // No memory for the description: another look later, or the reason at the end.
            return final ? FailMemory(load, error, "to describe the file") : TRUE;
    }
}

// The decoder's picture, bottom row first, into the pixbuf's rows, top row first.
void Fill(GdkPixbuf* pixbuf, const uint8_t* pixels, const MMIMAGEHEADER& header) {
    const uint32_t width = header.bmiHeader.cx;
    const uint32_t height = header.bmiHeader.cy;
    const uint64_t stride = EscGpRowStride(&header);
    const uint64_t rowstride = static_cast<uint64_t>(gdk_pixbuf_get_rowstride(pixbuf));
    guchar* const out = gdk_pixbuf_get_pixels(pixbuf);
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* in = pixels + stride * (height - 1 - y);
        guchar* rgb = out + rowstride * y;
        for (uint32_t x = 0; x < width; ++x, rgb += 3) {
            const RGB2& colour = header.bmiColors[in[x]];
            rgb[0] = colour.bRed;
            rgb[1] = colour.bGreen;
            rgb[2] = colour.bBlue;
        }
    }
}

gboolean Finish(Load& load, GError** error) {
    if (load.failed) {
        Report(load.failure, error);
        return FALSE;
    }
    if (load.bytes.size() < ESCGP_KVX_HEAD_SIZE)
        return Fail(load, error, GDK_PIXBUF_ERROR_UNKNOWN_TYPE,
                    "Not a KVX or KVZ picture: " + std::to_string(load.bytes.size()) +
                        " bytes are too few for the head of one");
    const auto content = static_cast<uint32_t>(load.bytes.size());  // at most kMaxFileBytes
    load.bytes.resize(load.bytes.size() + ESCGP_LOAD_ZERO_TAIL, 0);  // the tail the decoder may read
    // A "bmp " chunk cut off inside its fields still gives the decoder a picture, its missing
    // bytes read from the tail; the description of the same bytes finds the same chunk.
    if (!load.sized && !Look(load, load.bytes.size(), true, error)) return FALSE;

    MMIMAGEHEADER header{};
    const escgp::OwnedBuffer pixels = escgp::AdoptBuffer(EscGpDecodeKvxImage(load.bytes.data(), content, &header));
    if (!pixels) {
        const std::string problem = ProblemOf(load.bytes.data(), content);
        if (problem.empty())
            return FailMemory(load, error, "to decode a picture of " + Size(load.width, load.height) + " pixels");
        return FailBroken(load, error, problem);
    }
    // The description that sized the picture and the decoder follow the same walk.
    if (header.bmiHeader.cx != load.width || header.bmiHeader.cy != load.height || header.bmiHeader.cBitCount != 8)
        return FailBroken(load, error, "the decoder read a picture of " +
                                           Size(header.bmiHeader.cx, header.bmiHeader.cy) + " pixels, the description " +
                                           Size(load.width, load.height));
    std::vector<uint8_t>{}.swap(load.bytes);  // the file is no longer needed
    Fill(load.pixbuf.get(), pixels.get(), header);
    if (load.updatedFunc)
        load.updatedFunc(load.pixbuf.get(), 0, 0, static_cast<int>(load.width), static_cast<int>(load.height), load.user);
    return TRUE;
}

gboolean Gather(Load& load, const guchar* buf, guint size, GError** error) {
    if (load.failed) {
        Report(load.failure, error);
        return FALSE;
    }
    if (size > kMaxFileBytes - load.bytes.size())
        return Fail(load, error, GDK_PIXBUF_ERROR_FAILED,
                    "The file is larger than a KVX picture can be (" + std::to_string(kMaxFileBytes) + " bytes)");
    load.bytes.insert(load.bytes.end(), buf, buf + size);
    // Each look reads twice the bytes of the one before, so that all of them together read
    // less than twice the bytes up to the "bmp " chunk, whatever the pieces.
    while (!load.sized && load.bytes.size() >= load.nextLook) {
        if (!Look(load, load.nextLook, false, error)) return FALSE;
        load.nextLook *= 2;
    }
    return TRUE;
}

// Runs an entry point's body; memory that runs out, and anything else thrown, becomes the
// load's failure instead of leaving through gdk-pixbuf's C frames.
template <typename Body>
gboolean Guarded(Load& load, GError** error, Body&& body) noexcept {
    GdkPixbufError code = GDK_PIXBUF_ERROR_FAILED;
    try {
        return std::forward<Body>(body)();
    } catch (const std::bad_alloc&) {
        code = GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY;
    } catch (...) {
    }
    if (!load.failed) {
        load.failed = true;
        load.failure.code = code;  // and no text: making one could throw again
    }
    Report(load.failure, error);
    return FALSE;
}

gpointer BeginLoad(GdkPixbufModuleSizeFunc sizeFunc, GdkPixbufModulePreparedFunc preparedFunc,
                   GdkPixbufModuleUpdatedFunc updatedFunc, gpointer user, GError** error) noexcept {
    Load* load = new (std::nothrow) Load;
    if (!load) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                            "Not enough memory to load the KVX picture");
        return nullptr;
    }
    load->sizeFunc = sizeFunc;
    load->preparedFunc = preparedFunc;
    load->updatedFunc = updatedFunc;
    load->user = user;
    return load;
}

gboolean LoadIncrement(gpointer context, const guchar* buf, guint size, GError** error) noexcept {
    Load& load = *static_cast<Load*>(context);
    return Guarded(load, error, [&] { return Gather(load, buf, size, error); });
}

// gdk-pixbuf calls this once for every begin_load, after a failure too.
gboolean StopLoad(gpointer context, GError** error) noexcept {
    const std::unique_ptr<Load> load{static_cast<Load*>(context)};
    return Guarded(*load, error, [&] { return Finish(*load, error); });
}

// A KVX or KVZ file: "RIFF", any RIFF size, then the form.
static_assert(sizeof(ESCGP_KVX_RIFF_TAG) - 1 == ESCGP_KVX_RIFF_SIZE_OFFSET);
static_assert(ESCGP_KVX_RIFF_SIZE_OFFSET + 4 == ESCGP_KVX_FORM_OFFSET);
constexpr char kKvxSignature[] = ESCGP_KVX_RIFF_TAG "xxxx" ESCGP_KVX_FORM_KVX;
constexpr char kKvzSignature[] = ESCGP_KVX_RIFF_TAG "xxxx" ESCGP_KVX_FORM_KVZ;
// ' ' must match, 'x' is any byte.
constexpr char kSignatureMask[] = "    xxxx        ";
static_assert(sizeof(kKvxSignature) == sizeof(kSignatureMask) && sizeof(kKvzSignature) == sizeof(kSignatureMask));

}  // namespace

extern "C" G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module) {
    module->begin_load = BeginLoad;
    module->load_increment = LoadIncrement;
    module->stop_load = StopLoad;
}

extern "C" G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info) {
    // gdk-pixbuf takes these as they are and never frees or changes them.
    static GdkPixbufModulePattern signature[] = {
        {const_cast<char*>(kKvxSignature), const_cast<char*>(kSignatureMask), 100},
        {const_cast<char*>(kKvzSignature), const_cast<char*>(kSignatureMask), 100},
        {nullptr, nullptr, 0},
    };
    static const gchar* mimeTypes[] = {"image/x-kvx", "image/x-kvz", nullptr};
    static const gchar* extensions[] = {"kvx", "kvz", nullptr};
    info->name = const_cast<gchar*>("kvx");
    info->signature = signature;
    info->description = const_cast<gchar*>("KVX and KVZ pictures");
    info->mime_types = const_cast<gchar**>(mimeTypes);
    info->extensions = const_cast<gchar**>(extensions);
    // Every load keeps its state in its own context, and the library keeps none between calls.
    info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = const_cast<gchar*>("other");
}
