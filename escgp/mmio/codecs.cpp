// The full library: the procedures built on libpng, giflib, libjpeg and libtiff join the core's.
#include "mmio/procedures.h"

namespace escgp::mmio {

std::span<const IoProcedure* const> CodecProcedures() {
    // Between KVX and SGI in identification order; each has a signature of its own.
    static const IoProcedure* const kCodecs[] = {&kPngProcedure, &kGifProcedure, &kJpegProcedure,
                                                 &kTiffProcedure};
    return kCodecs;
}

}  // namespace escgp::mmio
