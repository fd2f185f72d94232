// Reading a picture with an independent program (Pillow, through tests/support/image_dump.py)
// so that tests compare our files with what other software sees in them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace escgp::test {

struct DumpedImage {
    std::string mode;  // "P", "L" or "RGB"; empty when the reader failed
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> palette;  // 768 bytes (red, green, blue) for "P"
    std::vector<uint8_t> pixels;   // top row first
};

// Runs /usr/bin/python3 with the dump script on path; the result's mode is empty when Pillow
// could not open the file (the errors go to the returned text).
DumpedImage DumpWithPillow(const std::string& path, std::string* errors = nullptr);

}  // namespace escgp::test
