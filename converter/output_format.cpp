// Choosing the output format from the destination's extension.
#include <cstring>
#include <iterator>

#include "converter/converter.h"

namespace {

// Two parallel lists, each closed by an empty entry.
constexpr const char* kExtensions[] = {".BMP", ".JPG", ".JPEG", ".GIF", ".RGB", ".CGD",
                                       ".CGX", ".BLK", ".KVX",  ".KVZ", ""};
constexpr const char* kCodes[] = {"OS13", "JPEG", "JPEG", "GIFC", "RGB ", "RGB ",
                                  "RGB ", "RGB ", "KVX ", "KVX ", ""};
static_assert(std::size(kExtensions) == std::size(kCodes));

FOURCC CodeOf(const char* text) {
    return ESCGP_FOURCC(text[0], text[1], text[2], text[3]);
}

}  // namespace

extern "C" FOURCC SelectOutputFormat(const char* destination) {
    if (!destination) return 0;
    char extension[260];
    SplitPath(destination, nullptr, nullptr, nullptr, extension);
    for (char* c = extension; *c != '\0'; ++c)
        if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');

    const size_t length = std::strlen(extension);
    for (size_t i = 0; kExtensions[i][0] != '\0'; ++i) {
        if (std::strlen(kExtensions[i]) != length) continue;
        if (std::memcmp(kExtensions[i], extension, length) == 0) return CodeOf(kCodes[i]);
    }
    return 0;
}
