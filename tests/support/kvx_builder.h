// Builds KVX and KVZ container files in code, so that tests state the bytes they mean:
//   KvxBuilder{}.Form("KVX fmt ").Palette(mask, triples).Bitmap(5, 3, stream).Build()
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace escgp::test {

using Bytes = std::vector<uint8_t>;

class KvxBuilder {
public:
    // The 8-byte form signature at offset 8 ("KVX fmt " unless set).
    KvxBuilder& Form(const std::string& signature);
    // The format chunk's body (empty unless set); its length goes to offset 16.
    KvxBuilder& FormatBody(const Bytes& body);
    // The RIFF size at offset 4; by default the file length minus 8.
    KvxBuilder& RiffSize(uint32_t size);
    // Any chunk: tag (4 bytes), body length (the body's size), body.
    KvxBuilder& Chunk(const std::string& tag, const Bytes& body);
    // A chunk whose length field says something other than the body's size.
    KvxBuilder& ChunkWithLength(const std::string& tag, uint32_t length, const Bytes& body);
    // A "pal " chunk: 4 unused bytes, the 32-byte mask, the triples (red, green, blue).
    KvxBuilder& Palette(const Bytes& mask32, const Bytes& triples);
    // A "pal " chunk giving entries 0, 1, ... the listed (red, green, blue) colours; the
    // entries after them repeat the last one.
    KvxBuilder& PaletteEntries(const std::vector<std::array<uint8_t, 3>>& colours);
    // A "bmp " chunk: width, height, 20 unused bytes, the stream.
    KvxBuilder& Bitmap(uint16_t width, uint16_t height, const Bytes& stream);
    // Bytes appended as they are.
    KvxBuilder& Raw(const Bytes& bytes);

    Bytes Build() const;

private:
    std::string signature_ = "KVX fmt ";
    Bytes formatBody_;
    bool riffSizeSet_ = false;
    uint32_t riffSize_ = 0;
    Bytes chunks_;
};

// A stream that produces the given pixels top row first: values 16..239 and 14 as one-byte
// literals, every other value as a run of one; then the end code.
Bytes LiteralStream(const Bytes& pixels);

}  // namespace escgp::test
