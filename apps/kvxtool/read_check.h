// Reading a picture with the reader's report: what info shows and what convert and batch
// decide by. A picture whose data ends early or is damaged is refused unless the caller
// allows it; what the image form leaves out (alpha, further frames) becomes warnings. The
// words for the report are the ones the Python module shares (apps/support/reading.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "apps/kvxtool/common.h"
#include "apps/support/reading.h"
#include "escgp/read_report.h"

namespace kvxtool {

using app_support::ProblemText;
using app_support::StatusName;

// The notes of what reading left out of the picture (alpha, further frames), for warnings.
std::vector<std::string> LeftOut(const EscGpReadReport& report);

// Reads path like LoadImage, filling *report. An incomplete picture is refused (nothing,
// with ProblemText and a hint at --allow-incomplete as the reason) unless allowIncomplete.
std::optional<Image> LoadReported(const std::string& path, uint64_t maxPixels, bool allowIncomplete,
                                  EscGpReadReport* report, std::string* reason);

}  // namespace kvxtool
