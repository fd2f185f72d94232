// A checked view over untrusted bytes: every read is preceded by Has().
#pragma once

#include <cassert>
#include <cstdint>
#include <span>

namespace escgp {

struct ByteView {
    std::span<const uint8_t> bytes;

    uint64_t size() const { return bytes.size(); }
    // [offset, offset + count) lies inside the view; neither comparison can wrap.
    bool Has(uint64_t offset, uint64_t count) const {
        return offset <= bytes.size() && count <= bytes.size() - offset;
    }
    // The readers below expect the caller to have checked Has(offset, width). Where asserts
    // are on (debug, sanitizer and fuzzing builds) they check it again themselves: a read
    // past the view lands in the zero tail behind a loaded file, which is mapped memory that
    // AddressSanitizer cannot tell from the file.
    uint8_t U8(uint64_t offset) const {
        assert(Has(offset, 1));
        return bytes[static_cast<size_t>(offset)];  // inside the view, so it fits size_t
    }
    uint16_t Le16(uint64_t offset) const {
        assert(Has(offset, 2));
        const uint8_t* p = bytes.data() + offset;
        return static_cast<uint16_t>(p[0] | p[1] << 8);
    }
    uint32_t Le32(uint64_t offset) const {
        assert(Has(offset, 4));
        const uint8_t* p = bytes.data() + offset;
        return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
               uint32_t{p[3]} << 24;
    }
    uint16_t Be16(uint64_t offset) const {
        assert(Has(offset, 2));
        const uint8_t* p = bytes.data() + offset;
        return static_cast<uint16_t>(p[0] << 8 | p[1]);
    }
    uint32_t Be32(uint64_t offset) const {
        assert(Has(offset, 4));
        const uint8_t* p = bytes.data() + offset;
        return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 |
               uint32_t{p[3]};
    }
    std::span<const uint8_t> Sub(uint64_t offset, uint64_t count) const {
        assert(Has(offset, count));
        return bytes.subspan(static_cast<size_t>(offset), static_cast<size_t>(count));  // inside the view
    }
};

// Little- and big-endian stores for building file headers byte by byte.
inline void PutLe16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
inline void PutBe16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void PutBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace escgp
