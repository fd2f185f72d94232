// The container walk and the stream's dry run.
#include "apps/kvxtool/kvx_layout.h"

#include <bit>
#include <cstring>

#include "internal/byte_view.h"

namespace kvxtool {
namespace {

// The decoder visits at most this many chunks after the format chunk.
constexpr uint64_t kDecoderChunkLimit = 2000;
// Listing stops here; every chunk takes at least 8 bytes, so a file could otherwise
// describe hundreds of millions of them.
constexpr size_t kListedChunkLimit = 10000;

std::string TagText(const uint8_t* p) {
    std::string tag;
    for (int i = 0; i < 4; ++i) tag += (p[i] >= 0x20 && p[i] < 0x7F) ? static_cast<char>(p[i]) : '?';
    return tag;
}

bool Matches(const escgp::ByteView& view, uint64_t offset, const char* text) {
    const size_t n = std::strlen(text);
    return view.Has(offset, n) && std::memcmp(view.bytes.data() + offset, text, n) == 0;
}

// Follows the codes as the decoder does, counting instead of writing. The stream may read
// only real bytes here: a code that needs bytes past the end of the file is reported.
void DryRun(const escgp::ByteView& view, KvxLayout& layout) {
    const uint64_t w = layout.width, h = layout.height;
    const uint64_t pad = (4 - w % 4) % 4;
    layout.bytesExpected = h * (w + pad);
    const uint64_t bound = layout.streamOffset + w * h;  // the decoder reads no further
    uint64_t pos = layout.streamOffset;
    uint64_t written = 0;
    uint16_t column = 0;  // the decoder's 16-bit column count, which wraps
    bool overran = false;
    while (true) {
        // A stream that fills the picture exactly may end at its read bound without an end
        // code; one that falls short is reported below.
        if (pos >= bound) break;
        if (!view.Has(pos, 1)) {
            layout.problems.push_back("the stream runs past the end of the file");
            break;
        }
        const uint8_t b0 = view.U8(pos);
        const uint64_t codeLength = (b0 <= 13 || (b0 >= 16 && b0 <= 31)) ? 3 : 1;
        if (!view.Has(pos, codeLength)) {
            layout.problems.push_back("the stream's last code is cut off by the end of the file");
            break;
        }
        pos += codeLength;
        if (b0 == 15) {
            layout.streamEnded = true;
            break;
        }
        uint64_t n = 1;
        if (b0 <= 13) {
            n = uint64_t{b0} * 256 + view.U8(pos - 2) + 1;
        } else if (b0 >= 16 && b0 <= 31) {
            const uint64_t distance = uint64_t{b0 - 16u} * 256 + view.U8(pos - 2) + 1;
            n = uint64_t{view.U8(pos - 1)} + 1;
            if (distance > written) {
                layout.problems.push_back("a back-reference at stream byte " +
                                          std::to_string(pos - codeLength - layout.streamOffset) +
                                          " reaches before the first pixel");
                break;
            }
        }
        if (written + n > layout.bytesExpected) {
            overran = true;
            break;
        }
        written += n;
        column = static_cast<uint16_t>(column + n);
        if (column >= w) {
            column = static_cast<uint16_t>(column - w);
            written += pad;
            if (written > layout.bytesExpected) written = layout.bytesExpected;
        }
    }
    layout.streamLength = pos - layout.streamOffset;
    layout.bytesProduced = written;
    if (overran)
        layout.problems.push_back("the stream holds more pixels than the picture");
    else if (written < layout.bytesExpected)
        layout.problems.push_back("the stream describes " + std::to_string(written) + " of the picture's " +
                                  std::to_string(layout.bytesExpected) + " bytes (padding included)");
}

}  // namespace

KvxLayout InspectKvx(std::span<const uint8_t> bytes) {
    KvxLayout layout;
    const escgp::ByteView view{bytes};
    if (!Matches(view, 0, "RIFF") || !view.Has(0, 20)) return layout;
    if (Matches(view, 8, "KVX fmt "))
        layout.form = "KVX fmt ";
    else if (Matches(view, 8, "KVZ fmt "))
        layout.form = "KVZ fmt ";
    else
        return layout;
    layout.isKvx = true;
    layout.fileSize = view.size();
    layout.riffSize = view.Le32(4);
    if (layout.riffSize == 0)
        layout.problems.push_back("the RIFF size is 0, which the decoder refuses");
    else if (layout.riffSize != layout.fileSize - 8)
        layout.notes.push_back("the RIFF size is not the file size less 8 (" +
                               std::to_string(layout.fileSize - 8) + ")");

    const uint64_t formatLength = view.Le32(16);
    layout.chunks.push_back({"fmt ", 12, formatLength});
    uint64_t pos = 20 + formatLength;  // 64-bit: cannot wrap
    if (!view.Has(20, formatLength))
        layout.problems.push_back("the format chunk runs past the end of the file");

    uint64_t visited = 0;
    bool stopped = false;
    while (pos < view.size()) {
        if (!view.Has(pos, 8)) {
            layout.notes.push_back(std::to_string(view.size() - pos) +
                                      " bytes after the last chunk are too few for a chunk header");
            break;
        }
        if (layout.chunks.size() > kListedChunkLimit) {
            layout.notes.push_back("more than " + std::to_string(kListedChunkLimit) +
                                      " chunks; the list stops here");
            break;
        }
        const uint64_t length = view.Le32(pos + 4);
        const std::string tag = TagText(view.bytes.data() + pos);
        const bool raw = std::memcmp(view.bytes.data() + pos, "bmp ", 4) == 0;
        layout.chunks.push_back({tag, pos, length});
        ++visited;
        if (raw && !layout.hasBitmap && !stopped) {
            if (visited > kDecoderChunkLimit) {
                layout.problems.push_back("the \"bmp \" chunk comes after the decoder's limit of " +
                                          std::to_string(kDecoderChunkLimit) + " chunks");
                stopped = true;
            } else if (!view.Has(pos + 8, 24)) {
                layout.problems.push_back("the \"bmp \" chunk is cut off before its stream");
                stopped = true;
            } else {
                layout.hasBitmap = true;
                layout.width = view.Le16(pos + 8);
                layout.height = view.Le16(pos + 10);
                layout.streamOffset = pos + 8 + 24;
            }
        }
        if (!layout.hasBitmap && std::memcmp(view.bytes.data() + pos, "pal ", 4) == 0) {
            // 4 bytes, a 256-bit mask, then one colour triple per set bit; the decoder reads
            // the triples whatever the length says.
            uint64_t needed = 36;
            if (view.Has(pos + 8, 36))
                for (uint64_t i = 0; i < 32; ++i) needed += 3 * std::popcount(view.U8(pos + 12 + i));
            if (needed > length)
                layout.problems.push_back("chunk \"pal \" at offset " + std::to_string(pos) + " holds " +
                                          std::to_string(length) + " bytes; its mask calls for " +
                                          std::to_string(needed));
        }
        if (!view.Has(pos + 8, length)) {
            // The decoder's walk ends here too when this chunk comes before the picture; the
            // "bmp " chunk's own length is never used.
            std::string text = "chunk \"" + tag + "\" at offset " + std::to_string(pos) +
                                          " states " + std::to_string(length) +
                                          " bytes, past the end of the file";
            if (!layout.hasBitmap)
                layout.problems.push_back(std::move(text));
            else if (!raw)
                layout.notes.push_back(std::move(text));
            break;
        }
        pos += 8 + length;
    }
    if (!layout.hasBitmap && !stopped) layout.problems.push_back("no \"bmp \" chunk holds a picture");
    if (layout.hasBitmap) DryRun(view, layout);
    return layout;
}

}  // namespace kvxtool
