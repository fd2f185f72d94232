// Writes the PNG fuzz target's seed corpus into the folder named by argv[1]: pictures made by
// the "PNG " procedure itself (8-bit palettised, 24-bit), and small files of the kinds it
// never writes (grey, alpha, 16-bit, packed palettes, interlaced), put together here byte by
// byte with stored deflate blocks so that every reader path has a seed.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "seed_files.h"

namespace {

using escgp::fuzz::Bytes;
using escgp::fuzz::AppendBe32;
using escgp::fuzz::SaveFile;

uint32_t Crc32(const uint8_t* p, size_t n) {
    uint32_t crc = ~0u;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

void PutChunk(Bytes& f, const char* type, const Bytes& body) {
    AppendBe32(f, static_cast<uint32_t>(body.size()));
    const size_t start = f.size();
    f.insert(f.end(), type, type + 4);
    f.insert(f.end(), body.begin(), body.end());
    AppendBe32(f, Crc32(f.data() + start, f.size() - start));
}

// A zlib stream of stored blocks.
Bytes Stored(const Bytes& data) {
    Bytes z{0x78, 0x01};
    size_t pos = 0;
    do {
        const size_t n = std::min<size_t>(65535, data.size() - pos);
        const bool last = pos + n == data.size();
        z.insert(z.end(), {static_cast<uint8_t>(last), static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                           static_cast<uint8_t>(~n), static_cast<uint8_t>(~n >> 8)});
        z.insert(z.end(), data.begin() + static_cast<ptrdiff_t>(pos), data.begin() + static_cast<ptrdiff_t>(pos + n));
        pos += n;
    } while (pos < data.size());
    uint32_t a = 1, b = 0;
    for (const uint8_t v : data) {
        a = (a + v) % 65521;
        b = (b + a) % 65521;
    }
    AppendBe32(z, b << 16 | a);
    return z;
}

struct Kind {
    const char* name;
    int type, depth, interlace;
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
    static const uint32_t x0[] = {0, 4, 0, 2, 0, 1, 0}, y0[] = {0, 0, 4, 0, 2, 0, 1};
    static const uint32_t dx[] = {8, 8, 4, 4, 2, 2, 1}, dy[] = {8, 8, 8, 4, 4, 2, 2};
    Bytes data;
    uint32_t seed = 12345;
    const int passes = k.interlace ? 7 : 1;
    for (int p = 0; p < passes; ++p) {
        const uint32_t w = k.interlace ? (width > x0[p] ? (width - x0[p] + dx[p] - 1) / dx[p] : 0) : width;
        const uint32_t h = k.interlace ? (height > y0[p] ? (height - y0[p] + dy[p] - 1) / dy[p] : 0) : height;
        if (w == 0) continue;
        const size_t rowBytes = (size_t{w} * static_cast<size_t>(Channels(k.type) * k.depth) + 7) / 8;
        for (uint32_t y = 0; y < h; ++y) {
            data.push_back(static_cast<uint8_t>(y % 5));
            for (size_t i = 0; i < rowBytes; ++i) {
                seed = seed * 1103515245u + 12345u;
                data.push_back(static_cast<uint8_t>(seed >> 16));
            }
        }
    }
    return data;
}

Bytes BuildPng(const Kind& k, uint32_t width, uint32_t height) {
    Bytes f{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    AppendBe32(ihdr, width);
    AppendBe32(ihdr, height);
    ihdr.insert(ihdr.end(), {static_cast<uint8_t>(k.depth), static_cast<uint8_t>(k.type), 0, 0,
                             static_cast<uint8_t>(k.interlace)});
    PutChunk(f, "IHDR", ihdr);
    if (k.type == 3) {
        Bytes plte;
        for (int i = 0; i < (1 << k.depth); ++i)
            plte.insert(plte.end(), {static_cast<uint8_t>(i * 3), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 11)});
        PutChunk(f, "PLTE", plte);
    }
    if (k.trns) {
        if (k.type == 3) PutChunk(f, "tRNS", {0, 128, 255});
        if (k.type == 0) PutChunk(f, "tRNS", {0, 1});
        if (k.type == 2) PutChunk(f, "tRNS", {0, 1, 0, 2, 0, 3});
    }
    PutChunk(f, "IDAT", Stored(Scanlines(k, width, height)));
    PutChunk(f, "IEND", {});
    return f;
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
    for (const Kind& k : kKinds) ok = ok && SaveFile(folder + "/" + k.name + ".png", BuildPng(k, 11, 9));
    if (!ok) {
        std::fprintf(stderr, "cannot write the seeds into %s\n", folder.c_str());
        return 1;
    }
    return 0;
}
