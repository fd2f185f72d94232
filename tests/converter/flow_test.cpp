// The converter as a user meets it: the program run on files, its lines and exit codes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/image_dump.h"
#include "fixtures/kvx_builder.h"
#include "support/test_files.h"

namespace {

using escgp::fixtures::Bytes;
using escgp::fixtures::KvxBuilder;
using escgp::fixtures::LiteralStream;
using escgp::test::ProcessResult;
using escgp::test::ReadFile;
using escgp::test::RunProcess;
using escgp::test::TempDir;
using escgp::test::WriteFile;

const std::string kBanner =
    "KVX(Morvane) to Bitmap(MM-Image) Converter  Version 1.00\n"
    "for Multimedia Morvane - MM Graphic cordec extender(GRAVELL) system\n"
    "\n";

std::string Names(const std::string& from, const std::string& to) {
    return "From: " + from + "\nTo:   " + to + "\n";
}

ProcessResult Convert(const std::vector<std::string>& args, const std::string& dir) {
    std::vector<std::string> argv{KVXCONV_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, dir);
}

// A 5 x 3 picture with a palette, pixel (x, y) = 20 + 5y + x, top row first.
Bytes SamplePixels() {
    Bytes pixels;
    for (int i = 0; i < 15; ++i) pixels.push_back(static_cast<uint8_t>(20 + i));
    return pixels;
}
Bytes SampleKvx(const char* form = "KVX fmt ") {
    std::vector<std::array<uint8_t, 3>> colours;
    for (int i = 0; i < 256; ++i)
        colours.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 7)});
    return KvxBuilder{}.Form(form).PaletteEntries(colours).Bitmap(5, 3, LiteralStream(SamplePixels())).Build();
}

TEST(Converter, NoArgumentsPrintsUsageAndExits1) {
    TempDir dir;
    const ProcessResult r = Convert({}, dir.path());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output, kBanner +
                            "Web:    this build has no published home page yet.\n"
                            "E-Mail: this build has no published contact address yet.\n"
                            "\n"
                            "Limited Morvane Version 1.50\n"
                            "Limited Multimedia Morvane Version 1.25\n"
                            "\n"
                            "Usage: <SourceFile> [<PutoutFile or directory>]\n"
                            "for Example. KVXCONV.EXE SAMPLE.KVX PUTOUT.JPG\n");
    EXPECT_EQ(r.errors, "");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(Converter, MissingSourceExits3) {
    TempDir dir;
    const ProcessResult r = Convert({"NOPE.KVX"}, dir.path());
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.output, kBanner + Names("NOPE.KVX", "NOPE.BMP") + "Error: Cannot load source file.\n");
}

TEST(Converter, BrokenSourceExits4AfterTheNameLines) {
    TempDir dir;
    WriteFile(dir / "junk.kvx", {'n', 'o', 't', ' ', 'a', ' ', 'k', 'v', 'x'});
    const ProcessResult r = Convert({"junk.kvx", "out.bmp"}, dir.path());
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.output, kBanner + Names("junk.kvx", "out.bmp") + "Error: Cannot convert (Broken file ?).\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "out.bmp"));
}

TEST(Converter, OnlySourceWritesNameDotBmpInCurrentFolder) {
    TempDir dir;
    std::filesystem::create_directory(dir / "pics");
    WriteFile(dir / "pics/SAMPLE.KVX", SampleKvx());
    const ProcessResult r = Convert({"pics/SAMPLE.KVX"}, dir.path());
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, kBanner + Names("pics/SAMPLE.KVX", "SAMPLE.BMP") + "\nComplite.\n");
    EXPECT_TRUE(std::filesystem::exists(dir / "SAMPLE.BMP"));
}

TEST(Converter, DestinationFolderWithOrWithoutSeparator) {
    TempDir dir;
    std::filesystem::create_directory(dir / "OUT");
    WriteFile(dir / "SAMPLE.KVX", SampleKvx());
    for (const std::string arg : {"OUT", "OUT/", "OUT\\"}) {
        std::filesystem::remove(dir / "OUT/SAMPLE.BMP");
        const ProcessResult r = Convert({"SAMPLE.KVX", arg}, dir.path());
        // A backslash is a separator on the command line too, so "OUT\" names the folder.
        EXPECT_EQ(r.exitCode, 0) << arg << "\n" << r.output;
        EXPECT_EQ(r.output, kBanner + Names("SAMPLE.KVX", "OUT/SAMPLE.BMP") + "\nComplite.\n") << arg;
        EXPECT_TRUE(std::filesystem::exists(dir / "OUT/SAMPLE.BMP")) << arg;
    }
}

TEST(Converter, MissingFolderLosesItsSeparatorAndHasNoFormat) {
    TempDir dir;
    WriteFile(dir / "SAMPLE.KVX", SampleKvx());
    const ProcessResult r = Convert({"SAMPLE.KVX", "NEW/"}, dir.path());
    EXPECT_EQ(r.exitCode, 5);
    EXPECT_EQ(r.output, kBanner + Names("SAMPLE.KVX", "NEW") +
                            "Error: Could not convert. (Put out Image is not support image ?)\n");
}

TEST(Converter, ExtensionDecidesAfterDecoding) {
    TempDir dir;
    WriteFile(dir / "SAMPLE.KVX", SampleKvx());
    WriteFile(dir / "BROKEN.KVX", {1, 2, 3});
    EXPECT_EQ(Convert({"SAMPLE.KVX", "OUT.TIF"}, dir.path()).exitCode, 5);
    EXPECT_EQ(Convert({"BROKEN.KVX", "OUT.TIF"}, dir.path()).exitCode, 4);  // decoding comes first
    const ProcessResult empty = Convert({"SAMPLE.KVX", ""}, dir.path());
    EXPECT_EQ(empty.exitCode, 5);
    EXPECT_EQ(empty.output, kBanner + Names("SAMPLE.KVX", "") +
                                "Error: Could not convert. (Put out Image is not support image ?)\n");
    EXPECT_EQ(Convert({"SAMPLE.KVX", "lower.bmp", "ignored"}, dir.path()).exitCode, 0);
}

TEST(Converter, SourceNamesWithSeveralDotsOrNone) {
    TempDir dir;
    WriteFile(dir / "A.B.KVX", SampleKvx());
    WriteFile(dir / "PIC", SampleKvx());
    const ProcessResult dots = Convert({"A.B.KVX"}, dir.path());
    EXPECT_EQ(dots.output, kBanner + Names("A.B.KVX", "A.B.BMP") + "\nComplite.\n");
    const ProcessResult none = Convert({"PIC"}, dir.path());
    EXPECT_EQ(none.output, kBanner + Names("PIC", "PIC.BMP") + "\nComplite.\n");
}

TEST(Converter, FailedWriteExits6AndLeavesExistingFileAlone) {
    TempDir dir;
    // A picture of no pixels decodes, but a BMP file cannot hold it.
    WriteFile(dir / "EMPTY.KVX", KvxBuilder{}.Bitmap(0, 3, {15}).Build());
    WriteFile(dir / "keep.bmp", {'o', 'l', 'd'});
    const ProcessResult r = Convert({"EMPTY.KVX", "keep.bmp"}, dir.path());
    EXPECT_EQ(r.exitCode, 6);
    EXPECT_EQ(r.output, kBanner + Names("EMPTY.KVX", "keep.bmp") + "Error: File cannot save.\n");
    EXPECT_EQ(ReadFile(dir / "keep.bmp"), (Bytes{'o', 'l', 'd'}));
    // A destination folder that does not exist cannot take the file.
    WriteFile(dir / "SAMPLE.KVX", SampleKvx());
    EXPECT_EQ(Convert({"SAMPLE.KVX", "no/such/folder/x.bmp"}, dir.path()).exitCode, 6);
    // Nothing but the files put there: no temporary file is left behind.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator{dir.path()}) ++entries;
    EXPECT_EQ(entries, 3u);
}

// The BMP written for KVX and KVZ sources of several widths opens in an independent reader
// with exactly the decoded pixels and palette.
TEST(Converter, BmpOutputMatchesInAnIndependentReader) {
    TempDir dir;
    for (const char* form : {"KVX fmt ", "KVZ fmt "}) {
        for (const uint16_t width : {uint16_t{1}, uint16_t{2}, uint16_t{3}, uint16_t{4}, uint16_t{5}, uint16_t{7}, uint16_t{8}, uint16_t{13}}) {
            const uint16_t height = 3;
            Bytes pixels;
            // Values with one-byte codes, so the stream stays inside its read bound.
            for (int i = 0; i < width * height; ++i) pixels.push_back(static_cast<uint8_t>(16 + (i * 37 + 5) % 224));
            std::vector<std::array<uint8_t, 3>> colours;
            for (int i = 0; i < 256; ++i)
                colours.push_back({static_cast<uint8_t>(i * 3), static_cast<uint8_t>(i ^ 0x55), static_cast<uint8_t>(255 - i)});
            WriteFile(dir / "in.kvz",
                      KvxBuilder{}.Form(form).PaletteEntries(colours).Bitmap(width, height, LiteralStream(pixels)).Build());
            const ProcessResult r = Convert({"in.kvz", "out.bmp"}, dir.path());
            ASSERT_EQ(r.exitCode, 0) << r.output;
            std::string errors;
            const auto seen = escgp::test::DumpWithPillow(dir / "out.bmp", &errors);
            ASSERT_EQ(seen.mode, "P") << errors;
            EXPECT_EQ(seen.width, width);
            EXPECT_EQ(seen.height, height);
            EXPECT_EQ(seen.pixels, pixels) << form << " width " << width;
            for (int i = 0; i < 256; ++i) {
                ASSERT_EQ(seen.palette[3 * i], colours[i][0]) << i;
                ASSERT_EQ(seen.palette[3 * i + 1], colours[i][1]) << i;
                ASSERT_EQ(seen.palette[3 * i + 2], colours[i][2]) << i;
            }
        }
    }
}

}  // namespace
