// Writing pictures through the multimedia layer in pieces, as a caller streaming rows does.
#pragma once

#include <string>

#include "escgp/image.h"
#include "escgp/mmio.h"

namespace escgp::test {

// The picture (header and bottom-up pixel data) written through the procedure once whole
// and again a row at a time, into files named "whole", "rows" and "short" plus extension in
// a fresh folder: the rows must make the same file, a byte past the picture must fail the
// file, and data one row short must fail and leave no file. Failures name bits.
void ExpectRowsMakeTheWholeFile(FOURCC procedure, const MMIMAGEHEADER& header, const uint8_t* pixels,
                                const std::string& extension);

}  // namespace escgp::test
