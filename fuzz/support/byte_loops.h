// The fuzz targets' own loops over every byte of a picture: checks, and filling. They are
// built without coverage instrumentation (see fuzz/CMakeLists.txt), so that a run costs no
// coverage callback per byte and the fuzzer's view of the code under test stays its own.
// Each check returns what it found; the target turns that into a failed check where it is
// called, so that the report names the target's line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace escgp::fuzz {

// True when every one of the n bytes at p is 0.
bool AllZero(const uint8_t* p, size_t n);

// True when the bytes past rowBytes in each of rows rows of stride bytes are all 0.
bool RowPaddingZero(const uint8_t* pixels, uint64_t stride, uint64_t rowBytes, uint64_t rows);

// Reads every byte (a sum, so that the reads are not dropped): a byte the code under test
// left undefined or out of bounds shows under the sanitizers.
uint8_t TouchAll(const uint8_t* p, size_t n);

// True when the bottom-up rows of decoded (stride bytes each, height rows) hold, for the
// top-down rows of original (same stride), index[original pixel] in the first width bytes
// and 0 in the rest.
bool RowsMatchThroughIndex(const uint8_t* decoded, const uint8_t* original, const uint8_t* index,
                           uint64_t width, uint64_t height, uint64_t stride);

// Fills the first width bytes of each of height rows of stride bytes with the payload's
// bytes repeated in row order (0 for an empty payload); the rest of each row is left alone.
void FillRepeating(uint8_t* rows, uint64_t width, uint64_t height, uint64_t stride,
                   std::span<const uint8_t> payload);

// Rewrites the checksum of every whole chunk of a PNG file (the 8-byte signature, then
// length, type, body, checksum), so that a mutated chunk reaches the chunk's reader instead of
// failing its checksum. Stops at the first chunk that runs past the end of the bytes.
void FixPngChecksums(std::span<uint8_t> file);

}  // namespace escgp::fuzz
