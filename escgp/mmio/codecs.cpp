// The full library: the procedures built on libpng, giflib and libjpeg join the core's.
#include "mmio/procedures.h"

namespace escgp::mmio {

std::span<const IoProcedure* const> CodecProcedures() {
    // Between KVX and SGI in identification order; each has a signature of its own.
    static const IoProcedure* const kCodecs[] = {&kPngProcedure, &kGifProcedure, &kJpegProcedure};
    return kCodecs;
}

}  // namespace escgp::mmio
