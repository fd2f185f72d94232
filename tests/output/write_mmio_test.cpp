#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "escgp/output.h"
#include "support/fake_procedure.h"
#include "support/test_files.h"

namespace {

using escgp::test::FakeBehaviour;
using escgp::test::ReadFile;
using escgp::test::ScopedProcedure;
using escgp::test::TempDir;
using escgp::test::TestImage;
using escgp::test::WriteFile;

constexpr FOURCC kFake = ESCGP_FOURCC('F', 'A', 'K', 'E');

void Fill(TestImage& image) {
    const auto n = image.header.bmiHeader.cbImage;
    for (uint32_t i = 0; i < n; ++i) image.pixels[i] = static_cast<uint8_t>(i + 1);
}

TEST(WriteImageMmio, HandsOverTheWholeHeaderAndEveryPaddedRow) {
    TempDir dir;
    ScopedProcedure fake{kFake, {}};
    TestImage image{5, 3, 8};  // padding 3, cbImage 24
    Fill(image);
    ASSERT_EQ(EscGpWriteImageMmio(image.pixels, &image.header, (dir / "out.x").c_str(), kFake), 0u);
    EXPECT_EQ(fake.record().header.size(), 1116u);
    EXPECT_EQ(std::memcmp(fake.record().header.data(), &image.header, 1116), 0);
    ASSERT_EQ(fake.record().data.size(), 24u);
    EXPECT_EQ(std::memcmp(fake.record().data.data(), image.pixels, 24), 0);
    EXPECT_EQ(fake.record().finishes, 1);
    EXPECT_EQ(fake.record().writersAlive, 0);
    EXPECT_EQ(ReadFile(dir / "out.x"), fake.record().data);
}

TEST(WriteImageMmio, EightByTwoWritesSixteenBytesAsBmp) {
    TempDir dir;
    TestImage image{8, 2, 8};
    Fill(image);
    ASSERT_EQ(EscGpWriteImageMmio(image.pixels, &image.header, (dir / "o.bmp").c_str(),
                                  ESCGP_FOURCC('O', 'S', '1', '3')),
              0u);
    const auto file = ReadFile(dir / "o.bmp");
    ASSERT_EQ(file.size(), 14u + 40u + 1024u + 16u);
    EXPECT_EQ(std::memcmp(file.data() + file.size() - 16, image.pixels, 16), 0);
}

// Every failure gives 1, leaves no file, and keeps an existing one as it was.
struct FailureCase {
    const char* what;
    FakeBehaviour behaviour;
    bool installed;
};

TEST(WriteImageMmio, FailuresLeaveNoFileAndKeepTheOldOne) {
    FakeBehaviour refuse;
    refuse.refuseHeader = true;
    FakeBehaviour failWrite;
    failWrite.failWrite = true;
    FakeBehaviour failFinish;
    failFinish.failFinish = true;
    const FailureCase cases[] = {
        {"no procedure with that code", {}, false},
        {"header refused", refuse, true},
        {"write fails after the header was accepted", failWrite, true},
        {"completing the file fails", failFinish, true},
    };
    for (const FailureCase& c : cases) {
        TempDir dir;
        WriteFile(dir / "old.x", {'o', 'l', 'd'});
        std::unique_ptr<ScopedProcedure> fake;
        if (c.installed) fake = std::make_unique<ScopedProcedure>(kFake, c.behaviour);
        TestImage image{4, 2, 8};
        Fill(image);
        EXPECT_EQ(EscGpWriteImageMmio(image.pixels, &image.header, (dir / "old.x").c_str(), kFake), 1u)
            << c.what;
        EXPECT_EQ(ReadFile(dir / "old.x"), (std::vector<uint8_t>{'o', 'l', 'd'})) << c.what;
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator{dir.path()}, {}), 1) << c.what;
        if (fake) {
            EXPECT_EQ(fake->record().writersAlive, 0) << c.what << ": the handle was not closed";
        }
    }
}

TEST(WriteImageMmio, UncreatablePathGivesOne) {
    TempDir dir;
    TestImage image{4, 2, 8};
    EXPECT_EQ(EscGpWriteImageMmio(image.pixels, &image.header, (dir / "missing/x.bmp").c_str(),
                                  ESCGP_FOURCC('O', 'S', '1', '3')),
              1u);
    EXPECT_EQ(EscGpWriteImageMmio(image.pixels, &image.header, dir.path().c_str(),
                                  ESCGP_FOURCC('O', 'S', '1', '3')),
              1u);
}

TEST(WriteImageMmio, BmpProcedureRefusesDepthsAndSizesItCannotWrite) {
    TempDir dir;
    const FOURCC bmp = ESCGP_FOURCC('O', 'S', '1', '3');
    for (const auto& [w, h, bits] : {std::tuple{4, 2, 16}, {4, 2, 2}, {0, 2, 8}, {3, 0, 24}}) {
        TestImage image{static_cast<uint16_t>(w), static_cast<uint16_t>(h), static_cast<uint16_t>(bits)};
        EXPECT_EQ(EscGpWriteImageMmio(image.pixels, &image.header, (dir / "x.bmp").c_str(), bmp), 1u)
            << w << "x" << h << "x" << bits;
        EXPECT_FALSE(std::filesystem::exists(dir / "x.bmp"));
    }
}

}  // namespace
