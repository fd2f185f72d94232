// One picture from any format the library reads to any format it writes; shared by
// `convert` and `batch`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "apps/kvxtool/common.h"

namespace kvxtool {

struct ConvertSettings {
    WriteSettings write;
    bool dither = true;  // when a 24-bit picture with more than 256 colours is palettised
    // KVX: a palettised picture whose stream would not fit merges its least used colours
    // (reported on standard error) instead of failing.
    bool reduceColours = false;
    uint64_t maxPixels = kDefaultMaxPixels;
    // Open the output before decoding and confine everything after (sandbox.h). The
    // process stays confined: batch does this in a child process for each file.
    bool sandbox = false;
    bool allowIncomplete = false;  // --allow-incomplete: write pictures whose data ends early
};

// The settings that convert's and batch's options ask for: --quality (0: the default),
// --optimal and --no-dither, and the global --max-pixels.
ConvertSettings MakeConvertSettings(uint32_t quality, bool optimal, bool noDither, uint64_t maxPixels);

// Warns (on standard error, unless quiet) of each option given that the format with this
// procedure code does not use: --quality outside JPEG, --optimal outside KVX/KVZ,
// --no-dither outside GIF and KVX/KVZ.
void WarnUnusedOptions(FOURCC code, const ConvertSettings& settings);

// Writes a picture to out with the procedure code, palettising a 24-bit picture first for a
// format that holds only palettised ones (for KVX on the indices with one-byte codes, so that
// it always fits). False, with a one-line reason, when it fails.
bool WriteConverted(Image image, const std::string& out, FOURCC code, const ConvertSettings& settings,
                    std::string* reason);

// Reads in, palettises a 24-bit picture for a format that holds only palettised ones,
// and writes out with the procedure code (complete or not at all). False when any step
// fails, with the file the failure concerns (in or out) and a one-line reason.
bool ConvertFile(const std::string& in, const std::string& out, FOURCC code,
                 const ConvertSettings& settings, std::string* failedFile, std::string* reason);
// The same, refusing a picture whose data ends early or is damaged unless settings allow
// it, and giving in *warnings (one line each, without the file's name) what the output
// leaves out: alpha, further frames, and the missing rows of an incomplete picture taken.
// The first form prints them on standard error as "kvxtool: IN: warning: ...".
bool ConvertFile(const std::string& in, const std::string& out, FOURCC code,
                 const ConvertSettings& settings, std::string* failedFile, std::string* reason,
                 std::vector<std::string>* warnings);

}  // namespace kvxtool
