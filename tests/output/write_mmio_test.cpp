/*
 * Writes small pictures with EscGpWriteImageMmio into a fresh temporary folder and checks the
 * return code, the bytes and what the folder holds afterwards. Some tests install a fake procedure
 * under kFake, whose record shows what the layer handed over and which can fail at a chosen step;
 * the others use the code 'OS13', which writes BMP files. The failure tests look at the folder as
 * well as the return code, so a temporary file left behind or a damaged old file is noticed too.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "escgp/mmio.h"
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

// Numbers the cbImage bytes 1, 2, 3 and so on, row padding included, so that a lost, shifted or
// swapped byte shows in the comparisons. The 5 by 3 picture gets 1 to 24, with 6, 7 and 8 as the
// padding of the first stored row.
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
    // The fake copies sizeof header bytes, so the literal also pins the size of MMIMAGEHEADER.
    EXPECT_EQ(fake.record().header.size(), 1116u);
    EXPECT_EQ(std::memcmp(fake.record().header.data(), &image.header, 1116), 0);
    ASSERT_EQ(fake.record().data.size(), 24u);
    EXPECT_EQ(std::memcmp(fake.record().data.data(), image.pixels, 24), 0);
    EXPECT_EQ(fake.record().finishes, 1);
    // The count drops back to 0 in the writer's destructor, so the writer must be gone by the time
    // the call returns.
    EXPECT_EQ(fake.record().writersAlive, 0);
    // The fake passes the pixel bytes on and puts no header in front, so the file equals the
    // recorded data.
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
    // File header 14, info header 40, 256 palette entries of 4 bytes, then two rows of 8 bytes
    // that need no padding: 1094 bytes.
    ASSERT_EQ(file.size(), 14u + 40u + 1024u + 16u);
    EXPECT_EQ(std::memcmp(file.data() + file.size() - 16, image.pixels, 16), 0);
}

// Every failure gives 1, leaves no file, and keeps an existing one as it was.
struct FailureCase {
    const char* what;
    FakeBehaviour behaviour;
    // False leaves kFake unregistered, so the search for the code is what has to fail.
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
        // Declared inside the loop, so the procedure is removed before the next case installs one
        // under the same code. It stays null in the case without a procedure.
        std::unique_ptr<ScopedProcedure> fake;
        if (c.installed) fake = std::make_unique<ScopedProcedure>(kFake, c.behaviour);
        TestImage image{4, 2, 8};
        Fill(image);
        EXPECT_EQ(EscGpWriteImageMmio(image.pixels, &image.header, (dir / "old.x").c_str(), kFake), 1u)
            << c.what;
        EXPECT_EQ(ReadFile(dir / "old.x"), (std::vector<uint8_t>{'o', 'l', 'd'})) << c.what;
        // The one entry is old.x itself; a leftover temporary file would make it two.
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
    // Here the destination is an existing folder, whereas above the parent folder was missing.
    EXPECT_EQ(EscGpWriteImageMmio(image.pixels, &image.header, dir.path().c_str(),
                                  ESCGP_FOURCC('O', 'S', '1', '3')),
              1u);
}

TEST(WriteImageMmio, BmpProcedureRefusesDepthsAndSizesItCannotWrite) {
    TempDir dir;
    const FOURCC bmp = ESCGP_FOURCC('O', 'S', '1', '3');
    // Two depths the writer does not take, 16 and 2 bits, then a width of 0 and a height of 0 at
    // valid depths. The first element is spelled std::tuple because the list's type is deduced
    // from it; the plain braces after it convert to that type.
    for (const auto& [w, h, bits] : {std::tuple{4, 2, 16}, {4, 2, 2}, {0, 2, 8}, {3, 0, 24}}) {
        TestImage image{static_cast<uint16_t>(w), static_cast<uint16_t>(h), static_cast<uint16_t>(bits)};
        EXPECT_EQ(EscGpWriteImageMmio(image.pixels, &image.header, (dir / "x.bmp").c_str(), bmp), 1u)
            << w << "x" << h << "x" << bits;
        EXPECT_FALSE(std::filesystem::exists(dir / "x.bmp"));
    }
}

// A destination that is a symbolic link (or a chain of them) is written through: the link
// stays, and the file it names receives the picture; a dangling link's target is created.
TEST(WriteImageMmio, SymbolicLinksAreWrittenThrough) {
    TempDir dir;
    namespace fs = std::filesystem;
    fs::create_directory(dir / "real");
    WriteFile(dir / "real/target.bmp", {'o', 'l', 'd'});
    fs::create_symlink("real/target.bmp", dir / "link.bmp");       // relative to the link's folder
    fs::create_symlink(dir / "link.bmp", dir / "chain.bmp");        // absolute, to another link
    // The folder real exists but new.bmp does not, so the link points at nothing yet.
    fs::create_symlink("real/new.bmp", dir / "dangling.bmp");
    TestImage image{4, 2, 8};
    Fill(image);
    const FOURCC bmp = ESCGP_FOURCC('O', 'S', '1', '3');
    struct LinkCase {
        const char* written;
        const char* receives;
    };
    for (const LinkCase& c : {LinkCase{"link.bmp", "real/target.bmp"}, LinkCase{"chain.bmp", "real/target.bmp"},
                              LinkCase{"dangling.bmp", "real/new.bmp"}}) {
        // With the target gone, the bytes read below can come from this write alone. For
        // dangling.bmp there is nothing to remove, and remove just returns false.
        fs::remove(dir / c.receives);
        ASSERT_EQ(EscGpWriteImageMmio(image.pixels, &image.header, (dir / c.written).c_str(), bmp), 0u) << c.written;
        EXPECT_TRUE(fs::is_symlink(dir / c.written)) << c.written << " was replaced instead of written through";
        // symlink_status does not follow links, so a link standing in the target's place would not
        // pass as a regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / c.receives))) << c.written;
        const std::vector<uint8_t> bytes = ReadFile(dir / c.receives);
        ASSERT_GE(bytes.size(), 2u) << c.written;
        EXPECT_EQ(bytes[0], 'B') << c.written;
        EXPECT_EQ(bytes[1], 'M') << c.written;
    }
    // No temporary file is left in either folder.
    EXPECT_EQ(std::distance(fs::directory_iterator{dir.path()}, {}), 4);
    // The top folder holds real and the three links, which makes 4; real holds target.bmp and
    // new.bmp, which makes 2.
    EXPECT_EQ(std::distance(fs::directory_iterator{dir / "real"}, {}), 2);
}

// A file the system refuses names the system's reason, without the path.
TEST(WriteImageMmio, TheLastErrorGivesTheSystemsReason) {
    TempDir dir;
    // 64 by 64 at 8 bits is 4096 bytes of pixels, well over the 1000-byte limit set below.
    TestImage image{64, 64, 8};
    const FOURCC bmp = ESCGP_FOURCC('O', 'S', '1', '3');
    EXPECT_EQ(EscGpWriteImageMmio(image.pixels, &image.header, (dir / "missing/x.bmp").c_str(), bmp), 1u);
    EXPECT_STREQ(EscGpMmioLastError(), "No such file or directory");
    EXPECT_EQ(EscGpWriteImageMmio(image.pixels, &image.header, dir.path().c_str(), bmp), 1u);
    EXPECT_STREQ(EscGpMmioLastError(), "Is a directory");
    // Files may not grow beyond 1000 bytes in the child: the write fails with EFBIG.
    const std::string path = dir / "big.bmp";
    // The statement runs in a child process, so the file size limit does not reach the other
    // tests. The child reports through its exit code, 0 when the call gave 1 and the error text
    // matches. std::_Exit ends it without running exit handlers or static destructors.
    EXPECT_EXIT(
        {
            const int rc = escgp::test::SaveWithFileLimit(
                [&] { return EscGpWriteImageMmio(image.pixels, &image.header, path.c_str(), bmp); }, 1000);
            std::_Exit(rc == 1 && std::strcmp(EscGpMmioLastError(), "File too large") == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // Checked in the parent after the child has ended: the part written before the limit must not
    // remain under the final name.
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
