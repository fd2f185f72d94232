// What every reader's fuzz target does: the bytes are held as the layer holds a loaded
// file (the content followed by 2000 zero bytes), go through the procedure's identification,
// its header step with a pixel cap, and its pixel step; every promise of the procedure
// interface is checked on the way and every decoded byte is touched.
#pragma once

// The fuzz build keeps the library's assertions: a broken invariant must stop the run.
#if defined(ESCGP_FUZZ_BUILD) && defined(NDEBUG)
#error "the fuzz build must not define NDEBUG"
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "support/byte_loops.h"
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
// application cap the picture at the header step, and so does the fuzzer: a run costs what
// the picture holds, not what the file holds, so a cap of 4 Mi pixels let the corpus drift to
// huge pictures and the fuzzer to a few hundred runs a second. Each row costs besides its
// pixels (turning the rows over copies them one at a time), so a picture may hold 64 Ki
// pixels less kRowCost for each of its rows: one row of any width, one column of up to 1986
// rows. The header step is fuzzed all the same.
constexpr uint64_t kMaxFuzzPixels = uint64_t{1} << 16;
constexpr uint64_t kRowCost = 32;
inline bool WithinFuzzBudget(uint64_t width, uint64_t height) {
    return width * height + kRowCost * height <= kMaxFuzzPixels + kRowCost;
}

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
    std::span<uint8_t> content() { return {bytes_.data(), size_}; }

private:
    std::vector<uint8_t> bytes_;
    size_t size_;
};

// What a reader promises beyond the interface, where it does.
struct ReaderPromises {
    bool only8Bit = false;               // its pictures never come out 24-bit
    bool acceptsOnlyIdentified = false;  // a header it accepts belongs to a file it identifies
    bool readsEveryHeader = false;       // a picture cut short still reads (missing parts 0)
    // Applied to the loaded copy before the reader sees it (a format's checksums mended,
    // say); null: the bytes go as they are.
    void (*prepare)(std::span<uint8_t> content) = nullptr;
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
    LoadedCopy loaded{{data, size}};
    if (promises.prepare) promises.prepare(loaded.content());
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
    if (!WithinFuzzBudget(h.cx, h.cy)) return 0;

    std::vector<uint8_t> pixels(h.cbImage, 0);
    const bool read = reader->ReadPixels(pixels);
    if (promises.readsEveryHeader) ESCGP_FUZZ_CHECK(read);
    if (!read) return 0;
    CheckFindings(*reader, header);
    // Row padding stays 0 whatever the file says.
    const uint64_t stride = EscGpRowStride(&header);
    const uint64_t rowBytes = uint64_t{h.cx} * h.cBitCount / 8;
    ESCGP_FUZZ_CHECK(RowPaddingZero(pixels.data(), stride, rowBytes, h.cy));
    // Every byte is defined: touch them all.
    volatile uint8_t sink = TouchAll(pixels.data(), pixels.size());
    (void)sink;
    return 0;
}

}  // namespace escgp::fuzz
