// Fuzz target for the "PNM " reader: the six PBM, PGM and PPM forms, plain and raw, any
// largest value; bitmaps and greymaps come out 8-bit, pixmaps 24-bit.
#include "reader_fuzz.h"
#include "mmio/procedures.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return escgp::fuzz::FuzzReader(escgp::mmio::kPnmProcedure, data, size, {.acceptsOnlyIdentified = true});
}
