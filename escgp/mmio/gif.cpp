// "GIFC": GIF files through giflib, in memory both ways.
// Writing keeps the picture's indices and colours exactly: one image, no quantising, a
// colour map of the smallest power of two that covers the highest index used. giflib
// frames the file; the LZW data comes from the coder below, which finds a string's code
// with one table lookup and packs codes a word at a time, several times giflib's speed;
// pictures of a million pixels and more are coded in bands on several threads.
// Reading gives the first image of the file on its logical screen, 8-bit with the image's
// own colour map (else the global one, else a grey ramp).
#include <gif_lib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "internal/byte_view.h"
#include "internal/checked.h"
#include "internal/memory.h"
#include "internal/coder_threads.h"
#include "mmio/gif_lzw.h"
#include "mmio/io_procedure.h"
#include "mmio/procedures.h"
#include "mmio/whole_picture_writer.h"

namespace escgp::mmio {
namespace {

using gif::LzwEncoder;
using gif::StringTable;
using gif::SubBlocks;

// GIF sizes are 16-bit fields; 0 describes no picture.
constexpr uint32_t kMaxSide = 65535;
// Encoded bytes are gathered and handed to the file in pieces of this size, not per
// 255-byte data block as giflib produces them.
constexpr size_t kOutputChunk = size_t{256} << 10;

std::string GifError(const char* step, int code) {
    const char* text = GifErrorString(code);
    return std::string{"GIF "} + step + ": " + (text ? text : "unknown error");
}

bool IdentifyGif(std::span<const uint8_t> head) {
    return head.size() >= 6 && std::memcmp(head.data(), "GIF8", 4) == 0 &&
           (head[4] == '7' || head[4] == '9') && head[5] == 'a';
}

// ---------------------------------------------------------------------------------------
// Reading

// What the file's blocks say beyond the first image's pixels, from one pass over them that
// decodes nothing: how many images the file holds, the transparent colour the first image
// declares, and how the block sequence ends.
struct GifSurvey {
    uint32_t images = 0;        // image descriptors met, the one the file ends inside included
    bool transparent = false;   // the first image has a transparent colour
    uint8_t transparentIndex = 0;
    bool firstImageWhole = false;  // the first image's data blocks all lie in the file
    bool trailer = false;          // the ';' that closes the file was met
    bool cut = false;              // the file ends inside a block
};

GifSurvey SurveyGif(const ByteView& file) {
    GifSurvey survey;
    constexpr uint64_t kScreenEnd = 13;  // "GIF89a" and the 7-byte logical screen descriptor
    if (!file.Has(0, kScreenEnd)) return survey;
    const auto tableBytes = [](uint8_t packed) -> uint64_t {
        return (packed & 0x80) ? 3 * (uint64_t{2} << (packed & 7)) : 0;
    };
    uint64_t pos = kScreenEnd + tableBytes(file.U8(10));
    // Passes data sub-blocks (a length byte, that many bytes; 0 ends them). False when the
    // file ends first. Positions are 64-bit and grow by at most 256 a step: no wrap.
    const auto skipSubBlocks = [&]() {
        while (file.Has(pos, 1)) {
            const uint8_t n = file.U8(pos);
            pos += 1 + uint64_t{n};
            if (n == 0) return file.Has(pos, 0);
        }
        return false;
    };
    bool pendingTransparent = false;
    uint8_t pendingIndex = 0;
    while (file.Has(pos, 1)) {
        const uint8_t introducer = file.U8(pos);
        if (introducer == ';') {
            survey.trailer = true;
            return survey;
        }
        if (introducer == '!') {
            // A graphic control extension (label 0xF9, one block of 4 bytes) declares the
            // next image's transparent colour.
            if (file.Has(pos + 1, 6) && file.U8(pos + 1) == 0xF9 && file.U8(pos + 2) == 4) {
                pendingTransparent = (file.U8(pos + 3) & 1) != 0;
                pendingIndex = file.U8(pos + 6);
            }
            pos += 2;
            if (!skipSubBlocks()) {
                survey.cut = true;
                return survey;
            }
        } else if (introducer == ',') {
            ++survey.images;
            if (survey.images == 1) {
                survey.transparent = pendingTransparent;
                survey.transparentIndex = pendingIndex;
            }
            pendingTransparent = false;
            if (!file.Has(pos, 10)) {
                survey.cut = true;
                return survey;
            }
            pos += 10 + tableBytes(file.U8(pos + 9)) + 1;  // the LZW code size byte follows
            if (!skipSubBlocks()) {
                survey.cut = true;
                return survey;
            }
            if (survey.images == 1) survey.firstImageWhole = true;
        } else {
            return survey;  // no block of the format: what follows is not read
        }
    }
    return survey;  // the file ends between blocks, without its trailer
}

struct DecoderCloser {
    void operator()(GifFileType* gif) const noexcept { DGifCloseFile(gif, nullptr); }
};
using OwnedDecoder = std::unique_ptr<GifFileType, DecoderCloser>;

struct MemorySource {
    std::span<const uint8_t> bytes;
    size_t position = 0;
};

// giflib's input hook: as many of the wanted bytes as the file still holds. A short count
// makes giflib report a read failure, which is how a cut-off file shows.
int ReadFromMemory(GifFileType* gif, GifByteType* out, int wanted) {
    auto* source = static_cast<MemorySource*>(gif->UserData);
    if (wanted <= 0) return 0;
    const size_t left = source->bytes.size() - source->position;
    const size_t n = std::min(left, static_cast<size_t>(wanted));
    std::memcpy(out, source->bytes.data() + source->position, n);
    source->position += n;
    return static_cast<int>(n);
}

class GifReader final : public ImageReader {
public:
    explicit GifReader(std::span<const uint8_t> file) { source_.bytes = file; }

    bool ReadHeader(MMIMAGEHEADER* header) override {
        ready_ = false;
        gif_.reset();
        source_.position = 0;
        int error = 0;
        gif_.reset(DGifOpen(&source_, ReadFromMemory, &error));
        if (!gif_) {
            SetLastError(GifError("open", error));
            return false;
        }
        const GifFileType& g = *gif_;
        // The logical screen is the picture; the file's word fields hold 0 to 65535.
        if (g.SWidth <= 0 || g.SHeight <= 0 || g.SWidth > int{kMaxSide} ||
            g.SHeight > int{kMaxSide}) {
            SetLastError("GIF logical screen of " + std::to_string(g.SWidth) + " x " +
                         std::to_string(g.SHeight) + " pixels");
            return false;
        }
        if (!FindFirstImage()) return false;
        const GifImageDesc& frame = g.Image;
        if (frame.Width <= 0 || frame.Height <= 0 || frame.Width > int{kMaxSide} ||
            frame.Height > int{kMaxSide} || frame.Left < 0 || frame.Top < 0) {
            SetLastError("GIF image of " + std::to_string(frame.Width) + " x " +
                         std::to_string(frame.Height) + " pixels");
            return false;
        }

        MMIMAGEHEADER filled{};
        if (!DescribePicture(&filled, static_cast<uint32_t>(g.SWidth),
                             static_cast<uint32_t>(g.SHeight), 8)) {
            SetLastError("GIF picture too large");
            return false;
        }
        const ColorMapObject* map = frame.ColorMap ? frame.ColorMap : g.SColorMap;
        if (map && map->Colors && map->ColorCount > 0) {
            const int count = std::min(map->ColorCount, 256);
            for (int i = 0; i < count; ++i) {
                filled.bmiColors[i].bRed = map->Colors[i].Red;
                filled.bmiColors[i].bGreen = map->Colors[i].Green;
                filled.bmiColors[i].bBlue = map->Colors[i].Blue;
            }
        } else {
            // No colour map at all: the format leaves the colours to the viewer; grey is
            // the usual choice.
            SetGreyRamp(&filled);
        }
        *header = filled;
        header_ = filled;
        ready_ = true;
        NoteWhatIsLeftOut();
        return true;
    }

    bool ReadPixels(std::span<uint8_t> out) override {
        if (!ready_) return false;
        ready_ = false;  // giflib's stream moves on: the frame is decoded once
        const GifFileType& g = *gif_;
        const GifImageDesc& frame = g.Image;
        const uint32_t width = header_.bmiHeader.cx;
        const uint32_t height = header_.bmiHeader.cy;
        const uint64_t stride = EscGpRowStride(&header_);
        if (out.size() < stride * height) return false;
        const auto background = static_cast<uint8_t>(g.SBackGroundColor);

        // The part of the frame that lies on the screen, clipped once: frame columns
        // [0, visibleWidth) land at screen column left.
        const uint32_t left = static_cast<uint32_t>(frame.Left);
        const uint32_t top = static_cast<uint32_t>(frame.Top);
        const uint32_t frameWidth = static_cast<uint32_t>(frame.Width);
        const uint32_t frameHeight = static_cast<uint32_t>(frame.Height);
        const uint32_t visibleWidth = left < width ? std::min(frameWidth, width - left) : 0;

        // What the frame does not reach, or does not reach before the data ends, shows
        // the background colour.
        for (uint32_t y = 0; y < height; ++y) std::memset(out.data() + stride * y, background, width);

        std::vector<GifPixelType> line;
        try {
            line.resize(frameWidth);
        } catch (const std::bad_alloc&) {
            return false;
        }
        // Interlaced images send every 8th row from 0, every 8th from 4, every 4th from
        // 2, then every 2nd from 1; plain ones a single pass of every row.
        static constexpr uint32_t kInterlacedStart[] = {0, 4, 2, 1};
        static constexpr uint32_t kInterlacedStep[] = {8, 8, 4, 2};
        const int passes = frame.Interlace ? 4 : 1;
        bool first = true;
        uint32_t received = 0;  // frame rows that arrived whole
        for (int pass = 0; pass < passes; ++pass) {
            const uint32_t start = frame.Interlace ? kInterlacedStart[pass] : 0;
            const uint32_t step = frame.Interlace ? kInterlacedStep[pass] : 1;
            for (uint32_t row = start; row < frameHeight; row += step) {
                // Rows below the screen are never seen. Those of an earlier pass must still
                // be decoded to reach the next pass; in the last pass decoding stops here,
                // so a frame far taller than the screen costs no more than it shows.
                if (pass == passes - 1 && uint64_t{top} + row >= height && !first) return true;
                std::fill(line.begin(), line.end(), background);
                const bool decoded =
                    DGifGetLine(gif_.get(), line.data(), static_cast<int>(frameWidth)) == GIF_OK;
                // A file that simply ends inside the image keeps the rows that arrived, as
                // viewers show them; damaged compressed data, or no row at all, fails.
                if (!decoded && (first || gif_->Error != D_GIF_ERR_READ_FAILED)) {
                    SetLastError(GifError("image data", gif_->Error));
                    return false;
                }
                first = false;
                if (!decoded && Cut(received, frameHeight, frame.Interlace)) return false;
                const uint64_t screenRow = uint64_t{top} + row;
                if (screenRow < height && visibleWidth > 0) {
                    uint8_t* dst = out.data() + stride * (height - 1 - screenRow) + left;
                    std::memcpy(dst, line.data(), visibleWidth);
                }
                if (!decoded) return true;
                ++received;
            }
        }
        return true;
    }

private:
    // The file ended inside the image after `received` whole rows of it. True when the
    // caller refuses such a picture.
    bool Cut(uint32_t received, uint32_t frameHeight, bool interlaced) {
        const uint32_t height = header_.bmiHeader.cy;
        // Rows above a frame that starts lower show the background by the format's rules.
        const uint64_t top = static_cast<uint32_t>(gif_->Image.Top);
        const auto rows = static_cast<uint32_t>(std::min<uint64_t>(height, top + received));
        return Incomplete(rows, "the file ends inside the image" +
                                    (interlaced ? " (interlaced: the " + std::to_string(received) + " of its " +
                                                      std::to_string(frameHeight) + " rows that came lie spread over it)"
                                                : std::string{}));
    }

    // Notes what the picture leaves out or the format fills in: further images, the
    // transparent colour, screen area the image does not cover, and a damaged end.
    void NoteWhatIsLeftOut() {
        const GifSurvey survey = SurveyGif(ByteView{source_.bytes});
        findings_.frames = std::max<uint32_t>(1, survey.images);
        if (survey.images > 1)
            Note(ESCGP_READ_NOTE_FRAMES, std::to_string(survey.images - 1) + " further " +
                                             (survey.images == 2 ? "frame is" : "frames are") +
                                             " left out: only the first is read");
        if (survey.transparent) {
            findings_.alpha = true;
            Note(ESCGP_READ_NOTE_ALPHA, "colour " + std::to_string(survey.transparentIndex) +
                                            " is marked transparent; it shows as its own colour");
        }
        const GifImageDesc& frame = gif_->Image;
        const uint64_t screenWidth = static_cast<uint32_t>(gif_->SWidth);
        const uint64_t screenHeight = static_cast<uint32_t>(gif_->SHeight);
        const uint64_t right = uint64_t{static_cast<uint32_t>(frame.Left)} + static_cast<uint32_t>(frame.Width);
        const uint64_t bottom = uint64_t{static_cast<uint32_t>(frame.Top)} + static_cast<uint32_t>(frame.Height);
        if (right > screenWidth || bottom > screenHeight)
            Note(ESCGP_READ_NOTE_FORMAT, "the image reaches past the " + std::to_string(screenWidth) + " x " +
                                             std::to_string(screenHeight) + " screen; what lies outside is left out");
        if (frame.Left > 0 || frame.Top > 0 || right < screenWidth || bottom < screenHeight)
            Note(ESCGP_READ_NOTE_FORMAT, "the image does not cover the whole screen; the rest shows the "
                                         "background colour");
        if (survey.firstImageWhole && survey.cut)
            Note(ESCGP_READ_NOTE_FORMAT, "the file ends inside a block after the first image");
        else if (survey.firstImageWhole && !survey.trailer)
            Note(ESCGP_READ_NOTE_FORMAT, "the file ends without its trailer");
    }

    // Walks the records up to the first image descriptor, passing over extensions (a
    // transparent colour, for one, leaves the index as an ordinary colour here).
    bool FindFirstImage() {
        for (;;) {
            GifRecordType type = UNDEFINED_RECORD_TYPE;
            if (DGifGetRecordType(gif_.get(), &type) != GIF_OK) {
                SetLastError(GifError("record", gif_->Error));
                return false;
            }
            if (type == IMAGE_DESC_RECORD_TYPE) {
                if (DGifGetImageDesc(gif_.get()) != GIF_OK) {
                    SetLastError(GifError("image descriptor", gif_->Error));
                    return false;
                }
                return true;
            }
            if (type != EXTENSION_RECORD_TYPE) {
                SetLastError("GIF file without an image");
                return false;
            }
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif_.get(), &code, &block) != GIF_OK) {
                SetLastError(GifError("extension", gif_->Error));
                return false;
            }
            while (block != nullptr) {
                if (DGifGetExtensionNext(gif_.get(), &block) != GIF_OK) {
                    SetLastError(GifError("extension", gif_->Error));
                    return false;
                }
            }
        }
    }

    MemorySource source_;
    OwnedDecoder gif_;
    MMIMAGEHEADER header_{};
    bool ready_ = false;
};

std::unique_ptr<ImageReader> OpenGifReader(std::span<const uint8_t> file) {
    return std::make_unique<GifReader>(file);
}

// ---------------------------------------------------------------------------------------
// Writing

struct EncoderCloser {
    void operator()(GifFileType* gif) const noexcept { EGifCloseFile(gif, nullptr); }
};
using OwnedEncoder = std::unique_ptr<GifFileType, EncoderCloser>;

struct MapFreer {
    void operator()(ColorMapObject* map) const noexcept { GifFreeMapObject(map); }
};
using OwnedMap = std::unique_ptr<ColorMapObject, MapFreer>;

// Where giflib's output goes: gathered, then handed to the file in large pieces.
struct FileSink {
    AtomicFile* file = nullptr;
    std::vector<uint8_t> pending;
    bool failed = false;

    bool Flush() {
        if (!failed && !pending.empty() && !file->Write(pending)) failed = true;
        pending.clear();
        return !failed;
    }
};

int WriteToSink(GifFileType* gif, const GifByteType* bytes, int count) {
    auto* sink = static_cast<FileSink*>(gif->UserData);
    if (count < 0 || sink->failed) return 0;
    try {
        sink->pending.insert(sink->pending.end(), bytes, bytes + count);
    } catch (const std::bad_alloc&) {
        sink->failed = true;
        return 0;
    }
    if (sink->pending.size() >= kOutputChunk && !sink->Flush()) return 0;
    return count;
}


class GifWriter final : public WholePictureWriter {
public:
    explicit GifWriter(AtomicFile& out) { sink_.file = &out; }

    bool SetHeader(const MMIMAGEHEADER& header) override {
        const BITMAPINFOHEADER2& h = header.bmiHeader;
        if (h.cBitCount != 1 && h.cBitCount != 4 && h.cBitCount != 8) {
            SetLastError("GIF files hold palettised pictures of 1, 4 or 8 bits per pixel, not " +
                         std::to_string(h.cBitCount));
            return false;
        }
        if (h.cx == 0 || h.cy == 0 || h.cx > kMaxSide || h.cy > kMaxSide) {
            SetLastError("a GIF picture is 1 to 65535 pixels wide and high, not " +
                         std::to_string(h.cx) + " x " + std::to_string(h.cy));
            return false;
        }
        header_ = header;
        Expect(EscGpImageDataSize(&header));
        return true;
    }

private:
    // Index of pixel x in a buffer row. Rows below 8 bits count their padding by pixels,
    // so a row may hold fewer bytes than its pixels need; the missing ones read as 0.
    uint8_t Index(const uint8_t* row, uint64_t rowBytes, uint32_t x) const {
        const uint16_t bits = header_.bmiHeader.cBitCount;
        if (bits == 8) return row[x];
        const uint64_t byte = uint64_t{x} * bits / 8;
        if (byte >= rowBytes) return 0;
        if (bits == 4) return (x & 1) ? row[byte] & 0x0F : row[byte] >> 4;
        return (row[byte] >> (7 - (x & 7))) & 1;
    }

    bool Encode(std::span<const uint8_t> pixels) override {
        const uint32_t width = header_.bmiHeader.cx;
        const uint32_t height = header_.bmiHeader.cy;
        const uint16_t bits = header_.bmiHeader.cBitCount;
        const uint64_t stride = EscGpRowStride(&header_);

        // Top-down index rows. 8-bit rows are used where they lie; narrower ones widened.
        std::vector<uint8_t> widened;
        if (bits != 8) {
            widened.resize(uint64_t{width} * height);
            for (uint32_t y = 0; y < height; ++y) {
                const uint8_t* row = pixels.data() + stride * y;
                uint8_t* dst = widened.data() + uint64_t{width} * (height - 1 - y);
                for (uint32_t x = 0; x < width; ++x) dst[x] = Index(row, stride, x);
            }
        }
        auto topDownRow = [&](uint32_t y) -> const uint8_t* {
            if (bits != 8) return widened.data() + uint64_t{width} * y;
            return pixels.data() + stride * (height - 1 - y);
        };

        // The smallest colour map (2 to 256 entries) that every index in use falls into;
        // each index is then one of the LZW coder's root codes.
        uint8_t highest = 0;
        for (uint32_t y = 0; y < height && highest < 128; ++y) {
            const uint8_t* row = topDownRow(y);
            highest = std::max(highest, *std::max_element(row, row + width));
        }
        int mapBits = 1;
        while ((1 << mapBits) <= highest) ++mapBits;
        const int mapSize = 1 << mapBits;
        std::vector<GifColorType> colours(static_cast<size_t>(mapSize));
        for (int i = 0; i < mapSize; ++i) {
            colours[static_cast<size_t>(i)] = GifColorType{header_.bmiColors[i].bRed,
                                                           header_.bmiColors[i].bGreen,
                                                           header_.bmiColors[i].bBlue};
        }
        const OwnedMap map{GifMakeMapObject(mapSize, colours.data())};
        if (!map) {
            SetLastError("not enough memory for the GIF colour map");
            return false;
        }

        sink_.pending.reserve(kOutputChunk + 256);  // grown once, not by doubling
        int error = 0;
        OwnedEncoder gif{EGifOpen(&sink_, WriteToSink, &error)};
        if (!gif) {
            SetLastError(GifError("open", error));
            return false;
        }
        const int w = static_cast<int>(width);
        const int h = static_cast<int>(height);
        // Setting up the image writes the LZW minimum code size, the larger of 2 and the
        // colour map's bit width; the coded data that follows must use the same.
        if (EGifPutScreenDesc(gif.get(), w, h, 8, 0, map.get()) != GIF_OK ||
            EGifPutImageDesc(gif.get(), 0, 0, w, h, false, nullptr) != GIF_OK) {
            SetLastError(GifError("header", gif->Error));
            return false;
        }
        const int minCodeSize = std::max(2, mapBits);
        // Data sub-blocks: a length byte, then that many bytes; a zero length ends them.
        bool firstBlock = true;
        GifFileType* encoder = gif.get();
        SubBlocks blocks{[&](std::span<const uint8_t> batch) {
            for (size_t at = 0; at < batch.size(); at += size_t{batch[at]} + 1) {
                const int put = firstBlock ? EGifPutCode(encoder, minCodeSize, &batch[at])
                                           : EGifPutCodeNext(encoder, &batch[at]);
                firstBlock = false;
                if (put != GIF_OK) return false;
            }
            return true;
        }};
        const uint32_t bands = BandCount(width, height);
        const bool coded = bands > 1
                               ? CodeInBands(minCodeSize, width, height, bands, topDownRow, blocks)
                               : CodeWhole(minCodeSize, width, height, topDownRow, blocks);
        if (!coded || !blocks.Finish()) {
            SetLastError(sink_.failed ? "cannot write the file" : GifError("image data", gif->Error));
            return false;
        }
        if (EGifPutCodeNext(gif.get(), nullptr) != GIF_OK) {
            SetLastError(sink_.failed ? "cannot write the file" : GifError("image data", gif->Error));
            return false;
        }
        // Closing writes the trailer and frees the encoder whatever the outcome.
        const int closed = EGifCloseFile(gif.release(), &error);
        if (closed != GIF_OK || sink_.failed) {
            SetLastError(sink_.failed ? "cannot write the file" : GifError("close", error));
            return false;
        }
        if (!sink_.Flush()) {
            SetLastError("cannot write the file");
            return false;
        }
        return true;
    }

    using RowSource = std::function<const uint8_t*(uint32_t y)>;

    // The code stream of the whole picture, in one pass.
    static bool CodeWhole(int minCodeSize, uint32_t width, uint32_t height,
                          const RowSource& topDownRow, SubBlocks& blocks) {
        StringTable table;
        LzwEncoder lzw{minCodeSize, table,
                       [&](std::span<const uint8_t> bytes) { return blocks.Add(bytes); }};
        for (uint32_t y = 0; y < height; ++y) lzw.Add({topDownRow(y), width});
        return lzw.Finish();
    }

    // The code stream in bands of rows, coded on several threads and joined bit to bit (or,
    // with one thread, coded in turn in one stream): each band but the last ends with a clear
    // code, and the next begins as after one.
    static bool CodeInBands(int minCodeSize, uint32_t width, uint32_t height, uint32_t bands,
                            const RowSource& topDownRow, SubBlocks& blocks) {
        struct Band {
            std::vector<uint8_t> bytes;
            uint64_t bits = 0;
        };
        const size_t workers = TaskWorkers(bands);
        if (workers == 1) {
            // One thread: the bands in turn through one coder, straight into the blocks,
            // without gathering each band and joining it at its last bit.
            StringTable table;
            LzwEncoder lzw{minCodeSize, table,
                           [&](std::span<const uint8_t> bytes) { return blocks.Add(bytes); }};
            for (uint32_t index = 0; index < bands; ++index) {
                if (index > 0) lzw.NextBand();
                const RowRange rows = BandRows(height, bands, index);
                for (uint32_t y = rows.first; y < rows.end; ++y) lzw.Add({topDownRow(y), width});
            }
            return lzw.Finish();
        }
        std::vector<Band> coded(bands);
        // One string table a thread, made when the thread takes its first band.
        std::vector<std::unique_ptr<StringTable>> tables(workers);
        ForEachTask(bands, tables.size(), [&](size_t index, size_t worker) {
            Band& band = coded[index];
            const RowRange rows = BandRows(height, bands, index);
            // A code of at most 12 bits stands for a pixel or more: with a byte and a half a
            // pixel the band hardly ever moves (pages are taken as they fill).
            band.bytes.reserve(uint64_t{width} * (rows.end - rows.first) * 3 / 2 + 64);
            if (!tables[worker]) tables[worker] = std::make_unique<StringTable>();
            LzwEncoder lzw{minCodeSize, *tables[worker],
                           [&](std::span<const uint8_t> bytes) {
                               band.bytes.insert(band.bytes.end(), bytes.begin(), bytes.end());
                               return true;
                           },
                           index == 0};
            for (uint32_t y = rows.first; y < rows.end; ++y) lzw.Add({topDownRow(y), width});
            lzw.Finish(index + 1 == bands);  // into memory: nothing to refuse
            band.bits = lzw.bitsWritten();
        });
        for (const Band& band : coded) {
            if (!blocks.AddBits(band.bytes, band.bits)) return false;
        }
        return true;
    }

    FileSink sink_;
    MMIMAGEHEADER header_{};
};

std::unique_ptr<ImageWriter> OpenGifWriter(AtomicFile& out, const WriteOptions&) {
    return std::make_unique<GifWriter>(out);
}

}  // namespace

constexpr Extension kGifExtensions[] = {
    {"GIF", ESCGP_EXTENSION_READ | ESCGP_EXTENSION_WRITE | ESCGP_EXTENSION_CONVERTER},
};

const IoProcedure kGifProcedure = {
    ESCGP_FOURCC('G', 'I', 'F', 'C'),
    "GIF",
    "GIF",
    ESCGP_MMIO_MEDIATYPE_IMAGE,
    ESCGP_MMIO_CANREADTRANSLATED | ESCGP_MMIO_CANWRITETRANSLATED,
    IdentifyGif,
    OpenGifReader,
    OpenGifWriter,
    kGifExtensions,
};

}  // namespace escgp::mmio
