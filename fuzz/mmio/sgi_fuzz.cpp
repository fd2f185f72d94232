// Fuzz target for the "RGB " reader: verbatim and RLE files of 1 to 4 channels of 1 or 2
// bytes, coming out 8-bit (one channel) or 24-bit.
#include "reader_fuzz.h"
#include "mmio/procedures.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return escgp::fuzz::FuzzReader(escgp::mmio::kSgiProcedure, data, size);
}
