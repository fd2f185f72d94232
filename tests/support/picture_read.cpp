/*
 * Decodes pictures along separate routes and brings them to forms that tests can compare.
 * ReadThroughLayer and LoadBothWays use the layer's public calls, ReadWithProcedure drives one
 * procedure's reader on bytes in memory, and MagickRgb and PillowRgb run outside programs. The
 * layer's pixel data starts with the bottom row and has padded rows, so it has to go through
 * TopDownRgb before it can be matched with what the outside programs give.
 */
#include "support/picture_read.h"

#include <gtest/gtest.h>

#include <cctype>

#include "support/test_files.h"

namespace escgp::test {

LayerRead ReadThroughLayer(const std::string& path, ReadBy by, FOURCC open) {
    LayerRead r;
    if (EscGpMmioIdentifyFile(path.c_str(), nullptr, &r.format, nullptr, 0, 0) != 0) {
        r.error = std::string{"identification failed: "} + EscGpMmioLastError();
        return r;
    }
    r.code = r.format.fccIOProc;
    MMIOINFO info{};
    info.fccIOProc = open != 0 ? open : r.code;
    info.ulTranslate = ESCGP_MMIO_TRANSLATEDATA | ESCGP_MMIO_TRANSLATEHEADER;
    HMMIO handle = EscGpMmioOpen(path.c_str(), &info, ESCGP_MMIO_OPEN_READ);
    if (!handle) {
        r.error = std::string{"open failed: "} + EscGpMmioLastError();
        return r;
    }
    int32_t length = 0;
    int32_t got = 0;
    // The order matters: r.header has room for one fixed length, and || stops at the first failing
    // step, so the header is fetched only once the reported length is known to fit.
    if (EscGpMmioQueryHeaderLength(handle, &length, 0, 0) != 0 ||
        length != static_cast<int32_t>(ESCGP_IMAGE_HEADER_LENGTH) ||
        EscGpMmioGetHeader(handle, &r.header, length, &got, 0, 0) != 0) {
        // The message is copied before the handle is closed, so that nothing the close does can
        // replace it. The pixel step below keeps the same order.
        r.error = std::string{"header refused: "} + EscGpMmioLastError();
        EscGpMmioClose(handle, 0);
        return r;
    }
    r.headerRead = true;
    r.data.resize(EscGpImageDataSize(&r.header));
    const uint64_t stride = EscGpRowStride(&r.header);
    // With a stride of 8 and 24 bytes of data, kRow reads at offsets 0, 8 and 16, while kWhole
    // makes a single read at 0.
    const uint64_t piece = by == ReadBy::kRow ? stride : r.data.size();
    bool read = true;
    for (uint64_t at = 0; read && at < r.data.size(); at += piece) {
        read = EscGpMmioRead(handle, r.data.data() + at, static_cast<int64_t>(piece)) ==
               static_cast<int64_t>(piece);
    }
    if (!read) r.error = std::string{"pixel read failed: "} + EscGpMmioLastError();
    EscGpMmioClose(handle, 0);
    r.ok = read;
    return r;
}

ProcedureRead ReadWithProcedure(const escgp::mmio::IoProcedure& procedure, std::span<const uint8_t> file,
                                uint64_t maxPixels, uint64_t maxDataBytes) {
    ProcedureRead r;
    Bytes loaded(file.begin(), file.end());
    loaded.resize(file.size() + ESCGP_LOAD_ZERO_TAIL, 0);  // as LoadSourceFile leaves it
    const auto reader = procedure.openReader({loaded.data(), file.size()});
    EXPECT_NE(reader, nullptr);
    if (!reader || !reader->ReadHeader(&r.h)) return r;
    r.header = true;
    const BITMAPINFOHEADER2& h = r.h.bmiHeader;
    EXPECT_TRUE(h.cx >= 1 && h.cx <= 65535 && h.cy >= 1 && h.cy <= 65535) << h.cx << " x " << h.cy;
    EXPECT_TRUE(h.cBitCount == 8 || h.cBitCount == 24) << h.cBitCount << " bits";
    EXPECT_EQ(h.cbImage, EscGpImageDataSize(&r.h));
    // Checked before the buffer is sized, so that with limits set, a small file whose header
    // claims 65535 x 65535 pixels costs no huge allocation. Such a picture returns with header
    // true and pixels false.
    if (uint64_t{h.cx} * h.cy > maxPixels || EscGpImageDataSize(&r.h) > maxDataBytes) return r;
    r.data.assign(EscGpImageDataSize(&r.h), 0);
    r.pixels = reader->ReadPixels(r.data);
    return r;
}

Bytes TopDownRgb(const MMIMAGEHEADER& header, std::span<const uint8_t> data) {
    const uint32_t w = header.bmiHeader.cx, h = header.bmiHeader.cy;
    const uint64_t stride = EscGpRowStride(&header);
    Bytes rgb;
    rgb.reserve(uint64_t{w} * h * 3);
    for (uint32_t y = 0; y < h; ++y) {
        // The bottom row is stored first: with h = 3, picture row 0 is read from 2 * stride and
        // picture row 2 from offset 0.
        const uint8_t* row = data.data() + (h - 1 - y) * stride;
        for (uint32_t x = 0; x < w; ++x) {
            if (header.bmiHeader.cBitCount == 8) {
                const RGB2& c = header.bmiColors[row[x]];
                rgb.insert(rgb.end(), {c.bRed, c.bGreen, c.bBlue});
            } else {
                rgb.insert(rgb.end(), {row[3 * x + 2], row[3 * x + 1], row[3 * x]});
            }
        }
    }
    return rgb;
}

::testing::AssertionResult PaddingIsZero(const MMIMAGEHEADER& header, std::span<const uint8_t> data) {
    const uint64_t stride = EscGpRowStride(&header);
    // At 24 bits, 5 pixels take 5 * 24 / 8 = 15 bytes, so the bytes from 15 up to the stride are
    // padding.
    const uint64_t rowBytes = uint64_t{header.bmiHeader.cx} * header.bmiHeader.cBitCount / 8;
    for (uint32_t y = 0; y < header.bmiHeader.cy; ++y)
        for (uint64_t x = rowBytes; x < stride; ++x)
            if (data[stride * y + x] != 0)
                return ::testing::AssertionFailure()
                       << "row " << y << ", padding byte " << x << " is " << int{data[stride * y + x]};
    return ::testing::AssertionSuccess();
}

Pnm ParsePnm(std::string_view bytes) {
    Pnm p;
    size_t pos = 2;
    auto number = [&]() {
        while (pos < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[pos]))) ++pos;
        uint32_t v = 0;
        while (pos < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[pos])))
            v = v * 10 + static_cast<uint32_t>(bytes[pos++] - '0');
        return v;
    };
    if (bytes.size() < 2 || bytes[0] != 'P' || (bytes[1] != '5' && bytes[1] != '6')) return p;
    const int channels = bytes[1] == '5' ? 1 : 3;
    p.width = number();
    p.height = number();
    // A file rejected from here on still has width and height filled in; only a channels value
    // other than 0 says that it was accepted.
    if (number() != 255) return p;
    ++pos;  // the one whitespace byte before the samples
    const uint64_t size = uint64_t{p.width} * p.height * static_cast<uint64_t>(channels);
    // After the step above pos can be one past the end, so it is compared first; the unsigned
    // subtraction would wrap otherwise. The size must match exactly, so extra bytes after the
    // samples also reject the file.
    if (pos > bytes.size() || bytes.size() - pos != size) return p;
    p.samples.assign(bytes.begin() + static_cast<ptrdiff_t>(pos), bytes.end());
    p.channels = channels;
    return p;
}

Bytes MakePnm(uint32_t width, uint32_t height, int channels, std::span<const uint8_t> samples) {
    const std::string head = std::string(channels == 1 ? "P5\n" : "P6\n") + std::to_string(width) +
                             " " + std::to_string(height) + "\n255\n";
    Bytes bytes(head.begin(), head.end());
    bytes.insert(bytes.end(), samples.begin(), samples.end());
    return bytes;
}

Bytes MagickRgb(const std::string& input) {
    const ProcessResult run = RunProcess({kConvert, input, "-depth", "8", "rgb:-"});
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    return run.exitCode == 0 ? Bytes(run.output.begin(), run.output.end()) : Bytes{};
}

Bytes PillowRgb(const std::string& path) {
    // The path travels as sys.argv[1] instead of being pasted into the script, so quotes or
    // backslashes in it need no escaping.
    const ProcessResult run = RunProcess(
        {kPython, "-c",
         "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1]).convert('RGB')\n"
         "sys.stdout.buffer.write(im.tobytes())",
         path});
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    return run.exitCode == 0 ? Bytes(run.output.begin(), run.output.end()) : Bytes{};
}

LoadReport LoadBothWays(const std::string& path) {
    LoadReport r;
    MMIMAGEHEADER header{};
    void* pixels = EscGpLoadImageFileReport(path.c_str(), &header, 0, 0, &r.report);
    r.picture = pixels != nullptr;
    if (pixels) ReleaseBuffer(pixels);
    EscGpReadReport strict{};
    void* strictPixels = EscGpLoadImageFileReport(path.c_str(), &header, 0, ESCGP_LOAD_REFUSE_INCOMPLETE, &strict);
    // A file that cannot be loaded at all also ends up refused, so only picture and refused both
    // true mean a picture turned down for being incomplete.
    r.refused = strictPixels == nullptr;
    if (strictPixels) ReleaseBuffer(strictPixels);
    return r;
}

}  // namespace escgp::test
