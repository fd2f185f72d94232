// What every reader's fuzz target does: the bytes are held as the layer holds a loaded
// file (the content followed by 2000 zero bytes), go through the procedure's identification,
// its header step with a pixel cap, and its pixel step; every promise of the procedure
// interface is checked on the way and every decoded byte is touched.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "escgp/image.h"
#include "mmio/io_procedure.h"

// Stays on in every build, unlike assert: a broken promise crashes the run instead of
// passing as a bad input.
#define ESCGP_FUZZ_CHECK(condition)                                                          \
    do {                                                                                     \
        if (!(condition)) {                                                                  \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                    \
        }                                                                                    \
    } while (0)

namespace escgp::fuzz {

// Larger inputs only slow the fuzzer down.
constexpr size_t kMaxFuzzInput = size_t{1} << 20;
// A few header bytes may rightly describe a 65535 x 65535 picture. The layer lets an
// application cap the picture at the header step, and so does the fuzzer: filling 4 GiB
// takes the sanitizer far too long per run, and the header step is fuzzed all the same.
constexpr uint64_t kMaxFuzzPixels = uint64_t{1} << 22;

// The content plus the zero tail, as loading leaves it.
class LoadedCopy {
public:
    explicit LoadedCopy(std::span<const uint8_t> content)
        : bytes_(content.size() + ESCGP_LOAD_ZERO_TAIL, 0), size_(content.size()) {
        std::copy(content.begin(), content.end(), bytes_.begin());
    }
    const uint8_t* data() const { return bytes_.data(); }
    size_t size() const { return size_; }  // the content, without the tail
    std::span<const uint8_t> file() const { return {bytes_.data(), size_}; }

private:
    std::vector<uint8_t> bytes_;
    size_t size_;
};

// What a reader promises beyond the interface, where it does.
struct ReaderPromises {
    bool only8Bit = false;               // its pictures never come out 24-bit
    bool acceptsOnlyIdentified = false;  // a header it accepts belongs to a file it identifies
    bool readsEveryHeader = false;       // a picture cut short still reads (missing parts 0)
};

// What the reader reports about the picture it read stays inside the picture.
inline void CheckFindings(const escgp::mmio::ImageReader& reader, const MMIMAGEHEADER& header) {
    const escgp::mmio::ReadFindings& found = reader.findings();
    ESCGP_FUZZ_CHECK(found.frames >= 1);
    if (found.incomplete) ESCGP_FUZZ_CHECK(found.rowsComplete <= header.bmiHeader.cy && !found.reason.empty());
    for (const auto& note : found.notes)
        ESCGP_FUZZ_CHECK(note.kind <= ESCGP_READ_NOTE_FRAMES && !note.text.empty());
}

inline int FuzzReader(const escgp::mmio::IoProcedure& procedure, const uint8_t* data, size_t size,
                      const ReaderPromises& promises = {}) {
    if (size > kMaxFuzzInput) return 0;
    const LoadedCopy loaded{{data, size}};
    const std::span<const uint8_t> file = loaded.file();
    const bool identified = procedure.identify(file.first(std::min<size_t>(size, 4096)));
    const auto reader = procedure.openReader(file);
    ESCGP_FUZZ_CHECK(reader != nullptr);
    MMIMAGEHEADER header{};
    if (!reader->ReadHeader(&header)) return 0;

    // The header describes a picture the image form holds, filled as EscGpAllocateImage
    // fills it.
    const BITMAPINFOHEADER2& h = header.bmiHeader;
    if (promises.acceptsOnlyIdentified) ESCGP_FUZZ_CHECK(identified);
    ESCGP_FUZZ_CHECK(h.cBitCount == 8 || (h.cBitCount == 24 && !promises.only8Bit));
    ESCGP_FUZZ_CHECK(h.cx >= 1 && h.cx <= 65535 && h.cy >= 1 && h.cy <= 65535);
    ESCGP_FUZZ_CHECK(h.cbImage == EscGpImageDataSize(&header));
    ESCGP_FUZZ_CHECK(header.ulHeaderLength == ESCGP_IMAGE_HEADER_LENGTH && h.cbFix == 64);
    if (uint64_t{h.cx} * h.cy > kMaxFuzzPixels) return 0;

    std::vector<uint8_t> pixels(h.cbImage, 0);
    const bool read = reader->ReadPixels(pixels);
    if (promises.readsEveryHeader) ESCGP_FUZZ_CHECK(read);
    if (!read) return 0;
    CheckFindings(*reader, header);
    // Row padding stays 0 whatever the file says.
    const uint64_t stride = EscGpRowStride(&header);
    const uint64_t rowBytes = uint64_t{h.cx} * h.cBitCount / 8;
    for (uint64_t y = 0; y < h.cy; ++y)
        for (uint64_t x = rowBytes; x < stride; ++x) ESCGP_FUZZ_CHECK(pixels[stride * y + x] == 0);
    // Every byte is defined: touch them all.
    uint8_t sum = 0;
    for (const uint8_t b : pixels) sum = static_cast<uint8_t>(sum + b);
    volatile uint8_t sink = sum;
    (void)sink;
    return 0;
}

}  // namespace escgp::fuzz
