// Draws the example picture (a landscape at dusk with a moon and a lettered sign)
// and writes it as examples/SAMPLE.KVX and SAMPLE.KVZ with the library's own writer.
// usage: make_examples FOLDER
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "escgp/image.h"
#include "escgp/output.h"
#include "escgp/toolkit.h"

namespace {

constexpr uint16_t kWidth = 317;  // an odd width, so the example exercises row padding
constexpr uint16_t kHeight = 200;

// Palette: 0-63 sky (deep blue to orange), 64-95 far hills, 96-127 near hills,
// 128-159 moon glow, 160-191 water, 192 black, 193 white, 194-199 sign colours.
void MakePalette(MMIMAGEHEADER& h) {
    auto set = [&](int i, double r, double g, double b) {
        h.bmiColors[i].bRed = static_cast<uint8_t>(std::lround(std::clamp(r, 0.0, 255.0)));
        h.bmiColors[i].bGreen = static_cast<uint8_t>(std::lround(std::clamp(g, 0.0, 255.0)));
        h.bmiColors[i].bBlue = static_cast<uint8_t>(std::lround(std::clamp(b, 0.0, 255.0)));
    };
    for (int i = 0; i < 64; ++i) {
        const double t = i / 63.0;
        set(i, 20 + 235 * t * t, 24 + 120 * t, 90 + 40 * t - 60 * t * t);
    }
    for (int i = 0; i < 32; ++i) set(64 + i, 60 + i, 50 + i, 90 + i);
    for (int i = 0; i < 32; ++i) set(96 + i, 20 + i, 40 + 2 * i, 30 + i);
    for (int i = 0; i < 32; ++i) set(128 + i, 200 + i, 200 + i, 170 + 2 * i);
    for (int i = 0; i < 32; ++i) set(160 + i, 20 + 3 * i, 30 + 2 * i, 70 + 2 * i);
    set(192, 0, 0, 0);
    set(193, 255, 255, 255);
    set(194, 120, 70, 30);
    set(195, 250, 220, 90);
}

uint8_t& At(uint8_t* pixels, const MMIMAGEHEADER& h, int x, int y) {
    // Rows are stored bottom-up: row 0 of the buffer is the picture's bottom line.
    const uint64_t stride = EscGpRowStride(&h);
    return pixels[stride * static_cast<uint64_t>(kHeight - 1 - y) + static_cast<uint64_t>(x)];
}

void Draw(uint8_t* pixels, MMIMAGEHEADER& h) {
    const int horizon = 130;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            uint8_t v;
            const double farHill = 112 - 18 * std::sin(x * 0.031) - 9 * std::sin(x * 0.097 + 1);
            const double nearHill = 128 - 14 * std::sin(x * 0.019 + 2) - 5 * std::sin(x * 0.13);
            if (y >= horizon) {
                const int depth = (y - horizon) * 31 / (kHeight - horizon);
                const bool ripple = ((x + y * 3) / 7 + y) % 5 == 0;
                v = static_cast<uint8_t>(160 + std::min(31, depth + (ripple ? 4 : 0)));
            } else if (y >= nearHill) {
                v = static_cast<uint8_t>(96 + std::min(31, (y - static_cast<int>(nearHill)) * 2 + (x % 9 == 0)));
            } else if (y >= farHill) {
                v = static_cast<uint8_t>(64 + std::min(31, (y - static_cast<int>(farHill)) * 2));
            } else {
                v = static_cast<uint8_t>(std::min(63, y * 63 / 120));
            }
            At(pixels, h, x, y) = v;
        }
    }
    // A sign on two posts.
    for (int y = 142; y < 172; ++y)
        for (int x = 20; x < 124; ++x) At(pixels, h, x, y) = (y < 144 || y > 169 || x < 22 || x > 121) ? 192 : 194;
    for (int y = 172; y < 190; ++y)
        for (int x : {36, 37, 106, 107}) At(pixels, h, x, y) = 192;
}

bool Write(const std::string& path, const void* pixels, const MMIMAGEHEADER& h) {
    if (EscGpWriteImageMmio(pixels, &h, path.c_str(), ESCGP_FOURCC('K', 'V', 'X', ' ')) != 0) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    std::printf("%s\n", path.c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: make_examples FOLDER\n");
        return 2;
    }
    MMIMAGEHEADER header{};
    MakePalette(header);
    auto* pixels = static_cast<uint8_t*>(EscGpAllocateImage(&header, kWidth, kHeight, 8));
    if (!pixels) return 1;
    Draw(pixels, header);

    PixelContext* context = EscGpCreatePixelContext(pixels, &header);
    if (!context) return 1;
    // The moon: a disc shaded from its lit edge, with a few darker seas.
    for (int y = 14; y < 74; ++y) {
        for (int x = 226; x < 286; ++x) {
            const int dx = x - 256, dy = y - 44;
            if (dx * dx + dy * dy > 29 * 29) continue;
            const int lit = std::clamp(31 - ((dx + 29) * 20) / 58 - (dy + 29) / 6, 0, 31);
            const bool sea = (x - 248) * (x - 248) + (y - 38) * (y - 38) < 40 ||
                             (x - 264) * (x - 264) + (y - 52) * (y - 52) < 55;
            At(pixels, header, x, y) = static_cast<uint8_t>(128 + (sea ? lit / 2 : lit));
        }
    }
    // Text is drawn upward from its baseline; buffer row 0 is the bottom of the picture.
    EscGpSetColor(context, 195);
    EscGpSetPosition(context, POINTL{30, kHeight - 1 - 166});
    EscGpDrawString(context, "KVX SAMPLE");
    EscGpReleasePixelContext(context);

    const std::string dir = argv[1];
    const bool ok = Write(dir + "/SAMPLE.KVX", pixels, header) && Write(dir + "/SAMPLE.KVZ", pixels, header);
    ReleaseBuffer(pixels);
    return ok ? 0 : 1;
}
