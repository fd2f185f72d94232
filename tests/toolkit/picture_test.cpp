// One picture through the whole toolkit: a photograph read through the multimedia layer,
// expanded to 24 bits, a badge stamped on it with a colour key, lettered in the built-in
// font, a fractal painted on a panel cut from it and blended back, cropped and saved as a
// bitmap file that an independent reader opens. Set ESCGP_KEEP_PICTURES to a folder to keep
// the pictures for a look.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "escgp/image_input.h"
#include "escgp/toolkit.h"
#include "internal/owned.h"
#include "support/picture_read.h"
#include "support/test_files.h"
#include "toolkit/toolkit_test_util.h"

namespace {

using escgp::AdoptBuffer;
using escgp::OwnedBuffer;
using escgp::test::CapturedOutput;
using escgp::test::RunProcess;
using escgp::test::TempDir;
using escgp::test::TestImage;
using Pixel = std::array<uint8_t, 3>;  // blue, green, red

using escgp::test::Context;

constexpr uint16_t kWidth = 320, kHeight = 240;

// A landscape photograph made with python3-pil: sky, sun, mountains and a lake with
// grain, softened and reduced to 256 colours, saved as an 8-bit bitmap file; beside it the
// RGB bytes PIL itself sees, top row first.
constexpr const char* kMakePhotograph = R"(
import sys
from PIL import Image, ImageDraw, ImageFilter
W, H = 320, 240
im = Image.new('RGB', (W, H))
px = im.load()
for y in range(H):
    for x in range(W):
        if y < 150:
            t = y / 150
            c = (90 + 100 * t, 140 + 80 * t, 235 - 30 * t)
        else:
            t = (y - 150) / 90
            c = (40 + 50 * t, 80 + 50 * t, 120 - 40 * t)
        n = (x * 73856093 ^ y * 19349663) % 23 - 11
        px[x, y] = tuple(max(0, min(255, int(v) + n)) for v in c)
d = ImageDraw.Draw(im)
d.ellipse((232, 26, 284, 78), fill=(255, 232, 160))
d.polygon([(0, 152), (55, 84), (100, 124), (165, 58), (235, 138), (320, 96), (320, 152)],
          fill=(72, 86, 112))
d.polygon([(165, 58), (182, 80), (170, 76), (158, 82), (150, 76)], fill=(238, 240, 250))
for x in range(0, W, 3):
    d.line([(x, 160 + (x * 7) % 60), (x + 8, 160 + (x * 7) % 60)], fill=(200, 210, 230))
im = im.filter(ImageFilter.GaussianBlur(1.0))
p = im.quantize(256)
p.save(sys.argv[1])
open(sys.argv[2], 'wb').write(p.convert('RGB').tobytes())
)";

std::vector<uint8_t> Slurp(const std::string& path) { return escgp::test::ReadFile(path); }

Pixel At(const uint8_t* pixels, const MMIMAGEHEADER& h, uint32_t x, uint32_t y) {
    const uint8_t* p = pixels + EscGpRowStride(&h) * y + 3 * x;
    return {p[0], p[1], p[2]};
}

// A picture's pixels as an independent reader lists them: red, green, blue, top row first.
std::vector<uint8_t> TopDownRgb(const uint8_t* pixels, const MMIMAGEHEADER& h) {
    return escgp::test::TopDownRgb(h, {pixels, EscGpImageDataSize(&h)});
}

void Keep(const std::string& path) {
    if (const char* dir = std::getenv("ESCGP_KEEP_PICTURES"))
        std::filesystem::copy_file(path, std::filesystem::path(dir) / std::filesystem::path(path).filename(),
                                   std::filesystem::copy_options::overwrite_existing);
}

TEST(ToolkitPicture, PhotographStampedLetteredPaintedCroppedAndSaved) {
    TempDir dir;
    const std::string photoPath = dir / "photograph.bmp";
    const std::string photoRgb = dir / "photograph.rgb";
    const auto made = RunProcess({"/usr/bin/python3", "-c", kMakePhotograph, photoPath, photoRgb});
    ASSERT_EQ(made.exitCode, 0) << made.errors;
    Keep(photoPath);

    // Read through the layer: an 8-bit palettised picture, bottom row first.
    MMIMAGEHEADER photoHeader{};
    const OwnedBuffer photo = AdoptBuffer(EscGpLoadImageFile(photoPath.c_str(), &photoHeader));
    ASSERT_NE(photo, nullptr);
    ASSERT_EQ(photoHeader.bmiHeader.cx, kWidth);
    ASSERT_EQ(photoHeader.bmiHeader.cy, kHeight);
    ASSERT_EQ(photoHeader.bmiHeader.cBitCount, 8u);

    // Expanded to 24 bits: exactly the colours the independent reader sees.
    MMIMAGEHEADER header{};
    const OwnedBuffer picture = AdoptBuffer(EscGpConvertTo24Bit(photo.get(), &photoHeader, &header));
    ASSERT_NE(picture, nullptr);
    ASSERT_EQ(TopDownRgb(picture.get(), header), Slurp(photoRgb));
    const std::vector<uint8_t> expanded(picture.get(), picture.get() + header.bmiHeader.cbImage);

    // A badge stamped with a colour key: a ringed disc on a magenta ground, which is left out
    // (with a tolerance, so that near-magenta is left out too).
    TestImage badge{72, 72, 24};
    constexpr Pixel kMagenta{255, 0, 255}, kNearMagenta{250, 6, 251};
    for (uint32_t y = 0; y < 72; ++y)
        for (uint32_t x = 0; x < 72; ++x) {
            const int dx = static_cast<int>(x) - 36, dy = static_cast<int>(y) - 36;
            const int r2 = dx * dx + dy * dy;
            Pixel p = (x + y) % 2 ? kMagenta : kNearMagenta;
            if (r2 < 34 * 34) p = Pixel{40, 40, 200};
            if (r2 < 28 * 28) p = Pixel{240, 240, 240};
            if (r2 < 22 * 22) p = Pixel{static_cast<uint8_t>(60 + 2 * x), 150, static_cast<uint8_t>(60 + 2 * y)};
            std::memcpy(badge.row(y) + 3 * x, p.data(), 3);
        }
    constexpr int32_t kBadgeX = 16, kBadgeY = 150;
    const uint32_t control = ESCGP_COPY_KEY | 8u << ESCGP_COPY_TOLERANCE_SHIFT | 0xFF00FF;
    ASSERT_EQ(EscGpKeyedCopy(picture.get(), &header, badge.pixels, &badge.header, kBadgeX, kBadgeY, control), 0u);
    for (uint32_t y = 0; y < 72; ++y)
        for (uint32_t x = 0; x < 72; ++x) {
            const Pixel s = At(badge.pixels, badge.header, x, y);
            const bool keyed = s == kMagenta || s == kNearMagenta;
            const uint32_t px = kBadgeX + x, py = kBadgeY + y;
            ASSERT_EQ(At(picture.get(), header, px, py),
                      keyed ? At(expanded.data(), header, px, py) : s) << x << ", " << y;
        }

    // Lettered in the built-in font: a dark shadow, then the text in white.
    const Context pen{EscGpCreatePixelContext(picture.get(), &header)};
    const char* kCaption = "EscGp: keyed copy, text & fractal!";
    constexpr int32_t kTextX = 12, kTextY = 14;
    EscGpSetColor(pen.get(), 0x202020);
    EscGpSetPosition(pen.get(), POINTL{kTextX + 1, kTextY - 1});
    ASSERT_EQ(EscGpDrawString(pen.get(), kCaption), 0u);
    EscGpSetColor(pen.get(), 0xFFFFFF);
    EscGpSetPosition(pen.get(), POINTL{kTextX, kTextY});
    ASSERT_EQ(EscGpDrawString(pen.get(), kCaption), 0u);
    const auto captionWidth = static_cast<int32_t>(EscGpQueryStringWidth(pen.get(), kCaption));
    ASSERT_LE(kTextX + captionWidth, kWidth) << "the caption fits the picture";
    EXPECT_EQ(pen->ptlCurrent.x, kTextX + captionWidth);
    int lit = 0;
    for (size_t i = 0; kCaption[i] != '\0'; ++i) {
        const unsigned char* rows = szAlphaList + 2 + 14 * szCodeCrop[static_cast<uint8_t>(kCaption[i])];
        for (uint32_t j = 0; j < 14; ++j)
            for (uint32_t k = 0; k < 8; ++k)
                if (rows[j] >> k & 1) {
                    ASSERT_EQ(At(picture.get(), header, kTextX + 8 * static_cast<uint32_t>(i) + k, kTextY + j),
                              (Pixel{255, 255, 255}));
                    ++lit;
                }
    }
    EXPECT_GT(lit, 400);

    // A fractal painted on a panel cut from the picture, then blended back half and half.
    constexpr RECTL kPanel{176, 236, 312, 140};  // columns 176-311, buffer rows 140-235
    MMIMAGEHEADER panelHeader{};
    OwnedBuffer panel;
    EXPECT_EQ(CapturedOutput([&] {
                  panel = AdoptBuffer(EscGpCropImage(picture.get(), &header, kPanel, &panelHeader));
              }),
              "Top 140\nBtm 236\n");
    ASSERT_NE(panel, nullptr);
    ASSERT_EQ(panelHeader.bmiHeader.cx, 136u);
    ASSERT_EQ(panelHeader.bmiHeader.cy, 96u);
    const std::vector<uint8_t> before(panel.get(), panel.get() + panelHeader.bmiHeader.cbImage);
    const Context brush{EscGpCreatePixelContext(panel.get(), &panelHeader)};
    brush->usMode = 2;
    brush->dXMin = -2.2;
    brush->dXMax = 0.8;
    brush->dYMin = -1.1;
    brush->dYMax = 1.1;
    ASSERT_EQ(EscGpDrawFractal(brush.get()), 0u);
    int lighter = 0, kept = 0;
    for (uint32_t y = 0; y < 96; ++y)
        for (uint32_t x = 0; x < 136; ++x) {
            const Pixel was = At(before.data(), panelHeader, x, y), is = At(panel.get(), panelHeader, x, y);
            for (int c = 0; c < 3; ++c) ASSERT_GE(is[c], was[c]) << "mixing toward white only lightens";
            (is == was ? kept : lighter)++;
        }
    EXPECT_GT(lighter, 1000);
    EXPECT_GT(kept, 1000) << "the set's inside keeps the picture";
    const std::vector<uint8_t> under(picture.get(), picture.get() + header.bmiHeader.cbImage);
    ASSERT_EQ(EscGpKeyedCopy(picture.get(), &header, panel.get(), &panelHeader, kPanel.xLeft, kPanel.yTop,
                             ESCGP_COPY_BLEND),
              0u);
    for (uint32_t y = 0; y < 96; ++y)
        for (uint32_t x = 0; x < 136; ++x) {
            const Pixel d = At(under.data(), header, 176 + x, 140 + y), s = At(panel.get(), panelHeader, x, y);
            ASSERT_EQ(At(picture.get(), header, 176 + x, 140 + y),
                      (Pixel{static_cast<uint8_t>(d[0] / 2 + s[0] / 2), static_cast<uint8_t>(d[1] / 2 + s[1] / 2),
                             static_cast<uint8_t>(d[2] / 2 + s[2] / 2)}));
        }

    // Cropped by a border of 6 pixels, saved, and opened by an independent reader.
    MMIMAGEHEADER finalHeader{};
    OwnedBuffer cropped;
    CapturedOutput([&] {
        cropped = AdoptBuffer(EscGpCropImage(picture.get(), &header, RECTL{6, kHeight - 6, kWidth - 6, 6}, &finalHeader));
    });
    ASSERT_NE(cropped, nullptr);
    ASSERT_EQ(finalHeader.bmiHeader.cx, kWidth - 12u);
    ASSERT_EQ(finalHeader.bmiHeader.cy, kHeight - 12u);
    for (uint32_t y = 0; y < kHeight - 12u; ++y)
        ASSERT_EQ(std::memcmp(cropped.get() + EscGpRowStride(&finalHeader) * y,
                              picture.get() + EscGpRowStride(&header) * (y + 6) + 18, 3 * (kWidth - 12u)),
                  0)
            << "row " << y;
    const std::string outPath = dir / "toolkit-picture.bmp";
    ASSERT_EQ(EscGpSaveBitmapFile(outPath.c_str(), cropped.get(), &finalHeader), 0u);
    Keep(outPath);
    const std::string wantPath = dir / "want.rgb";
    escgp::test::WriteFile(wantPath, TopDownRgb(cropped.get(), finalHeader));
    const auto seen = RunProcess({"/usr/bin/python3", "-c",
                                  "import sys\n"
                                  "from PIL import Image\n"
                                  "im = Image.open(sys.argv[1])\n"
                                  "same = im.convert('RGB').tobytes() == open(sys.argv[2], 'rb').read()\n"
                                  "print(im.size[0], im.size[1], im.mode, 'same' if same else 'different')\n",
                                  outPath, wantPath});
    EXPECT_EQ(seen.exitCode, 0) << seen.errors;
    EXPECT_EQ(seen.output, "308 228 RGB same\n");
}

}  // namespace
