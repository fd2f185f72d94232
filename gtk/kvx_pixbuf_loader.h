// The gdk-pixbuf loader for KVX and KVZ pictures: the two entry points gdk-pixbuf looks up in
// a loader module (built with GDK_PIXBUF_ENABLE_BACKEND, which the build defines), and the
// largest picture the loader takes.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>

namespace escgp::pixbuf {

// The loader runs inside every program that opens a picture, so a few hostile bytes claiming
// 65535 x 65535 pixels must not take 12 GiB from it: 16384 x 16384, as kvxtool's default.
inline constexpr uint32_t kMaxSide = 16384;
inline constexpr uint64_t kMaxPixels = uint64_t{kMaxSide} * kMaxSide;

}  // namespace escgp::pixbuf

extern "C" {
// Fills in the incremental loading functions (begin_load, load_increment, stop_load).
G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module);
// Names the format: "kvx", image/x-kvx and image/x-kvz, .kvx and .kvz, and the bytes at
// offsets 0 and 8 that mark a KVX or KVZ file.
G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info);
}
