// Checks shared by the toolkit's operations on a header before they touch pixels.
#pragma once

#include <cstdint>

#include "escgp/image.h"

namespace escgp::toolkit {

// Widths and heights of the image form are 16-bit (EscGpAllocateImage takes them so); a
// header beyond that describes no buffer the library made, and keeping to it lets every
// offset below be computed in 64 bits without any chance of wrapping.
constexpr uint32_t kMaxSide = 65535;

inline bool InImageForm(const MMIMAGEHEADER& header) {
    return header.bmiHeader.cx <= kMaxSide && header.bmiHeader.cy <= kMaxSide;
}

}  // namespace escgp::toolkit
