// The built-in IO procedures, one unit each.
#pragma once

#include "mmio/io_procedure.h"

namespace escgp::mmio {

extern const IoProcedure kBmpProcedure;  // "OS13": bitmap files

}  // namespace escgp::mmio
