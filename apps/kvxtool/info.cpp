// `kvxtool info`: what a picture file holds and how sound it is (apps/support/description.h,
// which the Python module's inspect() shares), as text or as JSON.
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/kvxtool/commands.h"
#include "apps/kvxtool/picture_names.h"
#include "apps/support/description.h"

namespace kvxtool {
namespace {

using app_support::FileDescription;
using Json = nlohmann::ordered_json;

// Describes the picture that name gives ("-" for standard input, a pipe, a "FORMAT:"
// prefix, as every command reads them); the description shows the name as given.
FileDescription Inspect(const std::string& name, const GlobalOptions& global) {
    InputFile input;
    std::string reason;
    FileDescription d;
    if (input.Open(name, &reason)) {
        d = app_support::Describe(input.path(), global.maxPixels);
    } else {
        // A name that cannot be opened still yields a description, marked broken, so that it can
        // appear in the JSON output beside the others.
        d.error = reason;
        d.report.ulLevel = ESCGP_READ_BROKEN;
    }
    // Set after Describe, whose result replaces the whole structure and was given the opened path
    // rather than the name the user typed.
    d.file = name;
    TakeNotice();  // the library's messages about this file are in the description
    return d;
}

// Prints the parts that the description holds: the size, colour count, frame and container lines
// are left out when their data is absent.
void PrintText(const FileDescription& i) {
    std::printf("%s\n", i.file.c_str());
    std::printf("  format       %s\n", i.format.c_str());
    if (i.haveHeader) {
        std::printf("  size         %u x %u\n", i.width, i.height);
        std::printf("  depth        %u bits per pixel\n", i.bits);
    }
    if (i.colours) std::printf("  colours      %u used\n", *i.colours);
    // A frame count of 0 suppresses both lines, the alpha line included.
    if (i.report.cFrames > 0) {
        std::printf("  frames       %u%s\n", i.report.cFrames, i.report.cFrames > 1 ? " (the first is read)" : "");
        std::printf("  alpha        %s\n", i.report.fAlpha ? "yes, left out (pictures here have none)" : "no");
    }
    std::printf("  file size    %" PRIu64 " bytes\n", i.fileSize);
    if (i.kvx) {
        const EscGpKvxDescription& k = *i.kvx;
        std::printf("  form         \"%s\"\n", k.form);
        std::printf("  RIFF size    %u\n", k.riffSize);
        std::printf("  chunks       tag     offset      length\n");
        for (uint32_t n = 0; n < k.chunkCount; ++n) {
            const EscGpKvxChunk& c = k.chunks[n];
            std::printf("               \"%s\"  %-10" PRIu64 "  %" PRIu64 "\n", c.tagText, c.offset, c.length);
        }
        if (k.hasBitmap) {
            std::printf("  stream       %" PRIu64 " bytes at offset %" PRIu64 "%s\n", k.streamLength,
                        k.streamOffset, k.streamEnded ? ", closed by the end code" : "");
            // The width is widened to 64 bits before the multiplication, so the pixel count is not
            // cut to 32 bits.
            std::printf("  compression  %.2f : 1 (%" PRIu64 " pixels in %" PRIu64 " bytes)\n",
                        app_support::CompressionRatio(k), uint64_t{k.width} * k.height, k.streamLength);
        }
    }
    for (const std::string& note : i.notes) std::printf("  note         %s\n", note.c_str());
    for (const std::string& problem : i.problems) std::printf("  problem      %s\n", problem.c_str());
    // A valid picture is called complete only at the level ESCGP_READ_COMPLETE; a valid one at
    // another level is said to have notes.
    if (i.valid())
        std::printf("  status       valid: %s\n", i.report.ulLevel == ESCGP_READ_COMPLETE ? "complete" : "complete, with notes");
    else
        std::printf("  status       broken: %s\n", i.reason.c_str());
}

struct InfoOptions {
    std::vector<std::string> files;
    bool json = false;
};

// A bad file does not stop the run: the rest are still described, and the exit code stays 1 once a
// file has failed.
int RunInfo(const InfoOptions& options, const GlobalOptions& global) {
    int exitCode = 0;
    // An array even for a single file, so readers of the output meet one shape. The ordered type
    // keeps the keys in the order they were inserted.
    Json all = Json::array();
    for (size_t n = 0; n < options.files.size(); ++n) {
        const FileDescription info = Inspect(options.files[n], global);
        // error means the file could not be described, so its text block is skipped below. A file
        // that is described but not valid is reported too, yet still printed, as its layout may
        // show where it breaks.
        if (!info.error.empty()) {
            ReportError(info.file, info.error);
            exitCode = 1;
        } else if (!info.valid()) {
            ReportError(info.file, info.reason);
            exitCode = 1;
        }
        if (options.json) {
            // Files that failed are added as well, so the array has one object for each name, in
            // command line order.
            all.push_back(app_support::ToJson(info));
        } else if (info.error.empty()) {
            // A blank line separates the blocks; the first name gets none before it.
            if (n) std::printf("\n");
            PrintText(info);
        }
    }
    // Printed once at the end, since the array is complete only then. File names need not be valid
    // UTF-8, and dump would throw on such bytes; the replace handler substitutes a replacement
    // character.
    if (options.json)
        std::printf("%s\n", all.dump(1, ' ', false, Json::error_handler_t::replace).c_str());
    std::fflush(stdout);
    return exitCode;
}

}  // namespace

// The closure shares ownership of the options because parsing fills them in after this function
// returns; global must outlive the closure, which refers to it.
void AddInfoCommand(CLI::App& app, Commands& commands, const GlobalOptions& global) {
    auto options = std::make_shared<InfoOptions>();
    CLI::App* sub = app.add_subcommand(
        "info", "Show what picture files hold and whether they are valid");
    // Being required, the list holds at least one name by the time RunInfo gets it.
    sub->add_option("FILE", options->files, "Picture files ('-': standard input)")->required();
    sub->add_flag("--json", options->json, "Print a JSON array, one object per file");
    sub->footer(
        "\nFormat, width, height, depth, colours used, frames and alpha; for KVX and KVZ files\n"
        "also the form, the RIFF size, every chunk (tag, offset, length), the stream's length\n"
        "and the compression ratio. Each file is valid (complete, or complete with notes: what\n"
        "the format's rules fill in, alpha or frames left out) or broken (incomplete: its data\n"
        "ends early or is damaged; or unreadable), with the notes and problems listed. The exit\n"
        "code is 0 when every file is valid.\n" +
        Examples({"kvxtool info photo.kvx", "kvxtool info --json *.kvx *.kvz > report.json",
                  "kvxtool info - < photo.kvx"}));
    commands.push_back({sub, [options, &global] { return RunInfo(*options, global); }});
}

}  // namespace kvxtool
