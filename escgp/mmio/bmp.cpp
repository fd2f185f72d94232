// "OS13": bitmap files. Writes the Windows 3.x layout (14-byte file header, 40-byte
// information header, palette, bottom-up rows padded to 4 bytes), which every current
// program opens.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "internal/byte_view.h"
#include "mmio/io_procedure.h"
#include "mmio/procedures.h"

namespace escgp::mmio {
namespace {

constexpr uint32_t kFileHeaderSize = 14;
constexpr uint32_t kInfoHeaderSize = 40;

bool IdentifyBmp(std::span<const uint8_t> head) {
    return head.size() >= 18 && head[0] == 'B' && head[1] == 'M';
}

class BmpWriter final : public ImageWriter {
public:
    explicit BmpWriter(AtomicFile& out) : out_(out) {}

    bool SetHeader(const MMIMAGEHEADER& header) override {
        const BITMAPINFOHEADER2& h = header.bmiHeader;
        bits_ = h.cBitCount;
        if (bits_ != 1 && bits_ != 4 && bits_ != 8 && bits_ != 24 && bits_ != 32) {
            SetLastError("BMP files here hold 1, 4, 8, 24 or 32 bits per pixel, not " +
                         std::to_string(bits_));
            return false;
        }
        if (h.cx == 0 || h.cy == 0 || h.cx > 0x7FFFFFFF || h.cy > 0x7FFFFFFF) {
            SetLastError("a BMP file needs a width and a height of at least 1 pixel");
            return false;
        }
        sourceStride_ = EscGpRowStride(&header);
        // Bytes of one row that hold pixels, as far as the buffer's row has room for them.
        rowBytes_ = std::min<uint64_t>((uint64_t{h.cx} * bits_ + 7) / 8, sourceStride_);
        fileStride_ = (uint64_t{h.cx} * bits_ + 31) / 32 * 4;
        rows_ = h.cy;
        expected_ = EscGpImageDataSize(&header);

        const uint32_t paletteEntries = bits_ <= 8 ? (1u << bits_) : 0;
        const uint64_t offBits = kFileHeaderSize + kInfoHeaderSize + uint64_t{paletteEntries} * 4;
        const uint64_t imageSize = fileStride_ * rows_;
        const uint64_t fileSize = offBits + imageSize;
        if (fileSize > UINT32_MAX) {
            SetLastError("the picture is too large for a BMP file");
            return false;
        }

        std::vector<uint8_t> head(offBits, 0);
        uint8_t* p = head.data();
        p[0] = 'B';
        p[1] = 'M';
        PutLe32(p + 2, static_cast<uint32_t>(fileSize));
        PutLe32(p + 10, static_cast<uint32_t>(offBits));
        uint8_t* info = p + kFileHeaderSize;
        PutLe32(info + 0, kInfoHeaderSize);
        PutLe32(info + 4, h.cx);
        PutLe32(info + 8, h.cy);  // positive: bottom-up rows, as the buffer holds them
        PutLe16(info + 12, 1);
        PutLe16(info + 14, bits_);
        PutLe32(info + 16, 0);  // no compression
        PutLe32(info + 20, static_cast<uint32_t>(imageSize));
        PutLe32(info + 32, paletteEntries);
        uint8_t* palette = info + kInfoHeaderSize;
        for (uint32_t i = 0; i < paletteEntries; ++i) {
            palette[4 * i + 0] = header.bmiColors[i].bBlue;
            palette[4 * i + 1] = header.bmiColors[i].bGreen;
            palette[4 * i + 2] = header.bmiColors[i].bRed;
            palette[4 * i + 3] = 0;
        }
        return out_.Write(head);
    }

    bool Write(std::span<const uint8_t> bytes) override {
        if (bytes.size() > expected_ - received_) return false;  // more than the picture holds
        received_ += bytes.size();
        // Rows of 8 bits and more are already laid out as the file wants them.
        if (sourceStride_ == fileStride_) return out_.Write(bytes);
        return Repack(bytes);
    }

    bool Finish() override { return received_ == expected_; }

private:
    // Rows below 8 bits are padded by pixel count in the buffer and to 4 bytes in the file.
    bool Repack(std::span<const uint8_t> bytes) {
        while (!bytes.empty()) {
            const size_t take = std::min<size_t>(bytes.size(), sourceStride_ - row_.size());
            row_.insert(row_.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(take));
            bytes = bytes.subspan(take);
            if (row_.size() == sourceStride_) {
                std::vector<uint8_t> fileRow(fileStride_, 0);
                std::copy_n(row_.begin(), std::min<uint64_t>(rowBytes_, fileStride_), fileRow.begin());
                row_.clear();
                if (!out_.Write(fileRow)) return false;
            }
        }
        return true;
    }

    AtomicFile& out_;
    uint16_t bits_ = 0;
    uint64_t sourceStride_ = 0;
    uint64_t fileStride_ = 0;
    uint64_t rowBytes_ = 0;
    uint64_t rows_ = 0;
    uint64_t expected_ = 0;
    uint64_t received_ = 0;
    std::vector<uint8_t> row_;
};

std::unique_ptr<ImageWriter> OpenBmpWriter(AtomicFile& out, const WriteOptions&) {
    return std::make_unique<BmpWriter>(out);
}

}  // namespace

const IoProcedure kBmpProcedure = {
    ESCGP_FOURCC('O', 'S', '1', '3'),
    "BMP",
    "BMP",
    ESCGP_MMIO_MEDIATYPE_IMAGE,
    ESCGP_MMIO_CANWRITETRANSLATED,
    IdentifyBmp,
    nullptr,
    OpenBmpWriter,
};

}  // namespace escgp::mmio
