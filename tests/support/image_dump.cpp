/*
 * Runs the Python dump script as a child process and parses the file it leaves in a temporary
 * folder: a text line with mode, width and height, then 768 palette bytes if the mode is "P", then
 * the pixels.
 */
#include "support/image_dump.h"

#include <algorithm>

#include "support/test_files.h"

namespace escgp::test {

DumpedImage DumpWithPillow(const std::string& path, std::string* errors) {
    TempDir dir;
    const std::string out = dir / "dump";
    const ProcessResult r = RunProcess(
        {"/usr/bin/python3", std::string{ESCGP_TEST_SUPPORT_DIR} + "/image_dump.py", path, out});
    DumpedImage image;
    if (errors) *errors = r.errors;
    // A failed run returns with the mode still empty.
    if (r.exitCode != 0) return image;
    const std::vector<uint8_t> bytes = ReadFile(out);
    const auto newline = std::find(bytes.begin(), bytes.end(), '\n');
    if (newline == bytes.end()) return image;
    const std::string head(bytes.begin(), newline);
    const auto first = head.find(' ');
    const auto second = head.find(' ', first + 1);
    image.mode = head.substr(0, first);
    // In "P 5 3" the spaces are at 1 and 3, so the width is the one character at 2.
    image.width = static_cast<uint32_t>(std::stoul(head.substr(first + 1, second - first - 1)));
    image.height = static_cast<uint32_t>(std::stoul(head.substr(second + 1)));
    auto rest = newline + 1;
    if (image.mode == "P") {
        image.palette.assign(rest, rest + 768);
        rest += 768;
    }
    image.pixels.assign(rest, bytes.end());
    return image;
}

}  // namespace escgp::test
