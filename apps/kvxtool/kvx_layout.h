// A look inside a KVX or KVZ file for `kvxtool info`: the container's head, every chunk,
// and a dry run over the picture's compressed stream that tells whether it describes the
// picture completely. Nothing is decoded into memory here and no size is trusted: every
// position is 64-bit and checked against the file's length.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kvxtool {

struct KvxChunk {
    std::string tag;      // the four tag bytes, printable characters kept, others as '?'
    uint64_t offset = 0;  // of the tag, from the start of the file
    uint64_t length = 0;  // the body length the chunk states
};

struct KvxLayout {
    bool isKvx = false;         // "RIFF" and a KVX or KVZ form: the rest is filled
    std::string form;           // "KVX fmt " or "KVZ fmt "
    uint64_t fileSize = 0;
    uint32_t riffSize = 0;
    std::vector<KvxChunk> chunks;  // the format chunk first, in file order
    bool hasBitmap = false;        // a "bmp " chunk that the decoder reaches
    uint32_t width = 0, height = 0;
    uint64_t streamOffset = 0;
    uint64_t streamLength = 0;     // bytes of codes read, the end code included
    bool streamEnded = false;      // the stream closes with its end code
    uint64_t bytesProduced = 0;    // pixel and padding bytes the codes account for
    uint64_t bytesExpected = 0;    // height x (width + row padding)
    std::vector<std::string> problems;  // what keeps the file from decoding cleanly
    std::vector<std::string> notes;     // oddities of the container the decoder passes over
};

// Reads the layout of the file held in bytes. A file that is not a KVX or KVZ container
// gives isKvx false and nothing else.
KvxLayout InspectKvx(std::span<const uint8_t> bytes);

}  // namespace kvxtool
