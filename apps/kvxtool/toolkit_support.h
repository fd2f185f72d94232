// What the toolkit's commands share: the output step (format by OUT's extension, palettised
// for GIF and KVX) and the move between the picture's coordinates, which the command line
// uses (x to the right, y down from the top row), and the buffer's bottom-up rows.
#pragma once

#include <string>

#include "apps/kvxtool/common.h"

namespace kvxtool {

// Writes the result of a toolkit command; reports the failure itself. Returns the exit code.
int SaveResult(Image image, const std::string& out, const GlobalOptions& global);

// Checks OUT's extension before any work is done; reports the failure itself.
bool CheckOutputName(const std::string& out);

// Buffer row of the picture row y (0 at the top) in a picture of the given height.
inline int64_t BufferRow(int64_t pictureRow, uint32_t height) { return int64_t{height} - 1 - pictureRow; }

}  // namespace kvxtool
