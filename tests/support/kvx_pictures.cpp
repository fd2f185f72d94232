/*
 * Makes indexed pictures, encodes them directly or writes them as files through the multimedia
 * layer, decodes files and compares the results. A Picture keeps its rows top first without
 * padding, while the image buffers of the layer and the decoder are bottom-up and padded, so
 * WriteKvx and DecodeBytes turn the rows over on the way in and out. SamePicture asks for
 * identical indices; SameColours accepts a picture whose palette was renumbered.
 */
#include "support/kvx_pictures.h"

#include <algorithm>
#include <random>
#include <set>

#include "escgp/decode.h"
#include "internal/owned.h"

namespace escgp::test {

// Red equals the index, so no two entries share a colour and a wrong index always shows as a wrong
// colour. Blue wraps at 256: entry 40 is 40, 215, 24, since 280 - 256 = 24.
std::vector<std::array<uint8_t, 3>> DistinctColours() {
    std::vector<std::array<uint8_t, 3>> colours(256);
    for (uint32_t i = 0; i < 256; ++i)
        colours[i] = {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 7)};
    return colours;
}

// Calls value once for each pixel, row by row from the top. RandomPicture relies on this order,
// because its callback ignores the position and takes the next random number.
Picture MakePicture(uint32_t width, uint32_t height, const std::function<uint8_t(uint32_t, uint32_t)>& value) {
    Picture p{width, height, std::vector<uint8_t>(uint64_t{width} * height), DistinctColours()};
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) p.pixels[uint64_t{y} * width + x] = value(x, y);
    return p;
}

Picture RandomPicture(uint32_t width, uint32_t height, const std::vector<uint8_t>& alphabet, uint32_t seed) {
    std::mt19937 random{seed};
    // The alphabet must not be empty, or size() - 1 would wrap round to a huge bound. A value
    // listed twice is picked twice as often.
    std::uniform_int_distribution<size_t> pick{0, alphabet.size() - 1};
    return MakePicture(width, height, [&](uint32_t, uint32_t) { return alphabet[pick(random)]; });
}

std::vector<uint8_t> AllValues() {
    std::vector<uint8_t> all(256);
    for (uint32_t i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
    return all;
}

// The rows as the encoder takes them: top row first, padded, slack behind.
std::vector<uint8_t> PaddedRows(const Picture& p) {
    const uint32_t stride = p.width + kvx::RowPadding(p.width);
    std::vector<uint8_t> rows(uint64_t{stride} * p.height + kvx::kRowsSlack, 0);
    for (uint32_t y = 0; y < p.height; ++y)
        std::copy_n(p.pixels.begin() + uint64_t{y} * p.width, p.width, rows.begin() + uint64_t{y} * stride);
    return rows;
}

kvx::Codes Encode(const Picture& p, kvx::Parse parse) {
    const std::vector<uint8_t> rows = PaddedRows(p);
    // The stride has to be the one PaddedRows laid the rows out with, so both add the same
    // RowPadding to the width.
    return kvx::EncodeCodes({p.width, p.height, p.width + kvx::RowPadding(p.width), rows.data()}, parse);
}

// Writes p through the multimedia layer. Padding bytes in the handed-over buffer hold
// 0xA5, which the file must not carry. True when the layer committed the file.
bool WriteKvx(const std::string& path, const Picture& p, kvx::Parse parse) {
    MMIMAGEHEADER header{};
    const OwnedBuffer buffer = AdoptBuffer(EscGpAllocateImage(
        &header, static_cast<uint16_t>(p.width), static_cast<uint16_t>(p.height), 8));
    if (!buffer) return false;
    const uint64_t stride = EscGpRowStride(&header);
    for (uint32_t y = 0; y < p.height; ++y) {
        // With a height of 3, picture row 0 goes to buffer row 2 and picture row 2 to buffer row
        // 0.
        uint8_t* row = buffer.get() + (p.height - 1 - y) * stride;  // bottom-up
        std::copy_n(p.pixels.begin() + uint64_t{y} * p.width, p.width, row);
        std::fill(row + p.width, row + stride, uint8_t{0xA5});
    }
    for (uint32_t i = 0; i < 256; ++i)
        header.bmiColors[i] = RGB2{p.colours[i][2], p.colours[i][1], p.colours[i][0], 0};

    MMIOINFO info{};
    info.fccIOProc = kKvxCode;
    info.ulTranslate = ESCGP_MMIO_TRANSLATEDATA | ESCGP_MMIO_TRANSLATEHEADER;
    // Other parse choices leave aulInfo[0] at 0 and so run the layer's default.
    if (parse == kvx::Parse::kOptimal) info.aulInfo[0] = ESCGP_MMIO_KVX_OPTIMAL;
    HMMIO handle = EscGpMmioOpen(path.c_str(), &info, ESCGP_MMIO_OPEN_WRITE);
    if (!handle) return false;
    int32_t written = 0;
    if (EscGpMmioSetHeader(handle, &header, sizeof header, &written, 0, 0) != 0) {
        // The handle is closed on this path too, and the result is false whatever the close
        // returns.
        EscGpMmioClose(handle, 0);
        return false;
    }
    // Two writes, split inside a row, as a caller may hand the data over.
    const int64_t size = static_cast<int64_t>(header.bmiHeader.cbImage);
    // With 24 bytes and a stride of 8 the first write takes 13, ending inside the second row, and
    // the second takes 11. The comparison keeps first from passing the end: for size 1 or 2 a
    // single write takes it all.
    const int64_t first = size / 2 + 1 < size ? size / 2 + 1 : size;
    // EXPECT notes a short write as a test failure but carries on, so the handle is still closed
    // below. ASSERT would not compile here, since it returns without a value.
    EXPECT_EQ(EscGpMmioWrite(handle, buffer.get(), first), first);
    if (size > first) {
        EXPECT_EQ(EscGpMmioWrite(handle, buffer.get() + first, size - first), size - first);
    }
    return EscGpMmioClose(handle, 0) == 0;
}

Decoded DecodeBytes(const std::vector<uint8_t>& file) {
    std::vector<uint8_t> loaded = file;
    loaded.resize(file.size() + ESCGP_LOAD_ZERO_TAIL, 0);  // as LoadSourceFile leaves it
    MMIMAGEHEADER header{};
    const OwnedBuffer buffer = AdoptBuffer(
        EscGpDecodeKvxImage(loaded.data(), static_cast<uint32_t>(file.size()), &header));
    Decoded d;
    // A refused file returns before ok is set and before the picture is filled.
    if (!buffer) return d;
    d.ok = true;
    Picture& p = d.picture;
    p.width = header.bmiHeader.cx;
    p.height = header.bmiHeader.cy;
    p.colours.resize(256);
    for (uint32_t i = 0; i < 256; ++i)
        p.colours[i] = {header.bmiColors[i].bRed, header.bmiColors[i].bGreen, header.bmiColors[i].bBlue};
    const uint64_t stride = EscGpRowStride(&header);
    // Sized without padding; the loop below copies p.width bytes of each row, which leaves the
    // padding behind.
    p.pixels.resize(uint64_t{p.width} * p.height);
    for (uint32_t y = 0; y < p.height; ++y)
        std::copy_n(buffer.get() + (p.height - 1 - y) * stride, p.width, p.pixels.begin() + uint64_t{y} * p.width);
    return d;
}

// Same sizes, same indices, same palette.
::testing::AssertionResult SamePicture(const Picture& have, const Picture& want) {
    // Sizes come first because the pixel loop below indexes both pictures by the length of
    // want.pixels.
    if (have.width != want.width || have.height != want.height)
        return ::testing::AssertionFailure() << "have " << have.width << " x " << have.height << ", want "
                                             << want.width << " x " << want.height;
    for (uint32_t i = 0; i < 256; ++i)
        if (have.colours[i] != want.colours[i])
            return ::testing::AssertionFailure() << "palette entry " << i << " differs";
    // Stops at the first difference and names it as column,row: with a width of 5, position 7 is
    // reported as 2,1.
    for (size_t i = 0; i < want.pixels.size(); ++i)
        if (have.pixels[i] != want.pixels[i])
            return ::testing::AssertionFailure() << "pixel " << i % want.width << "," << i / want.width << ": have "
                                                 << int{have.pixels[i]} << ", want " << int{want.pixels[i]};
    return ::testing::AssertionSuccess();
}

// Same sizes and the same colour at every pixel, through a one-to-one renumbering of the
// indices that are used.
::testing::AssertionResult SameColours(const Picture& have, const Picture& want) {
    if (have.width != want.width || have.height != want.height)
        return ::testing::AssertionFailure() << "sizes differ";
    // Maps an index in want to the index in have that replaced it; -1 means not met yet.
    std::array<int, 256> newIndexOf;
    newIndexOf.fill(-1);
    for (size_t i = 0; i < want.pixels.size(); ++i) {
        const uint8_t was = want.pixels[i], is = have.pixels[i];
        // Compares colours through the pixels, so palette entries that no pixel uses may differ.
        if (have.colours[is] != want.colours[was])
            return ::testing::AssertionFailure() << "pixel " << i << " changed colour";
        // The first pixel with an index fixes its new number, and later pixels with that index
        // must agree.
        if (newIndexOf[was] == -1) newIndexOf[was] = is;
        if (newIndexOf[was] != is)
            return ::testing::AssertionFailure() << "index " << int{was} << " became two indices";
    }
    // Checks the other direction. If indices 3 and 9 had the same colour and both became 5, the
    // colours would all match, but the second insert of 5 fails and the merge is reported.
    std::set<int> targets;
    for (const int v : newIndexOf)
        if (v >= 0 && !targets.insert(v).second)
            return ::testing::AssertionFailure() << "two indices became " << v;
    return ::testing::AssertionSuccess();
}

}  // namespace escgp::test
