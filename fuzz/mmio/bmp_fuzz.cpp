// Fuzz target for the "OS13" reader. Bitmap files are identified by their own header, and a
// file cut short still reads, with the missing rows left 0.
#include "reader_fuzz.h"
#include "mmio/procedures.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return escgp::fuzz::FuzzReader(escgp::mmio::kBmpProcedure, data, size,
                                   {.acceptsOnlyIdentified = true, .readsEveryHeader = true});
}
