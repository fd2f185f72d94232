// The converter as a user meets it: the program run on files, its lines and exit codes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/image_dump.h"
#include "support/man_examples.h"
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

// Compared byte for byte, so it is spelled exactly as the program prints it, "cordec" included. It
// comes before the usage text and before the name lines, while --help and --version alone print
// without it.
const std::string kBanner =
    "KVX(Morvane) to Bitmap(MM-Image) Converter  Version 1.00\n"
    "for Multimedia Morvane - MM Graphic cordec extender(GRAVELL) system\n"
    "\n";

// The second name is the destination the program worked out, which can differ from the argument:
// "OUT" turns into "OUT/SAMPLE.BMP" when OUT is a folder.
std::string Names(const std::string& from, const std::string& to) {
    return "From: " + from + "\nTo:   " + to + "\n";
}

// The program runs with dir as its current folder, so relative names in args, and the destination
// names it makes up itself, land in the test's own folder.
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
// The form is eight characters long, its trailing space included; "KVZ fmt " puts the same picture
// into the other kind of file. The third value of a colour wraps in its byte: entry 100 gets 700 -
// 512 = 188.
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
    // The name lines come before the error, so the destination is worked out from the source's
    // name alone, even when there is no such source.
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
        // Takes away the result of the round before, or the check for the file would pass on an
        // old one. In the first round there is nothing to remove, which this call does not treat
        // as an error.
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
    // No folder has this name, so "NEW" without its separator is taken as a file name. It has no
    // extension, and therefore names no format: exit code 5 and not 6.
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
    // An empty destination is not the same as none. The program does not fall back to SAMPLE.BMP;
    // the "To:" line stays empty, and the missing extension gives exit code 5.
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
    // Only the part after the last dot is replaced, so "A.B" stays. A name without a dot, as
    // below, gets .BMP added to it.
    EXPECT_EQ(dots.output, kBanner + Names("A.B.KVX", "A.B.BMP") + "\nComplite.\n");
    const ProcessResult none = Convert({"PIC"}, dir.path());
    EXPECT_EQ(none.output, kBanner + Names("PIC", "PIC.BMP") + "\nComplite.\n");
}

TEST(Converter, FailedWriteExits6AndLeavesExistingFileAlone) {
    TempDir dir;
    // A picture of no pixels decodes, but a BMP file cannot hold it.
    WriteFile(dir / "EMPTY.KVX", KvxBuilder{}.Bitmap(0, 3, {15}).Build());
    // These three bytes must survive the failed run. A program that emptied the destination before
    // it knew whether the picture can be stored would lose them.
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
    // The three are EMPTY.KVX, keep.bmp and SAMPLE.KVX.
    EXPECT_EQ(entries, 3u);
}

// The BMP written for KVX and KVZ sources of several widths opens in an independent reader
// with exactly the decoded pixels and palette.
TEST(Converter, BmpOutputMatchesInAnIndependentReader) {
    TempDir dir;
    // Files of both forms are stored as in.kvz, so a KVX picture has to be read correctly under a
    // name that says KVZ.
    for (const char* form : {"KVX fmt ", "KVZ fmt "}) {
        // BMP rows are padded to a multiple of 4 bytes, and these widths cover each amount: 3
        // bytes for widths 1, 5 and 13, 2 for width 2, 1 for widths 3 and 7, none for 4 and 8. A
        // wrong row length would shift the rows after the first.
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
            // Has to stop the test, because out.bmp is used in every round: after a failed run the
            // checks below would read the picture of the round before.
            ASSERT_EQ(r.exitCode, 0) << r.output;
            std::string errors;
            const auto seen = escgp::test::DumpWithPillow(dir / "out.bmp", &errors);
            ASSERT_EQ(seen.mode, "P") << errors;
            EXPECT_EQ(seen.width, width);
            EXPECT_EQ(seen.height, height);
            EXPECT_EQ(seen.pixels, pixels) << form << " width " << width;
            // The reader gives the palette as one flat row of bytes, three to a colour, so colour
            // 2 is at 6, 7 and 8. ASSERT stops at the first wrong entry.
            for (int i = 0; i < 256; ++i) {
                ASSERT_EQ(seen.palette[3 * i], colours[i][0]) << i;
                ASSERT_EQ(seen.palette[3 * i + 1], colours[i][1]) << i;
                ASSERT_EQ(seen.palette[3 * i + 2], colours[i][2]) << i;
            }
        }
    }
}

// ---- reasons on standard error -----------------------------------------------------------

struct ReasonCase {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* line;    // the last line on standard output, exactly as before
    std::string reason;  // standard error, exactly
};

TEST(ConverterReasons, EveryErrorLineIsFollowedByItsReasonOnStandardError) {
    TempDir dir;
    WriteFile(dir / "SAMPLE.KVX", SampleKvx());
    WriteFile(dir / "junk.kvx", {'n', 'o', 't', ' ', 'a', ' ', 'k', 'v', 'x'});
    // A container without a picture in it.
    WriteFile(dir / "empty.kvx", KvxBuilder{}.Build());
    // Wider than JPEG allows; its one row is a single literal run of one-byte codes.
    WriteFile(dir / "WIDE.KVX", KvxBuilder{}.Bitmap(65535, 1, LiteralStream(Bytes(65535, 20))).Build());
    std::filesystem::create_directory(dir / "folder.kvx");
    // The exit codes follow the stages of a run: 3 for loading, 4 for decoding, 5 for choosing the
    // format, 6 for saving. WIDE.KVX has the greatest width a uint16_t holds, 35 pixels above the
    // JPEG limit that the message names.
    const ReasonCase cases[] = {
        {"missing source", {"NOPE.KVX"}, 3, "Error: Cannot load source file.",
         "kvxconv: NOPE.KVX: No such file or directory\n"},
        {"folder as source", {"folder.kvx", "x.bmp"}, 3, "Error: Cannot load source file.",
         "kvxconv: folder.kvx: Is a directory\n"},
        {"not a container", {"junk.kvx", "x.bmp"}, 4, "Error: Cannot convert (Broken file ?).",
         "kvxconv: junk.kvx: not a KVX or KVZ file (no RIFF container with a KVX or KVZ form)\n"},
        {"unknown extension", {"SAMPLE.KVX", "OUT.TIF"}, 5,
         "Error: Could not convert. (Put out Image is not support image ?)",
         "kvxconv: OUT.TIF: the extension .TIF names no format kvxconv writes "
         "(.BMP .JPG .JPEG .GIF .RGB .CGD .CGX .BLK .KVX .KVZ)\n"},
        {"no extension", {"SAMPLE.KVX", "OUT"}, 5,
         "Error: Could not convert. (Put out Image is not support image ?)",
         "kvxconv: OUT: the name has no extension (.BMP .JPG .JPEG .GIF .RGB .CGD .CGX .BLK .KVX .KVZ)\n"},
        {"missing folder", {"SAMPLE.KVX", "no/such/x.bmp"}, 6, "Error: File cannot save.",
         "kvxconv: no/such/x.bmp: No such file or directory\n"},
        {"too wide for JPEG", {"WIDE.KVX", "W.JPG"}, 6, "Error: File cannot save.",
         "kvxconv: W.JPG: width 65535 is above the 65500 pixels that JPEG can hold\n"},
    };
    for (const ReasonCase& c : cases) {
        const ProcessResult r = Convert(c.args, dir.path());
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name;
        const std::string tail = std::string{c.line} + "\n";
        // Must come before the subtraction below: with output shorter than tail the unsigned
        // difference would wrap, and substr would throw for a start beyond the end of the text.
        ASSERT_GE(r.output.size(), tail.size()) << c.name;
        EXPECT_EQ(r.output.substr(r.output.size() - tail.size()), tail) << c.name << ": have\n" << r.output;
        EXPECT_EQ(r.errors, c.reason) << c.name;
    }
    // A broken container names the decoder's first problem.
    const ProcessResult broken = Convert({"empty.kvx", "x.bmp"}, dir.path());
    EXPECT_EQ(broken.exitCode, 4);
    EXPECT_EQ(broken.errors.rfind("kvxconv: empty.kvx: ", 0), 0u) << broken.errors;
    EXPECT_NE(broken.errors.find("bmp"), std::string::npos) << broken.errors;
    // One line break means one reason: further problems of the same file must not follow the
    // first.
    EXPECT_EQ(std::count(broken.errors.begin(), broken.errors.end(), '\n'), 1) << broken.errors;
    // A success says nothing more.
    const ProcessResult good = Convert({"SAMPLE.KVX", "good.bmp"}, dir.path());
    EXPECT_EQ(good.exitCode, 0);
    EXPECT_EQ(good.errors, "");
}

// A file system that refuses the bytes: the system's own words, and nothing left behind.
TEST(ConverterReasons, AFailedWriteGivesTheSystemsReason) {
    TempDir dir;
    // The picture has only 15 pixels, but an 8-bit BMP also carries its colour table, 256 entries
    // of 4 bytes. Those 1024 bytes alone go past the 512 allowed below, so the write fails part of
    // the way.
    WriteFile(dir / "SAMPLE.KVX", SampleKvx());
    // Files may grow to 1 block of 512 bytes; a write beyond fails with EFBIG instead of a signal
    // (an ignored signal stays ignored across exec).
    const ProcessResult r = RunProcess(
        {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" SAMPLE.KVX OUT.BMP", KVXCONV_PATH}, dir.path());
    EXPECT_EQ(r.exitCode, 6) << r.output << r.errors;
    EXPECT_EQ(r.output, kBanner + Names("SAMPLE.KVX", "OUT.BMP") + "Error: File cannot save.\n");
    EXPECT_EQ(r.errors, "kvxconv: OUT.BMP: File too large\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "OUT.BMP"));
}

TEST(ConverterHelp, HelpAndVersionAloneWhenNoFileHasThatName) {
    TempDir dir;
    const ProcessResult help = Convert({"--help"}, dir.path());
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.output.rfind("Usage: kvxconv SOURCE [DEST]\n", 0), 0u) << help.output;
    EXPECT_NE(help.output.find("  kvxconv SAMPLE.KVX PUTOUT.JPG\n"), std::string::npos) << help.output;
    const ProcessResult version = Convert({"--version"}, dir.path());
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.output.rfind("kvxconv ", 0), 0u) << version.output;
    EXPECT_EQ(std::count(version.output.begin(), version.output.end(), '\n'), 1) << version.output;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    // With a second argument, or when a file has that name, they are names like any other.
    EXPECT_EQ(Convert({"--help", "x.bmp"}, dir.path()).exitCode, 3);
    // Now a file has that name, and the same single argument converts it instead of printing the
    // help. The name has no dot, so .BMP is added as for any other source.
    WriteFile(dir / "--help", SampleKvx());
    const ProcessResult converted = Convert({"--help"}, dir.path());
    EXPECT_EQ(converted.exitCode, 0) << converted.output;
    EXPECT_EQ(converted.output, kBanner + Names("--help", "--help.BMP") + "\nComplite.\n");
    EXPECT_TRUE(std::filesystem::exists(dir / "--help.BMP"));
}

// The examples the help shows run as shown (the bundled SAMPLE.KVX stands in for the user's).
TEST(ConverterHelp, TheHelpsExamplesRun) {
    TempDir dir;
    WriteFile(dir / "SAMPLE.KVX", SampleKvx());
    const std::string help = Convert({"--help"}, dir.path()).output;
    size_t examples = 0;
    // The pattern starts with the line break, so only lines that begin with two spaces and the
    // program's name count as examples. It is 11 characters long, which is why the arguments start
    // at at + 11. The search for the line's end starts at at + 1 to pass over that first break.
    for (size_t at = help.find("\n  kvxconv "); at != std::string::npos; at = help.find("\n  kvxconv ", at + 1)) {
        const size_t end = help.find('\n', at + 1);
        std::vector<std::string> args;
        std::string line = help.substr(at + 11, end - at - 11);
        // Splits at single spaces. For "SAMPLE.KVX PUTOUT.JPG", 21 characters, the first space is
        // at 10 and p moves to 11; then none is found, min gives 21, the second word is taken and
        // p = 22 ends the loop. Two spaces in a row would give an empty argument.
        for (size_t p = 0; p <= line.size();) {
            const size_t space = std::min(line.find(' ', p), line.size());
            args.push_back(line.substr(p, space - p));
            p = space + 1;
        }
        const ProcessResult r = Convert(args, dir.path());
        EXPECT_EQ(r.exitCode, 0) << line << "\n" << r.output << r.errors;
        ++examples;
    }
    // Without a lower bound the test would pass with nothing run if the help's layout changed and
    // the pattern above no longer matched.
    EXPECT_GE(examples, 2u) << help;
}

// The examples of the manual page run as shown, through the shell, each in a folder that
// holds the files it names (and the folder it writes into).
TEST(ConverterManPage, EveryExampleRunsAsShown) {
    const std::vector<std::string> lines = escgp::test::ManPageExamples("kvxconv");
    EXPECT_GE(lines.size(), 3u);
    const std::string folder = std::filesystem::path{KVXCONV_PATH}.parent_path().string();
    for (const std::string& line : lines) {
        TempDir dir;
        WriteFile(dir / "SAMPLE.KVX", SampleKvx());
        WriteFile(dir / "photo.kvz", SampleKvx("KVZ fmt "));
        std::filesystem::create_directories(dir.path() / "pictures");
        // Counts entries at every depth, so a picture written into the pictures folder is seen as
        // well. Before the run there are three: SAMPLE.KVX, photo.kvz and pictures. The empty
        // braces stand for the end iterator.
        const auto before = std::distance(std::filesystem::recursive_directory_iterator{dir.path()}, {});
        // The argument after the script becomes $0, so folder gets into PATH without being pasted
        // into the script text. It stands first there, so that a plain "kvxconv" in an example
        // means the program under test and not an installed one.
        const ProcessResult r = RunProcess({"/bin/sh", "-c", "PATH=\"$0:$PATH\"; " + line, folder}, dir.path());
        EXPECT_EQ(r.exitCode, 0) << line << "\n" << r.output << r.errors;
        EXPECT_NE(r.output.find("\nComplite.\n"), std::string::npos) << line << "\n" << r.output;
        const auto after = std::distance(std::filesystem::recursive_directory_iterator{dir.path()}, {});
        // Exactly one new entry is asked for, so an example that writes over one of the prepared
        // files or leaves a second file behind also fails.
        EXPECT_EQ(after, before + 1) << line << " wrote no file";
    }
}

}  // namespace
