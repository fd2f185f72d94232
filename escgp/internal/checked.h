// Size arithmetic: widen to 64 bits, compute, check once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>

namespace escgp {

constexpr std::optional<uint32_t> FitU32(uint64_t v) {
    if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return static_cast<uint32_t>(v);
}

// a * b, or nothing when the product does not fit in 64 bits.
constexpr std::optional<uint64_t> MulU64(uint64_t a, uint64_t b) {
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::nullopt;
    return a * b;
}

// v as a size_t for an allocation or a container's length. size_t is 32 bits wide on some
// targets, where a picture's byte count can exceed it: that is memory the address space
// cannot hold, reported as such (bad_alloc, which the writers turn into their error).
inline size_t SizeOrThrow(uint64_t v) {
    if (v > std::numeric_limits<size_t>::max()) throw std::bad_alloc{};
    return static_cast<size_t>(v);
}

}  // namespace escgp
