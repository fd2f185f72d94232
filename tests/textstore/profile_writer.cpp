// profile_writer PROFILE PREFIX COUNT: writes COUNT entries to application "SHARED" of the
// profile, key PREFIX<n> with the value "<PREFIX> value <n>" followed by a NUL and a line
// feed, one write each. Exit code 0 when every write succeeded, 1 otherwise, 2 on bad use.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "escgp/text_store.h"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const HINI hini = EscGpProfileOpen(nullptr, argv[1]);
    if (hini == ESCGP_NULLHANDLE) return 1;
    const std::string prefix = argv[2];
    const long count = std::strtol(argv[3], nullptr, 10);
    int failures = 0;
    for (long n = 0; n < count; ++n) {
        const std::string key = prefix + std::to_string(n);
        std::string value = prefix + " value " + std::to_string(n);
        value.push_back('\0');
        value.push_back('\n');
        if (EscGpProfileWriteData(hini, "SHARED", key.c_str(), value.data(),
                                  static_cast<uint32_t>(value.size())) != 1)
            ++failures;
    }
    EscGpProfileClose(hini);
    return failures == 0 ? 0 : 1;
}
