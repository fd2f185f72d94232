// The built-in IO procedures, one unit each.
#pragma once

#include <span>

#include "mmio/io_procedure.h"

namespace escgp::mmio {

// The core's own: no library beyond the C++ runtime.
extern const IoProcedure kBmpProcedure;   // "OS13": bitmap files
extern const IoProcedure kSgiProcedure;   // "RGB ": SGI image files
extern const IoProcedure kKvxProcedure;   // "KVX ": KVX and KVZ containers

// Those built on a codec library (libjpeg, libpng, giflib).
extern const IoProcedure kJpegProcedure;  // "JPEG"
extern const IoProcedure kGifProcedure;   // "GIFC"
extern const IoProcedure kPngProcedure;   // "PNG "

// The codec procedures the library was built with, in identification order: codecs.cpp
// in the full library, no_codecs.cpp (none) in the core alone.
std::span<const IoProcedure* const> CodecProcedures();

}  // namespace escgp::mmio
