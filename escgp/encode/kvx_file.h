// The container around an encoded pixel stream: the head, one "pal " chunk holding the
// palette with the shortest mask, and the "bmp " chunk's header, after which the stream
// follows as it is.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "escgp/image.h"

namespace escgp::kvx {

// A "pal " body for palette: only the entries that differ from their predecessor are
// stored (black before the first), which is the shortest body a reader turns back into
// the same 256 entries.
std::vector<uint8_t> PaletteBody(const std::array<RGB2, 256>& palette);

// The file's bytes up to its pixel stream of streamSize bytes: "RIFF" and the size of the
// rest, the KVZ form when kvz is set and the KVX form otherwise, an empty format chunk, the
// "pal " chunk and the "bmp " chunk's header (width, height, 20 zero bytes). Nothing when
// the whole file would be too large for the RIFF size.
std::optional<std::vector<uint8_t>> ContainerHead(bool kvz, const std::array<RGB2, 256>& palette,
                                                  uint16_t width, uint16_t height,
                                                  uint64_t streamSize);

}  // namespace escgp::kvx
