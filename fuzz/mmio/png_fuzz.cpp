// Fuzz target for the "PNG " reader: palettised and grey pictures come out 8-bit, colour
// ones 24-bit.
//
// Every chunk's checksum is made right before the reader sees the file. Otherwise nearly
// every mutant fails the checksum of the chunk it changed, and the fuzzer never gets past
// the first damaged chunk to the header, palette, transparency and pixel paths behind it.
#include "mmio/procedures.h"
#include "reader_fuzz.h"
#include "support/byte_loops.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return escgp::fuzz::FuzzReader(escgp::mmio::kPngProcedure, data, size,
                                   {.prepare = escgp::fuzz::FixPngChecksums});
}
