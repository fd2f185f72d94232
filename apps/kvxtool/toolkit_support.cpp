// The output step of the toolkit's commands.
#include "apps/kvxtool/toolkit_support.h"

#include "apps/kvxtool/convert.h"

namespace kvxtool {

// Both functions take the format from the name's extension, where 0 means none is known; the check
// belongs before the work, because SaveResult hands that code to WriteConverted without testing
// it.
bool CheckOutputName(const std::string& out) {
    if (OutputFormatFor(out) != 0) return true;
    ReportError(out, "the extension names no format kvxtool writes (" + KnownOutputExtensions() + ")");
    return false;
}

int SaveResult(Image image, const std::string& out, const GlobalOptions& global) {
    ConvertSettings settings;
    settings.maxPixels = global.maxPixels;
    std::string reason;
    if (!WriteConverted(std::move(image), out, OutputFormatFor(out), settings, &reason)) {
        ReportError(out, reason);
        return 1;
    }
    return 0;
}

}  // namespace kvxtool
