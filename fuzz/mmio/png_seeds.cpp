// Writes the PNG fuzz target's seed corpus into the folder named by argv[1]: pictures made by
// the "PNG " procedure itself (8-bit palettised, 24-bit), and small files of the kinds it
// never writes (grey, alpha, 16-bit, packed palettes, interlaced), put together here byte by
// byte with stored deflate blocks so that every reader path has a seed.
#include <cstdio>
#include <string>
#include <vector>

#include "fixtures/png_builder.h"
#include "seed_files.h"

namespace {

using escgp::fuzz::Bytes;
using escgp::fuzz::SaveFile;

// type is the PNG colour type (0 grey, 2 RGB, 3 palette, 4 grey with alpha, 6 RGBA); depth counts
// the bits of one sample, not of a pixel.
struct Kind {
    const char* name;
    int type, depth, interlace;
    // Set only on types 0, 2 and 3, for which BuildPng has a tRNS body. The palette body holds
    // three alphas, so the two-entry pal1 goes without.
    bool trns;
};
constexpr Kind kKinds[] = {
    {"grey1", 0, 1, 0, false},      {"grey2_i", 0, 2, 1, false},   {"grey4", 0, 4, 0, true},
    {"grey8_i", 0, 8, 1, false},    {"grey16", 0, 16, 0, true},    {"ga8", 4, 8, 0, false},
    {"ga16_i", 4, 16, 1, false},    {"rgb8_i", 2, 8, 1, true},     {"rgb16", 2, 16, 0, false},
    {"rgba8", 6, 8, 0, false},      {"rgba16_i", 6, 16, 1, false}, {"pal1", 3, 1, 0, false},
    {"pal2_i", 3, 2, 1, true},      {"pal4", 3, 4, 0, false},      {"pal8_i", 3, 8, 1, true},
};

int Channels(int type) { return type == 0 ? 1 : type == 2 ? 3 : type == 3 ? 1 : type == 4 ? 2 : 4; }

// Scanlines of every pass (one pass unless interlaced), each row's filter byte cycling
// through the five filters.
Bytes Scanlines(const Kind& k, uint32_t width, uint32_t height) {
    // Adam7's start offsets and steps by pass. At width 11 the second pass starts at column 4 and
    // holds (11 - 4 + 7) / 8 = 1 pixel a row.
    static const uint32_t x0[] = {0, 4, 0, 2, 0, 1, 0}, y0[] = {0, 0, 4, 0, 2, 0, 1};
    static const uint32_t dx[] = {8, 8, 4, 4, 2, 2, 1}, dy[] = {8, 8, 8, 4, 4, 2, 2};
    Bytes data;
    uint32_t seed = 12345;
    const int passes = k.interlace ? 7 : 1;
    for (int p = 0; p < passes; ++p) {
        // Comparing with x0 first keeps the unsigned subtraction from wrapping when the picture
        // ends before the pass's first column.
        const uint32_t w = k.interlace ? (width > x0[p] ? (width - x0[p] + dx[p] - 1) / dx[p] : 0) : width;
        const uint32_t h = k.interlace ? (height > y0[p] ? (height - y0[p] + dy[p] - 1) / dy[p] : 0) : height;
        // A pass without columns adds nothing to the stream, so its rows must not get filter bytes
        // either.
        if (w == 0) continue;
        // Rounded up to whole bytes: 11 grey pixels of 1 bit take 2 bytes, 11 RGB pixels of 16
        // bits take 66.
        const size_t rowBytes = (size_t{w} * static_cast<size_t>(Channels(k.type) * k.depth) + 7) / 8;
        for (uint32_t y = 0; y < h; ++y) {
            data.push_back(static_cast<uint8_t>(y % 5));
            for (size_t i = 0; i < rowBytes; ++i) {
                // Wraps modulo 2^32. The byte comes from bits 16 to 23, as the low bits of such a
                // generator repeat soon.
                seed = seed * 1103515245u + 12345u;
                data.push_back(static_cast<uint8_t>(seed >> 16));
            }
        }
    }
    return data;
}

Bytes BuildPng(const Kind& k, uint32_t width, uint32_t height) {
    escgp::fixtures::PngBuilder png{{width, height, k.depth, k.type, k.interlace}};
    if (k.type == 3) {
        Bytes plte;
        // One entry for each value the depth can hold, so no index in the random scanlines falls
        // outside the palette.
        for (int i = 0; i < (1 << k.depth); ++i)
            plte.insert(plte.end(), {static_cast<uint8_t>(i * 3), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 11)});
        png.Chunk("PLTE", plte);
    }
    // PNG wants tRNS after PLTE and before the image data, hence the order of these steps.
    if (k.trns) {
        if (k.type == 3) png.Chunk("tRNS", {0, 128, 255});
        if (k.type == 0) png.Chunk("tRNS", {0, 1});
        if (k.type == 2) png.Chunk("tRNS", {0, 1, 0, 2, 0, 3});
    }
    return png.Data(Scanlines(k, width, height)).Build();
}

bool WriteOwn(const std::string& path, uint16_t width, uint16_t height, uint16_t bits) {
    return escgp::fuzz::WritePicture(
        path, width, height, bits, ESCGP_FOURCC('P', 'N', 'G', ' '),
        [](MMIMAGEHEADER& header, uint8_t* pixels) {
            for (int i = 0; i < 256; ++i)
                header.bmiColors[i] = RGB2{static_cast<uint8_t>(i * 7), static_cast<uint8_t>(255 - i),
                                           static_cast<uint8_t>(i * 31), 0};
            for (uint32_t i = 0; i < header.bmiHeader.cbImage; ++i)
                pixels[i] = static_cast<uint8_t>(i * 37 / 5 % 23);
        });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: png_seeds FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    bool ok = WriteOwn(folder + "/own_pal8.png", 16, 8, 8) && WriteOwn(folder + "/own_bgr24.png", 9, 5, 24) &&
              WriteOwn(folder + "/own_tiny.png", 1, 1, 8);
    // At 11 by 9 each of the seven interlace passes has pixels, and packed rows end inside a byte.
    for (const Kind& k : kKinds) ok = ok && SaveFile(folder + "/" + k.name + ".png", BuildPng(k, 11, 9));
    if (!ok) {
        std::fprintf(stderr, "cannot write the seeds into %s\n", folder.c_str());
        return 1;
    }
    return 0;
}
