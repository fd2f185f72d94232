// Writes a small corpus of KVX and KVZ files made by hand: every chunk kind, every code
// kind, odd widths, odd chunk lengths.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "seed_files.h"

namespace {

using escgp::fuzz::AppendLe16;
using escgp::fuzz::AppendLe32;
using escgp::fuzz::Bytes;

void Text(Bytes& b, const char* s) {
    while (*s) b.push_back(static_cast<uint8_t>(*s++));
}
void Chunk(Bytes& b, const char* tag, const Bytes& body) {
    Text(b, tag);
    AppendLe32(b, static_cast<uint32_t>(body.size()));
    b.insert(b.end(), body.begin(), body.end());
}

Bytes File(const char* form, const Bytes& formatBody, const Bytes& chunks) {
    Bytes b;
    Text(b, "RIFF");
    AppendLe32(b, 0);
    Text(b, form);
    AppendLe32(b, static_cast<uint32_t>(formatBody.size()));
    b.insert(b.end(), formatBody.begin(), formatBody.end());
    b.insert(b.end(), chunks.begin(), chunks.end());
    const uint32_t riff = static_cast<uint32_t>(b.size() - 8);
    for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(riff >> (8 * i));
    return b;
}

Bytes Palette(uint8_t maskByte) {
    Bytes body(4, 0);
    int set = 0;
    for (int i = 0; i < 32; ++i) {
        body.push_back(maskByte);
        for (int bit = 0; bit < 8; ++bit) set += (maskByte >> bit) & 1;
    }
    for (int i = 0; i < set; ++i) body.insert(body.end(), {uint8_t(i), uint8_t(i * 3), uint8_t(255 - i)});
    return body;
}

Bytes Bitmap(uint16_t width, uint16_t height, const Bytes& stream) {
    Bytes body;
    AppendLe16(body, width);
    AppendLe16(body, height);
    body.resize(24, 0);
    body.insert(body.end(), stream.begin(), stream.end());
    return body;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: kvx_decode_seeds FOLDER\n");
        return 2;
    }
    const std::string dir = argv[1];
    bool ok = true;
    const auto save = [&](const std::string& name, const Bytes& bytes) {
        ok = escgp::fuzz::SaveFile(dir + "/" + name, bytes) && ok;
    };
    // literals, a run, a long back-reference, short back-references, literal 14, end code
    const Bytes mixed = {48, 49, 50, 0, 9, 200, 16, 2, 5, 16, 0, 2, 16, 1, 8, 14, 255, 13, 255, 3, 31, 255, 255, 15};
    Bytes chunks;
    Chunk(chunks, "pal ", Palette(0xA5));
    Chunk(chunks, "anim", {1, 2, 3});
    Chunk(chunks, "bmp ", Bitmap(7, 5, mixed));
    save("mixed.kvx", File("KVX fmt ", {1, 2, 3, 4, 5}, chunks));
    save("mixed.kvz", File("KVZ fmt ", {}, chunks));

    Bytes grey;
    Chunk(grey, "bmp ", Bitmap(4, 4, {0, 15, 77, 15}));
    save("grey.kvx", File("KVX fmt ", {}, grey));

    Bytes wide;
    Chunk(wide, "pal ", Palette(0xFF));
    Chunk(wide, "bmp ", Bitmap(301, 3, {13, 255, 9, 17, 44, 200, 32, 33, 34, 15}));
    save("wide.kvx", File("KVX fmt ", {9}, wide));

    Bytes odd;
    Chunk(odd, "bmp ", Bitmap(1, 9, {32, 16, 0, 2, 16, 2, 3, 0, 1, 240, 15}));
    save("narrow.kvx", File("KVX fmt ", {}, odd));
    if (!ok) std::fprintf(stderr, "kvx_decode_seeds: cannot write the seeds into %s\n", dir.c_str());
    return ok ? 0 : 1;
}
