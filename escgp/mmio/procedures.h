// The built-in IO procedures, one unit each.
#pragma once

#include "mmio/io_procedure.h"

namespace escgp::mmio {

extern const IoProcedure kBmpProcedure;   // "OS13": bitmap files
extern const IoProcedure kJpegProcedure;  // "JPEG"
extern const IoProcedure kGifProcedure;   // "GIFC"
extern const IoProcedure kPngProcedure;   // "PNG "
extern const IoProcedure kSgiProcedure;   // "RGB ": SGI image files
extern const IoProcedure kKvxProcedure;   // "KVX ": KVX and KVZ containers

}  // namespace escgp::mmio
