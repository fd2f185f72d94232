// Choosing the output format from the destination's extension: the ones the library's IO
// procedures list as the converter's.
#include <cstring>

#include "converter/converter.h"
#include "escgp/formats.h"

extern "C" FOURCC SelectOutputFormat(const char* destination) {
    if (!destination) return 0;
    char extension[260];
    SplitPath(destination, nullptr, nullptr, nullptr, extension);
    // No extension, or a bare dot, names no format.
    if (std::strlen(extension) < 2) return 0;
    return EscGpFormatForExtension(extension, ESCGP_EXTENSION_CONVERTER);
}
