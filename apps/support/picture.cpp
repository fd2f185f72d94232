// Making pictures and checking files before they are read.
#include "apps/support/picture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace app_support {

std::optional<Picture> NewPicture(uint32_t width, uint32_t height, uint16_t bits, Error* error) {
    // Checked before the casts below: a width of 65536 would become 0 as a 16-bit value.
    if (width > 65535 || height > 65535) {
        *error = {"pictures are at most 65535 x 65535 pixels", false};
        return std::nullopt;
    }
    Picture picture;
    // The allocation also fills in the header, which row() and stride() later depend on.
    picture.pixels = escgp::AdoptBuffer(EscGpAllocateImage(&picture.header, static_cast<uint16_t>(width),
                                                           static_cast<uint16_t>(height), bits));
    if (!picture.pixels) {
        *error = {"not enough memory for a picture of " + std::to_string(width) + " x " + std::to_string(height) +
                      " pixels",
                  true};
        return std::nullopt;
    }
    return picture;
}

std::string FileProblem(const std::string& path, int* error) {
    int ignored = 0;
    // With no error pointer the codes go to a local, so the code below can set e unconditionally.
    // It is cleared first, so success leaves 0.
    int& e = error ? *error : ignored;
    e = 0;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        e = errno;
        return e == ENOENT ? "no such file" : std::string{"cannot be read: "} + std::strerror(e);
    }
    // Tested ahead of the regular-file check, which would also catch folders but with the vaguer
    // message.
    if (S_ISDIR(st.st_mode)) {
        e = EISDIR;
        return "is a folder, not a file";
    }
    if (!S_ISREG(st.st_mode)) {
        e = EINVAL;
        return "is not a regular file";
    }
    // stat succeeds without read permission on the file itself, so that is asked separately.
    if (::access(path.c_str(), R_OK) != 0) {
        e = errno;
        return std::string{"cannot be read: "} + std::strerror(e);
    }
    return {};
}

}  // namespace app_support
