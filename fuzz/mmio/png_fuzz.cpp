// Fuzz target for the "PNG " reader: palettised and grey pictures come out 8-bit, colour
// ones 24-bit.
#include "reader_fuzz.h"
#include "mmio/procedures.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return escgp::fuzz::FuzzReader(escgp::mmio::kPngProcedure, data, size);
}
