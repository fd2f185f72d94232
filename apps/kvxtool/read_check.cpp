// Reading with the reader's report, in the words every command uses for it.
#include "apps/kvxtool/read_check.h"

namespace kvxtool {

std::vector<std::string> LeftOut(const EscGpReadReport& report) {
    std::vector<std::string> texts;
    for (uint32_t i = 0; i < report.cNotes && i < ESCGP_READ_MAX_NOTES; ++i)
        if (report.aNotes[i].ulKind == ESCGP_READ_NOTE_ALPHA || report.aNotes[i].ulKind == ESCGP_READ_NOTE_FRAMES)
            texts.emplace_back(report.aNotes[i].szText);
    return texts;
}

std::optional<Image> LoadReported(const std::string& path, uint64_t maxPixels, bool allowIncomplete,
                                  EscGpReadReport* report, std::string* reason) {
    // The library's messages go to the quiet hook; the report carries the reason.
    TakeNotice();
    auto image = app_support::LoadWithReport(path, maxPixels, allowIncomplete, report, reason);
    TakeNotice();
    return image;
}

}  // namespace kvxtool
