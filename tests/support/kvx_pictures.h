// 8-bit pictures for the KVX encoder's and IO procedure's tests: made in code, encoded,
// written through the layer, decoded back and compared.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "escgp/mmio.h"
#include "encode/kvx_encoder.h"

namespace escgp::test {

constexpr FOURCC kKvxCode = ESCGP_FOURCC('K', 'V', 'X', ' ');
constexpr kvx::Parse kParses[] = {kvx::Parse::kFast, kvx::Parse::kOptimal};

inline const char* Name(kvx::Parse parse) { return parse == kvx::Parse::kFast ? "fast" : "optimal"; }

// An 8-bit picture as tests think of it: top row first, no padding.
struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;                 // width * height indices
    std::vector<std::array<uint8_t, 3>> colours;  // 256 entries: red, green, blue

    uint8_t at(uint32_t x, uint32_t y) const { return pixels[uint64_t{y} * width + x]; }
};

// 256 different colours.
std::vector<std::array<uint8_t, 3>> DistinctColours();
// A width x height picture of value(x, y), in DistinctColours.
Picture MakePicture(uint32_t width, uint32_t height, const std::function<uint8_t(uint32_t, uint32_t)>& value);
// Pixels drawn from alphabet at random (repeatably for a seed).
Picture RandomPicture(uint32_t width, uint32_t height, const std::vector<uint8_t>& alphabet, uint32_t seed);
// 0, 1, ..., 255.
std::vector<uint8_t> AllValues();

// The rows as the encoder takes them: top row first, padded, slack behind.
std::vector<uint8_t> PaddedRows(const Picture& p);
// The picture's stream in the given parse.
kvx::Codes Encode(const Picture& p, kvx::Parse parse);

// Writes p through the multimedia layer. Padding bytes in the handed-over buffer hold
// 0xA5, which the file must not carry. True when the layer committed the file.
bool WriteKvx(const std::string& path, const Picture& p, kvx::Parse parse);

// Decodes a whole file with the library's decoder, as the converter does.
struct Decoded {
    bool ok = false;
    Picture picture;
};
Decoded DecodeBytes(const std::vector<uint8_t>& file);

// Same sizes, same indices, same palette.
::testing::AssertionResult SamePicture(const Picture& have, const Picture& want);
// Same sizes and the same colour at every pixel, through a one-to-one renumbering of the
// indices that are used.
::testing::AssertionResult SameColours(const Picture& have, const Picture& want);

}  // namespace escgp::test
