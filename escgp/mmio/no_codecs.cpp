// The core library alone: BMP, SGI, PNM and KVX, and no procedure that needs a codec library.
#include "mmio/procedures.h"

namespace escgp::mmio {

std::span<const IoProcedure* const> CodecProcedures() { return {}; }

}  // namespace escgp::mmio
