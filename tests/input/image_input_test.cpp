/*
 * Runs the image loading calls on small files in a temporary directory. For EscGpLoadImageFile and
 * its limited form, a ScopedProcedure puts a fake reader in place under kFake, and the header and
 * pixels come from its FakeBehaviour, so the file itself needs no more than four letters. Notices
 * records what the user would be told, which separates reported failures from quiet ones.
 * EscGpLoadBitmapFile is tested without the fake, on raw bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "escgp/image_input.h"
#include "internal/owned.h"
#include "support/fake_procedure.h"
#include "support/test_files.h"

namespace {

using escgp::AdoptBuffer;
using escgp::test::FakeBehaviour;
using escgp::test::ScopedProcedure;
using escgp::test::TempDir;
using escgp::test::WriteFile;

constexpr FOURCC kFake = ESCGP_FOURCC('F', 'A', 'K', 'E');

// Collects what the library tells the user while it lives.
class Notices {
public:
    // The hook receives this object's address, so the object must stay where it is until the
    // destructor replaces the hook.
    Notices() { previous_ = EscGpSetNotifyHook(&Notices::Hook, this); }
    // Only the earlier function is known here, not its user pointer. If that function is Hook
    // itself, putting it back with a null pointer would make it dereference null, so no hook is
    // installed instead.
    ~Notices() { EscGpSetNotifyHook(previous_ == &Notices::Hook ? nullptr : previous_, nullptr); }
    std::vector<std::string> lines;

private:
    static void Hook(const EscGpNotice* n, void* user) {
        auto* self = static_cast<Notices*>(user);
        // Beeps go into the same list as messages, so a test that compares the whole list also
        // fails on an unexpected beep.
        if (n->ulKind == ESCGP_NOTICE_BEEP)
            self->lines.push_back("beep " + std::to_string(n->ulFrequency) + " " + std::to_string(n->ulDuration));
        else
            self->lines.push_back(std::string{n->pszTitle} + "|" + n->pszText);
    }
    EscGpNotifyHook previous_;
};

FakeBehaviour Picture(uint16_t width, uint16_t height, uint16_t bits, std::vector<uint8_t> data) {
    FakeBehaviour b;
    // The allocation is wanted for the header fields it fills in; its pixel buffer is released at
    // once, and the fake delivers data instead.
    void* p = EscGpAllocateImage(&b.readHeader, width, height, bits);
    ReleaseBuffer(p);
    // The members run blue, green, red, so a loaded palette shows 3 as the red of entry 3.
    b.readHeader.bmiColors[3] = RGB2{1, 2, 3, 0};
    b.readPixels = std::move(data);
    return b;
}

const std::string kNotInterpreted =
    "Open Image File|Image file could not be interpreted by any permanently or temporarily "
    "installed IO procedures.";
const std::string kNoTranslator =
    "Open Image File|No IMAGE IO Procedures exist which can translate the data in the image "
    "file specified.";

TEST(LoadImageFile, ReadsRowsIntoAFreshBufferWithThePalette) {
    TempDir dir;
    WriteFile(dir / "pic", {'F', 'A', 'K', 'E'});
    // Three pixels of 8 bits take 3 bytes and 1 of padding, so the two rows make the 8 bytes
    // compared below.
    ScopedProcedure fake{kFake, Picture(3, 2, 8, {1, 2, 3, 0, 4, 5, 6, 0})};
    MMIMAGEHEADER header{};
    const auto pixels = AdoptBuffer(EscGpLoadImageFile((dir / "pic").c_str(), &header));
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(header.bmiHeader.cx, 3u);
    EXPECT_EQ(header.bmiHeader.cy, 2u);
    EXPECT_EQ(header.bmiColors[3].bRed, 3);
    EXPECT_EQ(std::vector<uint8_t>(pixels.get(), pixels.get() + 8), (std::vector<uint8_t>{1, 2, 3, 0, 4, 5, 6, 0}));
}

TEST(LoadImageFile, FourBitRowsDropThePartialByte) {
    TempDir dir;
    WriteFile(dir / "pic", {'F', 'A', 'K', 'E'});
    // Width 5 at 4 bits: rows of 2 + 3 bytes; the buffer's size takes the division by 8
    // over the whole picture, 40 / 8 + 2 x 3.
    ScopedProcedure fake{kFake, Picture(5, 2, 4, {0x12, 0x34, 0x50, 0, 0, 0x67, 0x89, 0xA0, 0, 0})};
    MMIMAGEHEADER header{};
    const auto pixels = AdoptBuffer(EscGpLoadImageFile((dir / "pic").c_str(), &header));
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(header.bmiHeader.cbImage, 11u);
    // The second row starts at byte 5, after 2 data bytes and 3 of padding. Both rows fill 10
    // bytes, one fewer than cbImage.
    EXPECT_EQ(pixels.get()[5], 0x67);
}

TEST(LoadImageFile, UnrecognisedAndUntranslatableFilesAreReported) {
    TempDir dir;
    WriteFile(dir / "plain.txt", {'h', 'e', 'l', 'l', 'o'});
    WriteFile(dir / "audio", {'F', 'A', 'K', 'E'});
    MMIMAGEHEADER header{};
    {
        Notices notices;
        EXPECT_EQ(EscGpLoadImageFile((dir / "plain.txt").c_str(), &header), nullptr);
        EXPECT_EQ(notices.lines, std::vector<std::string>{kNotInterpreted});
    }
    // Each pair breaks one condition: media type 2 with the read flag set, then media type 1, the
    // one image headers carry, without the flag.
    for (const auto& [mediaType, flags] : {std::pair{2u, ESCGP_MMIO_CANREADTRANSLATED}, std::pair{1u, 0u}}) {
        FakeBehaviour b = Picture(1, 1, 8, {7, 0, 0, 0});
        b.mediaType = mediaType;
        b.flags = flags;
        ScopedProcedure fake{kFake, b};
        Notices notices;
        EXPECT_EQ(EscGpLoadImageFile((dir / "audio").c_str(), &header), nullptr);
        EXPECT_EQ(notices.lines, std::vector<std::string>{kNoTranslator});
        // The choice is made before the procedure is asked to open the file.
        EXPECT_EQ(fake.record().opens, 0);
    }
}

TEST(LoadImageFile, QuietFailures) {
    TempDir dir;
    WriteFile(dir / "pic", {'F', 'A', 'K', 'E'});
    MMIMAGEHEADER header{};
    // Lives across all three failures, so the single check at the end covers a missing file, a
    // failed header and failed pixels.
    Notices notices;
    EXPECT_EQ(EscGpLoadImageFile((dir / "missing").c_str(), &header), nullptr);
    FakeBehaviour badHeader = Picture(2, 2, 8, {});
    badHeader.failReadHeader = true;
    FakeBehaviour badPixels = Picture(2, 2, 8, {});
    badPixels.failReadPixels = true;
    for (const FakeBehaviour& b : {badHeader, badPixels}) {
        ScopedProcedure fake{kFake, b};
        EXPECT_EQ(EscGpLoadImageFile((dir / "pic").c_str(), &header), nullptr);
    }
    EXPECT_TRUE(notices.lines.empty());
}

TEST(LoadImageFile, HeightZeroGivesTheFreshBuffer) {
    TempDir dir;
    WriteFile(dir / "pic", {'F', 'A', 'K', 'E'});
    ScopedProcedure fake{kFake, Picture(4, 0, 8, {})};
    MMIMAGEHEADER header{};
    const auto pixels = AdoptBuffer(EscGpLoadImageFile((dir / "pic").c_str(), &header));
    // A picture without rows still succeeds with a buffer, so null keeps meaning failure.
    EXPECT_NE(pixels, nullptr);
    EXPECT_EQ(header.bmiHeader.cbImage, 0u);
}

TEST(LoadImageFile, PixelLimitRefusesBeforeReading) {
    TempDir dir;
    WriteFile(dir / "pic", {'F', 'A', 'K', 'E'});
    // The picture has 4 x 4 = 16 pixels: a limit of 15 refuses it and 16 lets it through, so the
    // limit itself is allowed.
    ScopedProcedure fake{kFake, Picture(4, 4, 8, std::vector<uint8_t>(16, 9))};
    MMIMAGEHEADER header{};
    EXPECT_EQ(EscGpLoadImageFileLimited((dir / "pic").c_str(), &header, 15), nullptr);
    const auto pixels = AdoptBuffer(EscGpLoadImageFileLimited((dir / "pic").c_str(), &header, 16));
    EXPECT_NE(pixels, nullptr);
}

TEST(LoadBitmapFile, CopiesSixtyFourBytesFromOffsetFourteenEvenFromTheZeroTail) {
    TempDir dir;
    // Bytes 14 to 19 hold 114 to 119, the only six the file can supply to the header; the other 58
    // of the 64 come from the zeros after the content.
    std::vector<uint8_t> content(20);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(100 + i);
    WriteFile(dir / "short.bmp", content);
    MMIMAGEHEADER header;
    // The fill shows what the call writes: fields before and after the 64 copied bytes must still
    // read 0xEE.
    std::memset(&header, 0xEE, sizeof header);
    const auto file = AdoptBuffer(EscGpLoadBitmapFile((dir / "short.bmp").c_str(), &header));
    ASSERT_NE(file, nullptr);
    const auto* info = reinterpret_cast<const uint8_t*>(&header.bmiHeader);
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(info[i], 114 + i);
    for (size_t i = 6; i < 64; ++i) EXPECT_EQ(info[i], 0) << i;
    EXPECT_EQ(header.ulHeaderLength, 0xEEEEEEEEu);
    EXPECT_EQ(header.bmiColors[0].bBlue, 0xEE);
    // The returned buffer begins at the start of the file, not at the pixels or at offset 14.
    EXPECT_EQ(file.get()[0], 100);

    // Filled again because the first call changed it; a missing file must leave the header
    // untouched.
    std::memset(&header, 0xEE, sizeof header);
    EXPECT_EQ(EscGpLoadBitmapFile((dir / "missing").c_str(), &header), nullptr);
    EXPECT_EQ(header.bmiHeader.cbFix, 0xEEEEEEEEu);
}

}  // namespace
