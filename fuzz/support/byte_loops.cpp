// Built without coverage instrumentation: see byte_loops.h.
#include "support/byte_loops.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace escgp::fuzz {

bool AllZero(const uint8_t* p, size_t n) {
    uint8_t any = 0;
    // ORs the bytes together and tests once at the end, so n = 0 gives true.
    for (size_t i = 0; i < n; ++i) any = static_cast<uint8_t>(any | p[i]);
    return any == 0;
}

bool RowPaddingZero(const uint8_t* pixels, uint64_t stride, uint64_t rowBytes, uint64_t rows) {
    // Rows without padding pass at once; this also keeps stride - rowBytes below from wrapping.
    if (rowBytes >= stride) return true;
    for (uint64_t y = 0; y < rows; ++y)
        if (!AllZero(pixels + y * stride + rowBytes, stride - rowBytes)) return false;
    return true;
}

uint8_t TouchAll(const uint8_t* p, size_t n) {
    uint8_t sum = 0;
    // The sum wraps modulo 256; only the reads matter, not the value.
    for (size_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + p[i]);
    return sum;
}

bool RowsMatchThroughIndex(const uint8_t* decoded, const uint8_t* original, const uint8_t* index,
                           uint64_t width, uint64_t height, uint64_t stride) {
    for (uint64_t y = 0; y < height; ++y) {
        // With height 3, original row 0 is compared with decoded row 2, the last one in memory.
        const uint8_t* row = decoded + (height - 1 - y) * stride;
        const uint8_t* from = original + y * stride;
        for (uint64_t x = 0; x < width; ++x)
            if (row[x] != index[from[x]]) return false;
        // Needs width <= stride, or the unsigned difference wraps.
        if (!AllZero(row + width, stride - width)) return false;
    }
    return true;
}

void FillRepeating(uint8_t* rows, uint64_t width, uint64_t height, uint64_t stride,
                   std::span<const uint8_t> payload) {
    // Runs on across rows: a 3-byte payload at width 2 gives rows 0 1, 2 0, 1 2.
    size_t i = 0;
    for (uint64_t y = 0; y < height; ++y) {
        uint8_t* row = rows + y * stride;
        for (uint64_t x = 0; x < width; ++x) {
            if (payload.empty()) {
                row[x] = 0;
                continue;
            }
            row[x] = payload[i];
            if (++i == payload.size()) i = 0;
        }
    }
}

void FixPngChecksums(std::span<uint8_t> file) {
    size_t at = 8;  // past the signature
    // The min stops the subtraction wrapping for a file under 8 bytes; 12 is the size of a chunk
    // with an empty body.
    while (file.size() - std::min(at, file.size()) >= 12) {
        uint8_t* chunk = file.data() + at;
        const uint64_t length = uint64_t{chunk[0]} << 24 | uint64_t{chunk[1]} << 16 |
                                uint64_t{chunk[2]} << 8 | chunk[3];
        // Cannot wrap, since the loop condition left at least 12 bytes after at.
        if (length > file.size() - at - 12) return;
        // The CRC covers type and body but not the length field, hence chunk + 4 and length + 4.
        const uLong crc = crc32(crc32(0, nullptr, 0), chunk + 4, static_cast<uInt>(length + 4));
        uint8_t* stored = chunk + 8 + length;
        stored[0] = static_cast<uint8_t>(crc >> 24);
        stored[1] = static_cast<uint8_t>(crc >> 16);
        stored[2] = static_cast<uint8_t>(crc >> 8);
        stored[3] = static_cast<uint8_t>(crc);
        // A 13-byte body moves at from 8 to 33.
        at += 12 + length;
    }
}

}  // namespace escgp::fuzz
