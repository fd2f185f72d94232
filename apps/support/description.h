// What a picture file holds and how sound it is, as kvxtool's info shows it and the Python
// module's inspect() returns it: read as kvxtool's convert reads it, with the reader's
// report; valid (complete, or complete with notes of what the format's rules fill in or the
// picture leaves out) or broken (incomplete: its data ends early or is damaged; or
// unreadable). For KVX and KVZ files also the container's layout and every finding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "escgp/escgp.hpp"
#include "escgp/kvx_describe.h"
#include "escgp/read_report.h"

namespace app_support {

struct FileDescription {
    std::string file;   // the name the description shows (Describe sets the path it read)
    std::string error;  // set when the file is not a picture that can be looked into
    std::string format;
    uint64_t fileSize = 0;
    bool haveSize = false;
    bool haveHeader = false;
    uint32_t width = 0, height = 0;
    uint16_t bits = 0;
    std::optional<uint32_t> colours;
    escgp::OwnedKvxDescription kvx;     // set for KVX and KVZ containers
    EscGpReadReport report{};           // what the reader met
    std::vector<std::string> notes;     // every note, the description's for KVX
    std::vector<std::string> problems;  // the description's problems (KVX and KVZ)
    std::string reason;                 // broken or incomplete: the line that says why

    bool valid() const { return error.empty() && report.ulLevel <= ESCGP_READ_COMPLETE_WITH_NOTES; }
    // "complete", "complete with notes", "incomplete" or "broken".
    const char* status() const;
};

// Describes the file at path, reading no picture of more than maxPixels pixels (0: no limit).
// The library's notifications go to whatever hook the caller installed.
FileDescription Describe(const std::string& path, uint64_t maxPixels);

// The stream's compression as info gives it: pixels per stream byte, rounded to two decimals.
double CompressionRatio(const EscGpKvxDescription& kvx);

// The description as one JSON object: every field in every entry, null where it does not
// apply (info --json prints an array of them). "file" keeps the name's bytes; dumped with
// nlohmann's replace handler, bytes that are not UTF-8 show as U+FFFD, and "fileHex" then
// holds them all.
nlohmann::ordered_json ToJson(const FileDescription& description);

}  // namespace app_support
