// Reading with the reader's report, in the words every command uses for it.
#include "apps/support/reading.h"

#include "escgp/image_input.h"

namespace app_support {

const char* StatusName(const EscGpReadReport& report) {
    switch (report.ulLevel) {
        case ESCGP_READ_COMPLETE:
            return "complete";
        case ESCGP_READ_COMPLETE_WITH_NOTES:
            return "complete with notes";
        case ESCGP_READ_INCOMPLETE:
            return "incomplete";
        // Any level not named above also counts as broken, so an unexpected value never passes for
        // a complete picture.
        default:
            return "broken";
    }
}

std::string ProblemText(const EscGpReadReport& report) {
    if (report.ulLevel == ESCGP_READ_INCOMPLETE)
        return "incomplete, " + std::to_string(report.cRowsComplete) + " of " + std::to_string(report.cy) +
               " rows: " + report.szReason;
    if (report.ulLevel == ESCGP_READ_BROKEN) return report.szReason;
    return {};
}

std::optional<Picture> LoadWithReport(const std::string& path, uint64_t maxPixels, bool allowIncomplete,
                                      EscGpReadReport* report, std::string* reason) {
    *report = EscGpReadReport{};
    if (std::string problem = FileProblem(path); !problem.empty()) {
        // The reader never runs in this case, so the level is set by hand. The report's own
        // szReason stays empty and only *reason holds the text.
        report->ulLevel = ESCGP_READ_BROKEN;
        *reason = problem;
        return std::nullopt;
    }
    Picture picture;
    picture.pixels = escgp::AdoptBuffer(EscGpLoadImageFileReport(
        path.c_str(), &picture.header, maxPixels, allowIncomplete ? 0 : ESCGP_LOAD_REFUSE_INCOMPLETE, report));
    // On success *reason is left as the caller had it; notes and level are in the report.
    if (picture.pixels) return picture;
    // The order matters: an incomplete picture gets its row count and hint first, then a file that
    // no procedure claimed gets a fixed text, and the rest get the reader's words or a general
    // phrase if it gave none.
    if (report->ulLevel == ESCGP_READ_INCOMPLETE) {
        *reason = ProblemText(*report) + " (--allow-incomplete takes it as it is)";
    } else if (report->fccIOProc == 0 && std::string{report->szReason}.rfind("not a picture", 0) == 0) {
        *reason = "not a picture in any format kvxtool reads";
    } else {
        *reason = report->szReason[0] != '\0' ? std::string{report->szReason} : "cannot be decoded";
        // The option is named by matching the reader's wording, so a change to that phrase would
        // silently drop the hint.
        if (reason->find("larger than allowed") != std::string::npos)
            *reason += " (--max-pixels " + std::to_string(maxPixels) + ")";
    }
    return std::nullopt;
}

}  // namespace app_support
