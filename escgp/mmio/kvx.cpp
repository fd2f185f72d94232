// "KVX ": KVX and KVZ containers, one 8-bit palettised picture each. This procedure only
// adapts the layer's reader and writer to the format's own code: the header step is the
// decoder's container walk and the pixels come from the decoder, once, so that this
// procedure reads exactly what the converter reads; writing is the encoder's stream in the
// container that encode/kvx_file.h builds.
#include <algorithm>
#include <array>
#include <memory>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "decode/kvx_walk.h"
#include "encode/kvx_encoder.h"
#include "encode/kvx_file.h"
#include "escgp/decode.h"
#include "escgp/kvx_describe.h"
#include "internal/byte_view.h"
#include "internal/checked.h"
#include "internal/owned.h"
#include "mmio/io_procedure.h"
#include "mmio/procedures.h"
#include "mmio/whole_picture_writer.h"

namespace escgp::mmio {
namespace {

constexpr uint32_t kMaxSide = 65535;  // the "bmp " chunk holds 16-bit sizes

bool IdentifyKvx(std::span<const uint8_t> head) {
    return kvx::FormOf(ByteView{head}) != kvx::Form::kNone;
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
        // The layer loads files with the zero tail behind them, which the decoder's walk
        // reads. The walk stops at the picture's sizes, so that a picture larger than the
        // open allows takes no pixel memory.
        const ByteView file{{file_.data(), file_.size() + ESCGP_LOAD_ZERO_TAIL}};
        const kvx::ContainerWalk walk = kvx::WalkContainer(file, kvx::WalkMode::kDecode, nullptr);
        if (!walk.hasBitmap) {
            SayWhyNot();
            return false;
        }
        if (walk.width == 0 || walk.height == 0) {
            SetLastError("the picture is " + std::to_string(walk.width) + " x " + std::to_string(walk.height) +
                         " pixels: it has no pixels, which no format but KVX can hold");
            return false;
        }
        MMIMAGEHEADER h{};
        // 16-bit sides: at most 65535 rows of 65536 bytes, well inside 32 bits.
        DescribePicture(&h, walk.width, walk.height, 8);
        std::copy(walk.palette.begin(), walk.palette.end(), h.bmiColors);
        *header = h;
        header_ = h;
        NoteFindings(walk.width, walk.height);
        return true;
    }

    // The decoder makes its own buffer of the picture, copied into out.
    uint64_t WorkingMemory() const override { return uint64_t{header_.bmiHeader.cbImage} + ESCGP_IMAGE_SPARE_BYTES; }

    bool ReadPixels(std::span<uint8_t> out) override {
        if (findings_.incomplete && refusesIncomplete()) return false;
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
    // The first problem the file's description finds, as the reason the header step fails.
    void SayWhyNot() const {
        EscGpKvxDescription* raw = nullptr;
        if (EscGpDescribeKvx(file_.data(), file_.size(), &raw) != ESCGP_KVX_DESCRIBED) return;
        const std::unique_ptr<EscGpKvxDescription, void (*)(EscGpKvxDescription*)> d{raw,
                                                                                      EscGpReleaseKvxDescription};
        for (uint32_t i = 0; i < d->findingCount; ++i)
            if (d->findings[i].severity == ESCGP_KVX_PROBLEM) return SetLastError(d->findings[i].text);
    }

    // The file's description (the decoder's own rules, run without producing pixels): its
    // notes, and for a stream that runs out or is damaged the rows it really fills.
    void NoteFindings(uint16_t width, uint16_t height) {
        EscGpKvxDescription* raw = nullptr;
        if (EscGpDescribeKvx(file_.data(), file_.size(), &raw) != ESCGP_KVX_DESCRIBED) return;
        const std::unique_ptr<EscGpKvxDescription, void (*)(EscGpKvxDescription*)> d{raw,
                                                                                      EscGpReleaseKvxDescription};
        const char* problem = nullptr;
        for (uint32_t i = 0; i < d->findingCount; ++i) {
            const EscGpKvxFinding& f = d->findings[i];
            if (f.severity == ESCGP_KVX_NOTE)
                Note(ESCGP_READ_NOTE_FORMAT, f.text);
            else if (!problem)
                problem = f.text;
        }
        if (!problem) return;
        // Rows of width pixels and their padding, as the stream fills the buffer.
        const uint64_t stride = uint64_t{width} + (4 - width % 4) % 4;
        const uint64_t rows = d->hasBitmap ? std::min<uint64_t>(height, d->bytesProduced / stride) : 0;
        Incomplete(static_cast<uint32_t>(rows), problem);
    }

    std::span<const uint8_t> file_;
    MMIMAGEHEADER header_{};
};

std::unique_ptr<ImageReader> OpenKvxReader(std::span<const uint8_t> file) {
    if (file.size() > UINT32_MAX) return nullptr;  // the decoder counts bytes in 32 bits
    return std::make_unique<KvxReader>(file);
}

class KvxWriter final : public WholePictureWriter {
public:
    KvxWriter(AtomicFile& out, const WriteOptions& options)
        : out_(out),
          // ".KVZ" in any case asks for the KVZ form; every other destination gets KVX.
          kvz_(PathHasExtension(options.destination, "KVZ")),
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
            rows_.assign(SizeOrThrow(uint64_t{EscGpImageDataSize(&header)} + kvx::kRowsSlack), 0);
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
        const std::optional<std::vector<uint8_t>> head =
            kvx::ContainerHead(kvz_, palette, static_cast<uint16_t>(width_),
                               static_cast<uint16_t>(height_), encoded->stream.size());
        if (!head) {
            SetLastError("the picture is too large for a KVX file");
            return false;
        }
        return out_.Write(*head) && out_.Write(encoded->stream);
    }

    AtomicFile& out_;
    bool kvz_;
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

// The rows top row first, the coded stream (rarely above a byte per pixel) and the
// encoder's match chains (four bytes per pixel); the optimal parse adds its four-byte
// record of every pixel's best step.
uint64_t KvxWriteMemory(const MMIMAGEHEADER& header, const WriteOptions& options) {
    const uint64_t pixels = uint64_t{header.bmiHeader.cx} * header.bmiHeader.cy;
    const uint64_t perPixel = (options.info[0] & ESCGP_MMIO_KVX_OPTIMAL) ? 10 : 6;
    return pixels * perPixel + (uint64_t{1} << 20);
}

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
    KvxWriteMemory,
};

}  // namespace escgp::mmio
