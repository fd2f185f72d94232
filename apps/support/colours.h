// Colour work for the formats that hold palettised pictures only (GIF, KVX and KVZ): counting
// the colours a picture uses, and turning a 24-bit picture into a palettised one (exactly when
// it has few enough colours, through libimagequant otherwise). kvxtool and the Python module
// both palettise here, so that a picture written by either is the same file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "apps/support/picture.h"

namespace app_support {

// Distinct palette indices (8-bit) or distinct colours (24-bit) among the picture's pixels;
// padding bytes do not count. Nothing for other depths.
std::optional<uint32_t> CountColours(const Picture& picture);

// The palette indices that a KVX pixel stream stores in one byte (a literal code), in
// ascending order. A picture that uses no others always fits the width x height bytes
// readers take.
std::span<const uint8_t> KvxLiteralIndices();

// Formats whose files hold at most 256 colours and only palettised pictures.
bool IsPaletteOnly(FOURCC code);

// An 8-bit palettised copy of a 24-bit picture whose colours sit on the palette indices in
// slots (every index 0 to 255 when slots is empty), at most one colour per slot. With no
// more colours than slots every pixel keeps its exact colour (in order of first appearance,
// bottom row first); with more, libimagequant chooses as many as there are slots (dithered
// unless dither is false). Nothing, with the error, for other depths, when memory is short
// or when quantising fails.
std::optional<Picture> Palettise(const Picture& picture, bool dither, Error* error,
                                 std::span<const uint8_t> slots = {});

// The palette slots a 24-bit picture is palettised on for the palette-only format code:
// KvxLiteralIndices() for KVX, so that its stream never outgrows the width x height bytes
// readers take; empty (every index) for the others.
std::span<const uint8_t> PaletteSlotsFor(FOURCC code);

}  // namespace app_support
