// "KVX ": KVX and KVZ containers, one 8-bit palettised picture each.
//
// Written files hold the head ("RIFF", the size of the rest, "KVX fmt " or "KVZ fmt " and an
// empty format chunk), one "pal " chunk with all 256 entries and one "bmp " chunk with the
// width, the height, 20 zero bytes and the pixel stream (see kvx_encoder.h).
//
// Reading: the header step walks the container by the decoder's rules without expanding
// the stream, so that a picture larger than the open allows takes no pixel memory; the
// pixels then come from the library's decoder, once, so that this procedure reads exactly
// what the converter reads.
#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "escgp/decode.h"
#include "internal/byte_view.h"
#include "internal/checked.h"
#include "internal/owned.h"
#include "mmio/io_procedure.h"
#include "encode/kvx_encoder.h"
#include "mmio/procedures.h"
#include "mmio/whole_picture_writer.h"

namespace escgp::mmio {
namespace {

constexpr uint8_t kRiff[] = {'R', 'I', 'F', 'F'};
// Entry 0 of each list is never compared; a null entry closes it. The same lists as the
// decoder's, so that the header walk below agrees with it.
constexpr const char* kFormList[] = {"", "KVX fmt ", "KVZ fmt ", nullptr};
constexpr const char* kChunkList[] = {"", "pal ", "anim", "bmp ", nullptr};
constexpr uint32_t kPaletteTag = 1;
constexpr uint32_t kBitmapTag = 3;
constexpr int kMaxChunks = 2000;  // chunks the decoder visits before giving up
constexpr uint64_t kHeadSize = 20;
constexpr uint64_t kPaletteMaskOffset = 4;
constexpr uint64_t kPaletteTriplesOffset = 36;
constexpr uint64_t kBitmapStreamOffset = 24;
constexpr uint32_t kMaxSide = 65535;  // the "bmp " chunk holds 16-bit sizes

bool IdentifyKvx(std::span<const uint8_t> head) {
    if (head.size() < 16 || !std::equal(std::begin(kRiff), std::end(kRiff), head.begin())) return false;
    return EscGpFindTag(head.data() + 8, 8, kFormList) != 0;
}

// What the header step needs from a file: the picture's size and its palette.
struct Outline {
    uint16_t width = 0;
    uint16_t height = 0;
    std::array<RGB2, 256> palette{};
};

// Walks the container as EscGpDecodeKvxImage does (the same checks in the same order) but
// stops at the "bmp " chunk's sizes instead of decoding the stream, so that the header step
// takes no pixel memory. Nothing when the decoder would fail before allocating.
std::optional<Outline> WalkHead(const ByteView& file) {
    const uint8_t* bytes = file.bytes.data();
    if (!file.Has(0, kHeadSize)) return std::nullopt;
    if (!EscGpMatchTag(bytes, 4, "RIFF", 4)) return std::nullopt;
    if (EscGpFindTag(bytes + 8, 8, kFormList) == 0) return std::nullopt;
    uint64_t position = kHeadSize + file.Le32(16);

    Outline outline;
    for (uint32_t i = 0; i < 256; ++i) {
        const auto grey = static_cast<uint8_t>(i);
        outline.palette[i] = RGB2{grey, grey, grey, 0};
    }
    if (file.Le32(4) == 0) return std::nullopt;

    for (int visited = 0; visited < kMaxChunks; ++visited) {
        if (!file.Has(position, 8)) return std::nullopt;
        const uint32_t tag = EscGpFindTag(bytes + position, 4, kChunkList);
        const uint64_t body = position + 8;
        if (tag == kBitmapTag) {
            if (!file.Has(body, kBitmapStreamOffset)) return std::nullopt;
            outline.width = file.Le16(body);
            outline.height = file.Le16(body + 2);
            return outline;
        }
        if (tag == kPaletteTag) {
            if (!file.Has(body, kPaletteTriplesOffset)) return std::nullopt;
            uint64_t triple = body + kPaletteTriplesOffset;
            uint8_t red = 0, green = 0, blue = 0;
            for (uint32_t i = 0; i < 256; ++i) {
                if (file.U8(body + kPaletteMaskOffset + i / 8) & (0x80u >> (i % 8))) {
                    if (!file.Has(triple, 3)) return std::nullopt;
                    red = file.U8(triple);
                    green = file.U8(triple + 1);
                    blue = file.U8(triple + 2);
                    triple += 3;
                }
                outline.palette[i] = RGB2{blue, green, red, 0};
            }
        }
        position = body + file.Le32(position + 4);
    }
    return std::nullopt;
}

bool SamePalette(const RGB2* a, const RGB2* b) {
    for (uint32_t i = 0; i < 256; ++i)
        if (a[i].bBlue != b[i].bBlue || a[i].bGreen != b[i].bGreen || a[i].bRed != b[i].bRed)
            return false;
    return true;
}

class KvxReader final : public ImageReader {
public:
    explicit KvxReader(std::span<const uint8_t> file) : file_(file) {}

    // Refuses what the decoder refuses before it allocates, and pictures of width or
    // height 0, which the decoder accepts but the image form here does not hold.
    bool ReadHeader(MMIMAGEHEADER* header) override {
        // The layer loads files with 2000 zero bytes behind them; the decoder's walk reads
        // them, and so does this one.
        const ByteView file{{file_.data(), file_.size() + ESCGP_LOAD_ZERO_TAIL}};
        const std::optional<Outline> outline = WalkHead(file);
        if (!outline) return false;
        if (outline->width == 0 || outline->height == 0) {
            SetLastError("the KVX picture has no pixels");
            return false;
        }
        MMIMAGEHEADER h{};
        // 16-bit sides: at most 65535 rows of 65536 bytes, well inside 32 bits.
        DescribePicture(&h, outline->width, outline->height, 8);
        std::copy(outline->palette.begin(), outline->palette.end(), h.bmiColors);
        *header = h;
        header_ = h;
        return true;
    }

    bool ReadPixels(std::span<uint8_t> out) override {
        MMIMAGEHEADER decoded{};
        const OwnedBuffer pixels = AdoptBuffer(
            EscGpDecodeKvxImage(file_.data(), static_cast<uint32_t>(file_.size()), &decoded));
        if (!pixels) return false;
        // The walk above and the decoder read the same bytes by the same rules.
        if (decoded.bmiHeader.cx != header_.bmiHeader.cx ||
            decoded.bmiHeader.cy != header_.bmiHeader.cy ||
            decoded.bmiHeader.cbImage != out.size() ||
            !SamePalette(decoded.bmiColors, header_.bmiColors))
            return false;
        std::memcpy(out.data(), pixels.get(), out.size());
        return true;
    }

private:
    std::span<const uint8_t> file_;
    MMIMAGEHEADER header_{};
};

std::unique_ptr<ImageReader> OpenKvxReader(std::span<const uint8_t> file) {
    if (file.size() > UINT32_MAX) return nullptr;  // the decoder counts bytes in 32 bits
    return std::make_unique<KvxReader>(file);
}

// ".KVZ" in any case asks for the KVZ form; every other destination gets KVX.
bool HasKvzExtension(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    const std::string extension = path.substr(dot + 1);
    if (extension.size() != 3) return false;
    for (size_t i = 0; i < 3; ++i)
        if ((extension[i] & ~0x20) != "KVZ"[i]) return false;
    return true;
}

// A "pal " body: 4 unused bytes, the 256-bit mask, one triple (red, green, blue) per set
// bit. An entry whose bit is clear repeats the entry before it (black before the first),
// so only the entries that differ from their predecessor are stored.
std::vector<uint8_t> PaletteBody(const std::array<RGB2, 256>& palette) {
    std::vector<uint8_t> body(kPaletteTriplesOffset, 0);
    uint8_t red = 0, green = 0, blue = 0;
    for (uint32_t i = 0; i < 256; ++i) {
        const RGB2& e = palette[i];
        if (e.bRed == red && e.bGreen == green && e.bBlue == blue) continue;
        body[kPaletteMaskOffset + i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
        red = e.bRed;
        green = e.bGreen;
        blue = e.bBlue;
        body.insert(body.end(), {red, green, blue});
    }
    return body;
}

class KvxWriter final : public WholePictureWriter {
public:
    KvxWriter(AtomicFile& out, const WriteOptions& options)
        : out_(out),
          form_(HasKvzExtension(options.destination) ? "KVZ fmt " : "KVX fmt "),
          parse_((options.info[0] & ESCGP_MMIO_KVX_OPTIMAL) != 0 ? kvx::Parse::kOptimal
                                                                 : kvx::Parse::kFast) {}

    // Pictures of width or height 0 are accepted: the container holds them and the
    // decoder reads them back as pictures without pixels.
    bool SetHeader(const MMIMAGEHEADER& header) override {
        const BITMAPINFOHEADER2& h = header.bmiHeader;
        if (h.cBitCount != 8) {
            SetLastError("KVX files hold 8-bit palettised pictures, not " +
                         std::to_string(h.cBitCount) + " bits per pixel");
            return false;
        }
        if (h.cx > kMaxSide || h.cy > kMaxSide) {
            SetLastError("KVX files hold at most 65535 x 65535 pixels");
            return false;
        }
        width_ = h.cx;
        height_ = h.cy;
        stride_ = EscGpRowStride(&header);  // width + padding at 8 bits, as the decoder lays rows
        Expect(EscGpImageDataSize(&header));
        std::copy(std::begin(header.bmiColors), std::end(header.bmiColors), palette_.begin());
        try {
            rows_.assign(EscGpImageDataSize(&header) + kvx::kRowsSlack, 0);
        } catch (const std::bad_alloc&) {
            SetLastError("not enough memory for the picture");
            return false;
        }
        return true;
    }

private:
    // The data comes bottom row first; the stream wants the top row first. Only the
    // pixels are copied: the padding bytes stay the zeros SetHeader put there, as the
    // decoder's are, since back-references may copy them.
    bool Encode(std::span<const uint8_t> pixels) override {
        if (width_ != 0) {  // a picture 0 pixels wide has no bytes to place
            for (uint64_t y = 0; y < height_; ++y)
                std::memcpy(rows_.data() + (height_ - 1 - y) * stride_, pixels.data() + y * stride_,
                            width_);
        }

        std::optional<kvx::EncodedPicture> encoded;
        try {
            encoded = kvx::EncodePicture(rows_, width_, height_, parse_);
        } catch (const std::bad_alloc&) {
            SetLastError("not enough memory to encode the picture");
            return false;
        }
        if (!encoded) {
            SetLastError("the picture cannot be stored as KVX: its pixel stream would be longer "
                         "than the width x height bytes that readers take");
            return false;
        }
        std::array<RGB2, 256> palette{};
        for (uint32_t i = 0; i < 256; ++i) palette[encoded->index[i]] = palette_[i];
        return WriteFile(PaletteBody(palette), encoded->stream);
    }

    bool WriteFile(const std::vector<uint8_t>& palette, const std::vector<uint8_t>& stream) {
        const uint64_t bitmapLength = kBitmapStreamOffset + stream.size();
        const uint64_t fileSize = kHeadSize + 8 + palette.size() + 8 + bitmapLength;
        const auto riffSize = FitU32(fileSize - 8);
        if (!riffSize) {
            SetLastError("the picture is too large for a KVX file");
            return false;
        }
        std::vector<uint8_t> head(kHeadSize + 8, 0);
        std::memcpy(head.data(), "RIFF", 4);
        PutLe32(head.data() + 4, *riffSize);
        std::memcpy(head.data() + 8, form_, 8);
        PutLe32(head.data() + 16, 0);  // the format chunk: empty, nothing reads it
        std::memcpy(head.data() + 20, "pal ", 4);
        PutLe32(head.data() + 24, static_cast<uint32_t>(palette.size()));

        std::vector<uint8_t> bitmap(8 + kBitmapStreamOffset, 0);
        std::memcpy(bitmap.data(), "bmp ", 4);
        PutLe32(bitmap.data() + 4, static_cast<uint32_t>(bitmapLength));
        PutLe16(bitmap.data() + 8, static_cast<uint32_t>(width_));
        PutLe16(bitmap.data() + 10, static_cast<uint32_t>(height_));
        return out_.Write(head) && out_.Write(palette) && out_.Write(bitmap) && out_.Write(stream);
    }

    AtomicFile& out_;
    const char* form_;
    kvx::Parse parse_;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint64_t stride_ = 0;
    std::array<RGB2, 256> palette_{};
    std::vector<uint8_t> rows_;  // the picture top row first, as the encoder takes it
};

std::unique_ptr<ImageWriter> OpenKvxWriter(AtomicFile& out, const WriteOptions& options) {
    return std::make_unique<KvxWriter>(out, options);
}

}  // namespace

constexpr Extension kKvxExtensions[] = {
    {"KVX", ESCGP_EXTENSION_READ | ESCGP_EXTENSION_WRITE | ESCGP_EXTENSION_CONVERTER},
    {"KVZ", ESCGP_EXTENSION_READ | ESCGP_EXTENSION_WRITE | ESCGP_EXTENSION_CONVERTER},
};

const IoProcedure kKvxProcedure = {
    ESCGP_FOURCC('K', 'V', 'X', ' '),
    "KVX",
    "KVX",
    ESCGP_MMIO_MEDIATYPE_IMAGE,
    ESCGP_MMIO_CANREADTRANSLATED | ESCGP_MMIO_CANWRITETRANSLATED,
    IdentifyKvx,
    OpenKvxReader,
    OpenKvxWriter,
    kKvxExtensions,
};

}  // namespace escgp::mmio
