// Fuzz target for the "TIFF" reader: palette and grey pictures in strips come out 8-bit,
// everything libtiff turns into colours 24-bit.
#include "reader_fuzz.h"
#include "mmio/procedures.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return escgp::fuzz::FuzzReader(escgp::mmio::kTiffProcedure, data, size);
}
