/*
 * Assembles container files from parts: the chunk methods append bytes to chunks_ in call order,
 * the other setters store a value, and Build puts the RIFF header, signature and format body in
 * front. Sizes and contents are not checked, so malformed files can be built on purpose.
 */
#include "support/kvx_builder.h"

namespace escgp::test {
namespace {

void Le16(Bytes& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void Le32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Text(Bytes& out, const std::string& s) { out.insert(out.end(), s.begin(), s.end()); }

}  // namespace

KvxBuilder& KvxBuilder::Form(const std::string& signature) {
    signature_ = signature;
    return *this;
}
KvxBuilder& KvxBuilder::FormatBody(const Bytes& body) {
    formatBody_ = body;
    return *this;
}
KvxBuilder& KvxBuilder::RiffSize(uint32_t size) {
    riffSizeSet_ = true;
    riffSize_ = size;
    return *this;
}
KvxBuilder& KvxBuilder::Chunk(const std::string& tag, const Bytes& body) {
    return ChunkWithLength(tag, static_cast<uint32_t>(body.size()), body);
}
// Writes the length as given and adds no padding byte after a body of odd size.
KvxBuilder& KvxBuilder::ChunkWithLength(const std::string& tag, uint32_t length, const Bytes& body) {
    Text(chunks_, tag);
    Le32(chunks_, length);
    chunks_.insert(chunks_.end(), body.begin(), body.end());
    return *this;
}
KvxBuilder& KvxBuilder::Palette(const Bytes& mask32, const Bytes& triples) {
    Bytes body(4, 0);
    body.insert(body.end(), mask32.begin(), mask32.end());
    // Fixes the start of the triples at offset 36, 4 + 32: a short mask is filled up with zeros
    // and a long one is cut.
    body.resize(36, 0);
    body.insert(body.end(), triples.begin(), triples.end());
    return Chunk("pal ", body);
}
KvxBuilder& KvxBuilder::PaletteEntries(const std::vector<std::array<uint8_t, 3>>& colours) {
    Bytes mask(32, 0);
    Bytes triples;
    for (size_t i = 0; i < colours.size() && i < 256; ++i) {
        // The highest bit comes first: entry 0 sets 0x80 in byte 0, entry 10 sets 0x20 in byte 1.
        mask[i / 8] = static_cast<uint8_t>(mask[i / 8] | (0x80 >> (i % 8)));
        triples.insert(triples.end(), colours[i].begin(), colours[i].end());
    }
    return Palette(mask, triples);
}
KvxBuilder& KvxBuilder::Bitmap(uint16_t width, uint16_t height, const Bytes& stream) {
    Bytes body;
    Le16(body, width);
    Le16(body, height);
    // Sizes take 4 bytes and zeros the next 20, so the stream starts at offset 24.
    body.resize(24, 0);
    body.insert(body.end(), stream.begin(), stream.end());
    return Chunk("bmp ", body);
}
KvxBuilder& KvxBuilder::Raw(const Bytes& bytes) {
    chunks_.insert(chunks_.end(), bytes.begin(), bytes.end());
    return *this;
}

Bytes KvxBuilder::Build() const {
    Bytes out;
    Text(out, "RIFF");
    // Holds the place of the size, which is filled in once the total length is known.
    Le32(out, 0);
    Text(out, signature_);
    Le32(out, static_cast<uint32_t>(formatBody_.size()));
    out.insert(out.end(), formatBody_.begin(), formatBody_.end());
    out.insert(out.end(), chunks_.begin(), chunks_.end());
    const uint32_t riff = riffSizeSet_ ? riffSize_ : static_cast<uint32_t>(out.size() - 8);
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(riff >> (8 * i));
    return out;
}

Bytes LiteralStream(const Bytes& pixels) {
    Bytes stream;
    for (const uint8_t v : pixels) {
        if (v == 14) {
            stream.push_back(14);
        } else if (v >= 16 && v <= 239) {
            // Moves 16..239 to the codes 32..255, so 100 is written as 116.
            stream.push_back(static_cast<uint8_t>(v + 16));
        } else {
            // Value 15 has to take this longer form, because a single byte 15 ends the stream.
            stream.insert(stream.end(), {0, 0, v});
        }
    }
    stream.push_back(15);
    return stream;
}

}  // namespace escgp::test
