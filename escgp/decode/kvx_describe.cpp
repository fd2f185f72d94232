// EscGpDescribeKvx: a survey of the container and a measuring run of the decoder's own
// expansion loop, put into words. The description is one block of memory (the record, its
// chunks, its findings and their texts), so that one release gives all of it back.
#include "escgp/kvx_describe.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "decode/kvx_walk.h"
#include "decode/pixel_stream.h"
#include "escgp/kvx_format.h"

namespace escgp::kvx {
namespace {

struct Said {
    uint32_t severity;
    uint32_t kind;
    std::string text;
};

std::string TagText(const std::array<uint8_t, 4>& tag) {
    std::string text;
    for (const uint8_t c : tag) text += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    return text;
}

// Collects what the survey meets, in words.
class Collector final : public WalkObserver {
public:
    explicit Collector(uint64_t fileSize) : fileSize_(fileSize) {}

    std::vector<Chunk> chunks;
    std::vector<Said> said;

    void OnChunk(const Chunk& chunk) override { chunks.push_back(chunk); }

    void OnFinding(const Finding& f) override {
        const std::string offset = std::to_string(f.chunk.offset);
        switch (f.what) {
            case Irregularity::kRiffSizeZero:
                Problem(ESCGP_KVX_FINDING_RIFF_SIZE_ZERO, "the RIFF size is 0, which the decoder refuses");
                break;
            case Irregularity::kRiffSizeMismatch:
                Note(ESCGP_KVX_FINDING_RIFF_SIZE_MISMATCH,
                     "the RIFF size is not the file size less 8 (" + std::to_string(f.count) + ")");
                break;
            case Irregularity::kFormatChunkPastEnd:
                Problem(ESCGP_KVX_FINDING_FORMAT_CHUNK_PAST_END,
                        "the format chunk runs past the end of the file");
                break;
            case Irregularity::kShortTail:
                Note(ESCGP_KVX_FINDING_SHORT_TAIL, std::to_string(f.count) +
                                                       " bytes after the last chunk are too few for a chunk header");
                break;
            case Irregularity::kChunkListLimit:
                Note(ESCGP_KVX_FINDING_CHUNK_LIST_LIMIT,
                     "more than " + std::to_string(f.count) + " chunks; the list stops here");
                break;
            case Irregularity::kBitmapAfterLimit:
                Problem(ESCGP_KVX_FINDING_BITMAP_AFTER_LIMIT,
                        "the \"bmp \" chunk comes after the decoder's limit of " + std::to_string(f.count) +
                            " chunks");
                break;
            case Irregularity::kBitmapCutOff:
                Problem(ESCGP_KVX_FINDING_BITMAP_CUT_OFF, "the \"bmp \" chunk is cut off before its stream");
                break;
            case Irregularity::kPaletteShort: {
                // Readers take the triples the mask calls for from the bytes that follow,
                // which is sound as long as the file holds them.
                std::string text = "chunk \"pal \" at offset " + offset + " holds " +
                                   std::to_string(f.chunk.length) + " bytes; its mask calls for " +
                                   std::to_string(f.count);
                const uint64_t body = f.chunk.offset + ESCGP_KVX_CHUNK_HEADER_SIZE;
                if (body <= fileSize_ && f.count <= fileSize_ - body)
                    Note(ESCGP_KVX_FINDING_PALETTE_SHORT, text + ", read from the bytes after it");
                else
                    Problem(ESCGP_KVX_FINDING_PALETTE_SHORT, text + ", past the end of the file");
                break;
            }
            case Irregularity::kChunkPastEnd: {
                // Past the picture only the chunks after it are odd; the "bmp " chunk's own
                // length is never used.
                if (f.afterBitmap && f.isBitmap) break;
                std::string text = "chunk \"" + TagText(f.chunk.tag) + "\" at offset " + offset + " states " +
                                   std::to_string(f.chunk.length) + " bytes, past the end of the file";
                if (f.afterBitmap)
                    Note(ESCGP_KVX_FINDING_CHUNK_PAST_END, std::move(text));
                else
                    Problem(ESCGP_KVX_FINDING_CHUNK_PAST_END, std::move(text));
                break;
            }
            case Irregularity::kNoBitmap:
                Problem(ESCGP_KVX_FINDING_NO_BITMAP, "no \"bmp \" chunk holds a picture");
                break;
        }
    }

    void Note(uint32_t kind, std::string text) { said.push_back({ESCGP_KVX_NOTE, kind, std::move(text)}); }
    void Problem(uint32_t kind, std::string text) {
        said.push_back({ESCGP_KVX_PROBLEM, kind, std::move(text)});
    }

private:
    uint64_t fileSize_;
};

// What the stream's measuring run found, in words.
void SayStream(const StreamExtent& extent, Collector& collector) {
    switch (extent.stop) {
        case StreamStop::kBound:
        case StreamStop::kEndCode:
        case StreamStop::kOverrun:
            break;
        case StreamStop::kReadable:
            collector.Problem(ESCGP_KVX_FINDING_STREAM_PAST_END, "the stream runs past the end of the file");
            break;
        case StreamStop::kCutCode:
            collector.Problem(ESCGP_KVX_FINDING_LAST_CODE_CUT_OFF,
                              "the stream's last code is cut off by the end of the file");
            break;
        case StreamStop::kBackReference:
            collector.Problem(ESCGP_KVX_FINDING_BACK_REFERENCE_BEFORE_START,
                              "a back-reference at stream byte " + std::to_string(extent.codeStart) +
                                  " reaches before the first pixel");
            break;
    }
    // The decoder fills a zero-filled picture: a stream that closes with its end code or
    // reaches its read bound early leaves the rest 0 by the format's rules, and one that
    // would overfill the picture stops when it is full. Only a stream that the file's end
    // or a bad back-reference stops leaves a picture that is not what the file meant.
    if (extent.stop == StreamStop::kOverrun) {
        collector.Note(ESCGP_KVX_FINDING_TOO_MANY_PIXELS,
                       "the stream holds more pixels than the picture; the decoder stops when it is full");
    } else if (extent.produced < extent.expected) {
        std::string text = "the stream describes " + std::to_string(extent.produced) + " of the picture's " +
                           std::to_string(extent.expected) + " bytes (padding included)";
        if (extent.stop == StreamStop::kEndCode)
            collector.Note(ESCGP_KVX_FINDING_SHORT_STREAM, text + " before its end code; the rest stays 0");
        else if (extent.stop == StreamStop::kBound)
            collector.Note(ESCGP_KVX_FINDING_SHORT_STREAM,
                           text + " within its read bound of width x height bytes; the rest stays 0");
        else
            collector.Problem(ESCGP_KVX_FINDING_SHORT_STREAM, std::move(text));
    }
}

constexpr size_t AlignUp(size_t n, size_t alignment) { return (n + alignment - 1) / alignment * alignment; }

// The record, its arrays and its texts in one block from malloc. Null without memory.
EscGpKvxDescription* Pack(const EscGpKvxDescription& record, const Collector& collector) {
    const size_t chunksAt = AlignUp(sizeof(EscGpKvxDescription), alignof(EscGpKvxChunk));
    const size_t findingsAt =
        AlignUp(chunksAt + collector.chunks.size() * sizeof(EscGpKvxChunk), alignof(EscGpKvxFinding));
    const size_t textsAt = findingsAt + collector.said.size() * sizeof(EscGpKvxFinding);
    size_t total = textsAt;
    for (const Said& s : collector.said) total += s.text.size() + 1;

    auto* block = static_cast<unsigned char*>(std::malloc(total));
    if (!block) return nullptr;
    auto* description = new (block) EscGpKvxDescription(record);
    auto* chunks = reinterpret_cast<EscGpKvxChunk*>(block + chunksAt);
    for (size_t i = 0; i < collector.chunks.size(); ++i) {
        const Chunk& c = collector.chunks[i];
        EscGpKvxChunk& out = *new (chunks + i) EscGpKvxChunk{};
        std::memcpy(out.tag, c.tag.data(), 4);
        const std::string text = TagText(c.tag);
        std::memcpy(out.tagText, text.c_str(), 5);
        out.offset = c.offset;
        out.length = c.length;
    }
    auto* findings = reinterpret_cast<EscGpKvxFinding*>(block + findingsAt);
    char* text = reinterpret_cast<char*>(block + textsAt);
    for (size_t i = 0; i < collector.said.size(); ++i) {
        const Said& s = collector.said[i];
        std::memcpy(text, s.text.c_str(), s.text.size() + 1);
        new (findings + i) EscGpKvxFinding{s.severity, s.kind, text};
        text += s.text.size() + 1;
    }
    description->chunkCount = static_cast<uint32_t>(collector.chunks.size());
    description->chunks = chunks;
    description->findingCount = static_cast<uint32_t>(collector.said.size());
    description->findings = findings;
    return description;
}

uint32_t Describe(const uint8_t* bytes, uint64_t size, EscGpKvxDescription** result) {
    // The bytes as they are, without a zero tail: what the file holds, not what loading adds.
    const ByteView file{{bytes, static_cast<size_t>(size)}};
    Collector collector{size};
    const ContainerWalk walk = WalkContainer(file, WalkMode::kSurvey, &collector);
    if (walk.form == Form::kNone) return ESCGP_KVX_NOT_KVX;

    EscGpKvxDescription record{};
    std::memcpy(record.form, walk.form == Form::kKvz ? ESCGP_KVX_FORM_KVZ : ESCGP_KVX_FORM_KVX,
                ESCGP_KVX_FORM_SIZE + 1);
    record.fileSize = size;
    record.riffSize = walk.riffSize;
    if (walk.hasBitmap) {
        record.hasBitmap = 1;
        record.width = walk.width;
        record.height = walk.height;
        record.streamOffset = walk.streamOffset;
        // A survey finds the picture only with its stream's offset inside the bytes.
        const StreamExtent extent = MeasurePixelStream(bytes + walk.streamOffset, size - walk.streamOffset,
                                                       walk.width, walk.height);
        record.streamLength = extent.length;
        record.streamEnded = extent.stop == StreamStop::kEndCode ? 1 : 0;
        record.bytesExpected = extent.expected;
        record.bytesProduced = extent.produced;
        SayStream(extent, collector);
    }
    for (const Said& s : collector.said) record.problemCount += s.severity == ESCGP_KVX_PROBLEM ? 1 : 0;

    EscGpKvxDescription* description = Pack(record, collector);
    if (!description) return ESCGP_KVX_NO_MEMORY;
    *result = description;
    return ESCGP_KVX_DESCRIBED;
}

}  // namespace
}  // namespace escgp::kvx

extern "C" uint32_t EscGpDescribeKvx(const void* file, uint64_t cbFile, EscGpKvxDescription** description) {
    if (!description) return ESCGP_KVX_BAD_ARGUMENT;
    *description = nullptr;
    if (!file && cbFile != 0) return ESCGP_KVX_BAD_ARGUMENT;
    // A view counts its bytes in size_t, which is 32 bits wide on some targets.
    if (cbFile > SIZE_MAX) return ESCGP_KVX_BAD_ARGUMENT;
    try {
        return escgp::kvx::Describe(static_cast<const uint8_t*>(file), cbFile, description);
    } catch (...) {  // out of memory while collecting: nothing was handed out
        return ESCGP_KVX_NO_MEMORY;
    }
}

extern "C" void EscGpReleaseKvxDescription(EscGpKvxDescription* description) { std::free(description); }
