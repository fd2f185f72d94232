// Helpers shared by the toolkit's tests: byte access to test images, the spare bytes that
// must stay untouched, pixel contexts released on scope exit, and standard output captured
// around a call.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "escgp/image.h"
#include "escgp/toolkit.h"
#include "support/test_files.h"

namespace escgp::test {

// The pixel data and the spare bytes behind it, as one copy.
inline std::vector<uint8_t> Snapshot(const TestImage& image) {
    const uint32_t size = image.header.bmiHeader.cbImage + ESCGP_IMAGE_SPARE_BYTES;
    return {image.pixels, image.pixels + size};
}

// True when the 64 spare bytes behind the pixel data are still all zero: nothing was
// written past the picture.
inline bool SpareUntouched(const TestImage& image) {
    const uint8_t* spare = image.pixels + image.header.bmiHeader.cbImage;
    for (uint32_t i = 0; i < ESCGP_IMAGE_SPARE_BYTES; ++i)
        if (spare[i] != 0) return false;
    return true;
}

// Fills every pixel byte (padding included) with a pattern that differs from byte to byte.
inline void FillPattern(TestImage& image, uint8_t seed = 1) {
    for (uint32_t i = 0; i < image.header.bmiHeader.cbImage; ++i)
        image.pixels[i] = static_cast<uint8_t>(seed + i * 7);
}

struct ContextReleaser {
    void operator()(PixelContext* c) const { EscGpReleasePixelContext(c); }
};
using Context = std::unique_ptr<PixelContext, ContextReleaser>;

// A pixel context over the test image, released with the returned owner.
inline Context Bind(TestImage& image) {
    return Context{EscGpCreatePixelContext(image.pixels, &image.header)};
}

// Runs call with standard output captured and returns what it printed.
template <typename Call>
std::string CapturedOutput(Call&& call) {
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    call();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

}  // namespace escgp::test
