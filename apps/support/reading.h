// Reading a picture with the reader's report, and the words for what the report says: what
// kvxtool's info, convert and batch and the Python module's inspect() decide and say by.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "apps/support/picture.h"
#include "escgp/read_report.h"

namespace app_support {

// The report's level in info's words: "complete", "complete with notes", "incomplete",
// "broken" (the JSON "status" field).
const char* StatusName(const EscGpReadReport& report);

// One line for a picture that cannot be taken as it is: "incomplete, 24 of 48 rows: the file
// ends inside row 25 of 48", or the reason a broken one cannot be read. Empty for complete
// pictures.
std::string ProblemText(const EscGpReadReport& report);

// Reads path (a file; see FileProblem) with whichever IO procedure recognises it, refusing
// one of more than maxPixels pixels (0: no limit) before any pixel memory is taken, and
// filling *report. An incomplete picture is refused (nothing, with ProblemText and a hint
// at --allow-incomplete as the reason) unless allowIncomplete. The library's notifications
// go to whatever hook the caller installed.
std::optional<Picture> LoadWithReport(const std::string& path, uint64_t maxPixels, bool allowIncomplete,
                                      EscGpReadReport* report, std::string* reason);

}  // namespace app_support
