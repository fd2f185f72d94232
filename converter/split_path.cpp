// Splitting a path into drive, directory, file name and extension. Both '\' and '/' end a
// directory, so names written for either convention split the same way.
#include <algorithm>
#include <cstring>

#include "converter/converter.h"

namespace {

// Pieces longer than this are cut; callers give buffers of at least 256 characters.
constexpr size_t kMaxPiece = 255;

void StorePiece(char* out, const char* begin, const char* end) {
    if (!out) return;
    const size_t length = std::min<size_t>(static_cast<size_t>(end - begin), kMaxPiece);
    std::memcpy(out, begin, length);
    out[length] = '\0';
}

}  // namespace

extern "C" void SplitPath(const char* path, char* drive, char* directory, char* fileName,
                          char* extension) {
    if (!path) path = "";
    const char* scan = path;
    if (path[0] != '\0' && path[1] == ':') scan = path + 2;
    StorePiece(drive, path, scan);

    const char* nameStart = scan;
    const char* dot = nullptr;
    const char* p = scan;
    for (; *p != '\0'; ++p) {
        if (*p == '.') {
            dot = p;
        } else if (*p == '\\' || *p == '/') {
            nameStart = p + 1;
            dot = nullptr;
        }
    }
    if (!dot) dot = p;
    StorePiece(directory, scan, nameStart);
    StorePiece(fileName, nameStart, dot);
    StorePiece(extension, dot, p);
}
