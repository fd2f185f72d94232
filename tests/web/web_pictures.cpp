// The browser tests' native side. It makes the test pictures (built in code, or written by
// the native library) and times the native decoder on a file:
//   web_pictures make FOLDER          writes the pictures listed in main() into FOLDER
//   web_pictures bmp FILE OUT         decodes FILE with the native library and writes OUT (BMP)
//   web_pictures time FILE REPEATS    decodes FILE REPEATS times and prints the median in ms
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "escgp/escgp.hpp"
#include "escgp/formats.h"
#include "escgp/image.h"
#include "escgp/image_input.h"
#include "escgp/kvx_format.h"
#include "escgp/mmio.h"
#include "escgp/output.h"
#include "fixtures/bmp_builder.h"
#include "fixtures/bytes.h"
#include "fixtures/kvx_builder.h"
#include "fixtures/sgi_builder.h"

namespace {

using escgp::fixtures::Bytes;
using escgp::fixtures::KvxBuilder;

// A palette whose entries all differ, so that a wrong index shows as a wrong colour.
std::vector<std::array<uint8_t, 3>> Colours(int count) {
    std::vector<std::array<uint8_t, 3>> colours;
    for (int i = 0; i < count; ++i)
        colours.push_back({static_cast<uint8_t>(i * 37 + 11), static_cast<uint8_t>(255 - i),
                           static_cast<uint8_t>(i * 91 + 5)});
    return colours;
}

// width x height indices from first to below end, top row first, with runs and repeats so
// that the library's encoder uses every kind of code. A stream of one code per pixel stays
// within the format's read bound (width x height stream bytes) only when no value needs a
// 3-byte code, so hand-made streams take values from 16 on.
Bytes Pattern(uint32_t width, uint32_t height, uint32_t first, uint32_t end) {
    Bytes pixels(static_cast<size_t>(width) * height);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t band = (x / 7 + y / 5) % 3;
            const uint32_t value = band == 0 ? (x * x + y * 3) : band == 1 ? y : (x ^ y);
            pixels[size_t{y} * width + x] = static_cast<uint8_t>(first + value % (end - first));
        }
    return pixels;
}

// Writes an 8-bit picture of the given top-first indices through the native library.
bool WriteIndexed(const std::string& path, FOURCC format, uint32_t width, uint32_t height,
                  const Bytes& indices, const std::vector<std::array<uint8_t, 3>>& colours,
                  bool optimal) {
    MMIMAGEHEADER header{};
    const escgp::OwnedBuffer pixels = escgp::AdoptBuffer(EscGpAllocateImage(
        &header, static_cast<uint16_t>(width), static_cast<uint16_t>(height), 8));
    if (!pixels) return false;
    for (size_t i = 0; i < colours.size() && i < 256; ++i) {
        header.bmiColors[i].bRed = colours[i][0];
        header.bmiColors[i].bGreen = colours[i][1];
        header.bmiColors[i].bBlue = colours[i][2];
    }
    const uint64_t stride = EscGpRowStride(&header);
    for (uint32_t y = 0; y < height; ++y)
        std::copy_n(indices.begin() + static_cast<std::ptrdiff_t>(size_t{y} * width), width,
                    pixels.get() + stride * (height - 1 - y));
    const uint32_t options[4] = {optimal ? ESCGP_MMIO_KVX_OPTIMAL : 0u, 0, 0, 0};
    return EscGpWriteImageMmioOptions(pixels.get(), &header, path.c_str(), format, options) == 0;
}

// Writes a 24-bit picture (red, green, blue per pixel, top row first) through the native
// library.
bool WriteRgb(const std::string& path, FOURCC format, uint32_t width, uint32_t height,
              const Bytes& rgb) {
    MMIMAGEHEADER header{};
    const escgp::OwnedBuffer pixels = escgp::AdoptBuffer(EscGpAllocateImage(
        &header, static_cast<uint16_t>(width), static_cast<uint16_t>(height), 24));
    if (!pixels) return false;
    const uint64_t stride = EscGpRowStride(&header);
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = pixels.get() + stride * (height - 1 - y);
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* p = &rgb[(size_t{y} * width + x) * 3];
            row[x * 3] = p[2];
            row[x * 3 + 1] = p[1];
            row[x * 3 + 2] = p[0];
        }
    }
    return EscGpWriteImageMmio(pixels.get(), &header, path.c_str(), format) == 0;
}

Bytes Gradient(uint32_t width, uint32_t height, uint32_t levels) {
    Bytes rgb;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            rgb.push_back(static_cast<uint8_t>(x * 255 / (width - 1) / (256 / levels) * (256 / levels)));
            rgb.push_back(static_cast<uint8_t>(y * 255 / (height - 1) / (256 / levels) * (256 / levels)));
            rgb.push_back(static_cast<uint8_t>((x + y) * 4 % 256 / (256 / levels) * (256 / levels)));
        }
    return rgb;
}

int Make(const std::string& folder) {
    bool ok = true;
    const auto save = [&](const std::string& name, const Bytes& bytes) {
        ok = escgp::fixtures::SaveFile(folder + "/" + name, bytes) && ok;
    };

    // Sound KVX and KVZ files: an odd width (row padding), a palette, a chunk the walk
    // passes over, and a stream of literals and runs of one.
    const auto colours = Colours(200);
    save("palette.kvx", KvxBuilder{}
                            .PaletteEntries(colours)
                            .Chunk("anim", Bytes(6, 1))
                            .Bitmap(37, 23, escgp::fixtures::LiteralStream(Pattern(37, 23, 16, 200)))
                            .Build());
    save("form.kvz", KvxBuilder{}
                         .Form("KVZ fmt ")
                         .PaletteEntries(Colours(40))
                         .Bitmap(19, 11, escgp::fixtures::LiteralStream(Pattern(19, 11, 16, 40)))
                         .Build());
    // Grey ramp (no "pal " chunk) and a RIFF size that disagrees with the file: a note only.
    save("note.kvx", KvxBuilder{}
                         .RiffSize(4000)
                         .Bitmap(10, 6, escgp::fixtures::LiteralStream(Pattern(10, 6, 16, 256)))
                         .Build());
    // The library's own encoder, both parses.
    ok = WriteIndexed(folder + "/encoded.kvx", ESCGP_FORMAT_KVX, 61, 45, Pattern(61, 45, 0, 200),
                      colours, true) && ok;

    // Files the page must refuse, each with its reason.
    save("no-picture.kvx", KvxBuilder{}.PaletteEntries(Colours(4)).Build());
    save("huge.kvx", KvxBuilder{}.Bitmap(20000, 20000, {ESCGP_KVX_CODE_END}).Build());
    save("text.kvx", Bytes{'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c', 't', 'u', 'r', 'e', '\n'});

    // BMP and SGI through the core.
    escgp::fixtures::BmpBuilder bmp;
    bmp.width = 13;
    bmp.height = 7;
    bmp.bits = 24;
    const uint32_t bmpStride = (13 * 3 + 3) / 4 * 4;
    for (uint32_t y = 0; y < 7; ++y)
        for (uint32_t x = 0; x < bmpStride; ++x)
            bmp.pixels.push_back(x < 39 ? static_cast<uint8_t>(x * 6 + y * 30) : 0);
    save("colour.bmp", bmp.Build());
    escgp::fixtures::SgiBuilder sgi;
    sgi.xsize = 9;
    sgi.ysize = 5;
    sgi.zsize = 3;
    for (uint32_t channel = 0; channel < 3; ++channel)
        for (uint32_t y = 0; y < 5; ++y) {
            Bytes line;
            for (uint32_t x = 0; x < 9; ++x)
                line.push_back(static_cast<uint8_t>(channel * 80 + x * 20 + y * 7));
            sgi.scanlines.push_back(line);
        }
    save("colour.sgi", sgi.Build());

    // Pictures for the browser's own decoder: few colours (kept exactly) and many
    // (quantised to 256).
    ok = WriteRgb(folder + "/few.png", ESCGP_FORMAT_PNG, 40, 30, Gradient(40, 30, 4)) && ok;
    ok = WriteRgb(folder + "/many.png", ESCGP_FORMAT_PNG, 96, 64, Gradient(96, 64, 256)) && ok;

    // The benchmark's picture: 4096 x 4096 from the library's fast parse.
    ok = WriteIndexed(folder + "/big.kvx", ESCGP_FORMAT_KVX, 4096, 4096, Pattern(4096, 4096, 0, 200),
                      colours, false) && ok;
    if (!ok) std::fprintf(stderr, "web_pictures: could not write every picture into %s\n", folder.c_str());
    return ok ? 0 : 1;
}

int Bmp(const std::string& path, const std::string& out) {
    MMIMAGEHEADER header{};
    const escgp::OwnedBuffer pixels = escgp::AdoptBuffer(EscGpLoadImageFile(path.c_str(), &header));
    if (!pixels) {
        std::fprintf(stderr, "web_pictures: %s does not decode: %s\n", path.c_str(), EscGpMmioLastError());
        return 1;
    }
    return EscGpWriteImageMmio(pixels.get(), &header, out.c_str(), ESCGP_FORMAT_BMP) == 0 ? 0 : 1;
}

int Time(const std::string& path, int repeats) {
    std::vector<double> ms;
    for (int i = 0; i < repeats; ++i) {
        MMIMAGEHEADER header{};
        const auto start = std::chrono::steady_clock::now();
        const escgp::OwnedBuffer pixels =
            escgp::AdoptBuffer(EscGpLoadImageFile(path.c_str(), &header));
        const auto end = std::chrono::steady_clock::now();
        if (!pixels) {
            std::fprintf(stderr, "web_pictures: %s does not decode\n", path.c_str());
            return 1;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%.3f\n", ms[ms.size() / 2]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "make" && argc == 3) return Make(argv[2]);
    if (command == "bmp" && argc == 4) return Bmp(argv[2], argv[3]);
    if (command == "time" && argc == 4) return Time(argv[2], std::max(1, std::atoi(argv[3])));
    std::fprintf(stderr, "usage: web_pictures make FOLDER | bmp FILE OUT | time FILE REPEATS\n");
    return 2;
}
