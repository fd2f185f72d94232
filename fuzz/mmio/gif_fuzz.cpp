// Fuzz target for the "GIFC" reader: the first image of the file, always 8-bit.
#include "reader_fuzz.h"
#include "mmio/procedures.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return escgp::fuzz::FuzzReader(escgp::mmio::kGifProcedure, data, size, {.only8Bit = true});
}
