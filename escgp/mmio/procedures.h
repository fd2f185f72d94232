// The built-in IO procedures, one unit each.
#pragma once

#include <span>

#include "mmio/io_procedure.h"

namespace escgp::mmio {

// The core's own: no library beyond the C++ runtime.
extern const IoProcedure kBmpProcedure;   // "OS13": bitmap files
extern const IoProcedure kSgiProcedure;   // "RGB ": SGI image files
extern const IoProcedure kKvxProcedure;   // "KVX ": KVX and KVZ containers
extern const IoProcedure kPnmProcedure;   // "PNM ": PBM, PGM and PPM files

// Those built on a codec library (libjpeg, libpng, giflib, libtiff).
extern const IoProcedure kJpegProcedure;  // "JPEG"
extern const IoProcedure kGifProcedure;   // "GIFC"
extern const IoProcedure kPngProcedure;   // "PNG "
extern const IoProcedure kTiffProcedure;  // "TIFF"

// The codec procedures the library was built with, in identification order: codecs.cpp
// in the full library, no_codecs.cpp (none) in the core alone.
std::span<const IoProcedure* const> CodecProcedures();

}  // namespace escgp::mmio
