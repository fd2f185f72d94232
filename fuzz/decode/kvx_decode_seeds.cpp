// Writes a small corpus of KVX and KVZ files made by hand: every chunk kind, every code
// kind, odd widths, odd chunk lengths.
#include <cstdint>
#include <cstdio>
#include <string>

#include "fixtures/kvx_builder.h"
#include "seed_files.h"

namespace {

using escgp::fixtures::Bytes;
using escgp::fixtures::KvxBuilder;

// Every mask byte maskByte; one colour for each bit set in the mask.
KvxBuilder& WithPalette(KvxBuilder& kvx, uint8_t maskByte) {
    const Bytes mask(32, maskByte);
    int set = 0;
    for (int i = 0; i < 32; ++i)
        for (int bit = 0; bit < 8; ++bit) set += (maskByte >> bit) & 1;
    Bytes triples;
    for (int i = 0; i < set; ++i) triples.insert(triples.end(), {uint8_t(i), uint8_t(i * 3), uint8_t(255 - i)});
    return kvx.Palette(mask, triples);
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
    const auto mixedChunks = [&](const char* form, const Bytes& formatBody) {
        KvxBuilder kvx;
        kvx.Form(form).FormatBody(formatBody);
        return WithPalette(kvx, 0xA5).Chunk("anim", {1, 2, 3}).Bitmap(7, 5, mixed).Build();
    };
    save("mixed.kvx", mixedChunks("KVX fmt ", {1, 2, 3, 4, 5}));
    save("mixed.kvz", mixedChunks("KVZ fmt ", {}));

    save("grey.kvx", KvxBuilder{}.Bitmap(4, 4, {0, 15, 77, 15}).Build());

    KvxBuilder wide;
    wide.FormatBody({9});
    save("wide.kvx", WithPalette(wide, 0xFF).Bitmap(301, 3, {13, 255, 9, 17, 44, 200, 32, 33, 34, 15}).Build());

    save("narrow.kvx", KvxBuilder{}.Bitmap(1, 9, {32, 16, 0, 2, 16, 2, 3, 0, 1, 240, 15}).Build());
    if (!ok) std::fprintf(stderr, "kvx_decode_seeds: cannot write the seeds into %s\n", dir.c_str());
    return ok ? 0 : 1;
}
