// Reading a picture with the reader's report: what info shows and what convert and batch
// decide by. A picture whose data ends early or is damaged is refused unless the caller
// allows it; what the image form leaves out (alpha, further frames) becomes warnings.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "apps/kvxtool/common.h"
#include "escgp/read_report.h"

namespace kvxtool {

// The report's level in info's words: "complete", "complete with notes", "incomplete",
// "broken" (the JSON "status" field).
const char* StatusName(const EscGpReadReport& report);

// One line for a picture that cannot be taken as it is: "incomplete, 24 of 48 rows: the file
// ends inside row 25 of 48", or the reason a broken one cannot be read. Empty for complete
// pictures.
std::string ProblemText(const EscGpReadReport& report);

// The notes of what reading left out of the picture (alpha, further frames), for warnings.
std::vector<std::string> LeftOut(const EscGpReadReport& report);

// Reads path like LoadImage, filling *report. An incomplete picture is refused (nothing,
// with ProblemText and a hint at --allow-incomplete as the reason) unless allowIncomplete.
std::optional<Image> LoadReported(const std::string& path, uint64_t maxPixels, bool allowIncomplete,
                                  EscGpReadReport* report, std::string* reason);

}  // namespace kvxtool
