// kvxtool without surprises: the command list, -q and -v, options that do not apply, reasons
// that name the system's words and agree with info, batch runs that resume, output folders
// and linked destinations, thumbnails in any format, fractals on every core, and the
// examples of every --help run as shown.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "escgp/formats.h"
#include "escgp/output.h"
#include "fixtures/kvx_builder.h"
#include "support/man_examples.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using escgp::fixtures::Bytes;
using escgp::fixtures::KvxBuilder;
using escgp::fixtures::LiteralStream;
using escgp::test::DescribeRun;
using escgp::test::ProcessResult;
using escgp::test::ReadFile;
using escgp::test::RunProcess;
using escgp::test::TempDir;
using escgp::test::TestImage;
using escgp::test::WriteFile;

// Every call here leaves dir empty and names its files by full paths from a TempDir. Tests that
// need relative names, a shell or wildcards call RunProcess with a folder instead.
ProcessResult Tool(const std::vector<std::string>& args, const std::string& dir = {}) {
    return escgp::test::RunProgram(KVXTOOL_PATH, args, dir);
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A w x h picture whose indices 16 to 239 are all one-byte literals, so its stream fits.
Bytes SampleKvx(uint16_t w, uint16_t h, const char* form = "KVX fmt ") {
    // All 256 entries differ, since the first component is the index itself. The third wraps at
    // 256: entry 40 gives 280, which is stored as 24.
    std::vector<std::array<uint8_t, 3>> colours;
    for (int i = 0; i < 256; ++i)
        colours.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 7)});
    // Indices go in row by row with no padding between rows, w * h bytes in all. At x = 74, y = 1
    // the sum is 227, which wraps to 3 and gives index 19.
    Bytes pixels;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) pixels.push_back(static_cast<uint8_t>(16 + (x * 3 + y * 5) % 224));
    return KvxBuilder{}.Form(form).PaletteEntries(colours).Bitmap(w, h, LiteralStream(pixels)).Build();
}

// A 24-bit picture of a few hundred colours, written with the library.
void WriteTrueColour(const std::string& path, FOURCC format, uint16_t w, uint16_t h) {
    TestImage image{w, h, 24};
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // Three bytes per pixel, addressed through row() so that the code does not depend on
            // how rows are laid out or padded. The casts keep the low eight bits: x = 52 gives
            // 260, stored as 4.
            uint8_t* p = image.row(y) + 3 * x;
            p[0] = static_cast<uint8_t>(x * 5);
            p[1] = static_cast<uint8_t>(y * 7);
            p[2] = static_cast<uint8_t>((x ^ y) * 3);
        }
    // A fatal assertion needs a function that returns void, and it leaves only this helper. The
    // calling test goes on after a failed write, so later failures there may stem from this one.
    ASSERT_EQ(EscGpWriteImageMmio(image.pixels, &image.header, path.c_str(), format), 0u) << path;
}

// The size is compared first because std::equal reads as many bytes as magic holds. A file shorter
// than its magic is therefore a plain mismatch, not a read past the end.
bool StartsWith(const Bytes& bytes, std::initializer_list<uint8_t> magic) {
    return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

// ---- the command list ----------------------------------------------------------------------

TEST(KvxtoolCommands, BareAndHelpListTheCommands) {
    // A command added to or renamed in the tool has to be changed here and in the list of
    // EveryExampleRunsAsShown for the help texts.
    const std::vector<std::string> commands{"info", "convert", "batch", "thumbnail", "crop", "to24",
                                            "recolor", "composite", "fractal", "text", "fontgen"};
    // With no command the list goes to the error stream with exit code 2. When asked for with
    // help, the same list goes to standard output with exit code 0.
    const ProcessResult bare = Tool({});
    EXPECT_EQ(bare.exitCode, 2) << "no command is still a wrong command line";
    const ProcessResult help = Tool({"help"});
    EXPECT_EQ(help.exitCode, 0) << DescribeRun(help);
    for (const std::string& c : commands) {
        // The line break, two spaces and trailing space pin the name to the start of a list line,
        // so a mention of "text" inside some description does not count.
        EXPECT_TRUE(Has(bare.errors, "\n  " + c + " ")) << c << " missing from\n" << bare.errors;
        EXPECT_TRUE(Has(help.output, "\n  " + c + " ")) << c << " missing from\n" << help.output;
    }
    const ProcessResult one = Tool({"help", "convert"});
    EXPECT_EQ(one.exitCode, 0);
    EXPECT_TRUE(Has(one.output, "Usage: kvxtool convert")) << one.output;
    const ProcessResult unknown = Tool({"help", "frobnicate"});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_TRUE(Has(unknown.errors, "frobnicate")) << unknown.errors;
}

// ---- -q, -v and options that do not apply --------------------------------------------------

TEST(KvxtoolCommands, QuietAndVerboseOnEveryCommand) {
    TempDir dir;
    WriteFile(dir / "a.kvx", SampleKvx(8, 6));
    // written is the file name the -v report must contain. For batch it is not among the
    // arguments: the tool derives a.gif from a.kvx and --to gif.
    struct TalkCase {
        std::vector<std::string> args;
        const char* written;
    };
    const TalkCase cases[] = {
        {{"convert", dir / "a.kvx", dir / "c.png"}, "c.png"},
        {{"thumbnail", dir / "a.kvx", dir / "t.png"}, "t.png"},
        {{"crop", dir / "a.kvx", dir / "k.bmp", "--rect", "1,1,3,3"}, "k.bmp"},
        {{"to24", dir / "a.kvx", dir / "f.bmp"}, "f.bmp"},
        {{"recolor", dir / "a.kvx", dir / "r.kvx", "17", "ff0000"}, "r.kvx"},
        {{"fractal", dir / "m.bmp", "--size", "16x8"}, "m.bmp"},
        {{"text", dir / "a.kvx", dir / "s.bmp", "Hi"}, "s.bmp"},
        {{"batch", "--to", "gif", "--out", dir / "b", dir / "a.kvx"}, "a.gif"},
    };
    for (const TalkCase& c : cases) {
        // -q goes at the very end and -v directly after the command name, so each command has to
        // accept these switches both behind and ahead of its other arguments.
        std::vector<std::string> quiet = c.args, verbose = c.args;
        quiet.push_back("-q");
        verbose.insert(verbose.begin() + 1, "-v");
        const ProcessResult q = Tool(quiet);
        EXPECT_EQ(q.exitCode, 0) << DescribeRun(q);
        EXPECT_EQ(q.output, "") << c.args[0];
        EXPECT_EQ(q.errors, "") << c.args[0];
        // The quiet batch run has already made b/a.gif, and batch skips results that exist, so the
        // verbose run would have nothing to report as written. For the other commands the folder
        // does not exist and remove_all does nothing.
        fs::remove_all(dir / "b");
        const ProcessResult v = Tool(verbose);
        EXPECT_EQ(v.exitCode, 0) << DescribeRun(v);
        EXPECT_TRUE(Has(v.errors, "kvxtool: wrote ") && Has(v.errors, c.written)) << c.args[0] << ": " << v.errors;
    }
    const ProcessResult read = Tool({"convert", "-v", dir / "a.kvx", dir / "c.png"});
    // The whole line is compared, with the size and depth of the 8 x 6 sample, so a change of
    // wording in the tool must be made here too.
    EXPECT_TRUE(Has(read.errors, "kvxtool: read " + dir / "a.kvx" + ": 8 x 6, 8 bits per pixel\n")) << read.errors;
}

TEST(KvxtoolCommands, OptionsThatDoNotApplyAreReported) {
    TempDir dir;
    WriteFile(dir / "a.kvx", SampleKvx(8, 6));
    struct OptionCase {
        std::vector<std::string> args;
        const char* warning;  // empty: the option applies, nothing is said
    };
    // The cases share one folder and run in order, so some find a destination that an earlier one
    // wrote, such as a.png. In the batch case --force rules out a skip over an existing a.bmp.
    const OptionCase cases[] = {
        {{"convert", dir / "a.kvx", dir / "a.png", "--quality", "80"}, "--quality applies to JPEG only"},
        {{"convert", dir / "a.kvx", dir / "a.jpg", "--quality", "80"}, ""},
        {{"convert", dir / "a.kvx", dir / "a.bmp", "--optimal"}, "--optimal applies to KVX and KVZ only"},
        {{"convert", dir / "a.kvx", dir / "b.kvz", "--optimal"}, ""},
        {{"convert", dir / "a.kvx", dir / "a.png", "--no-dither"}, "--no-dither applies to GIF, KVX and KVZ only"},
        {{"convert", dir / "a.kvx", dir / "a.gif", "--no-dither"}, ""},
        {{"batch", "--force", "--to", "bmp", "--quality", "70", dir / "a.kvx"}, "--quality applies to JPEG only"},
    };
    for (const OptionCase& c : cases) {
        const ProcessResult r = Tool(c.args);
        EXPECT_EQ(r.exitCode, 0) << DescribeRun(r);
        // Standard error is compared as a whole, so a second warning or any other message fails
        // the case. Exit code 0 is required either way: an option that does not apply is a
        // warning, not an error.
        if (*c.warning)
            EXPECT_EQ(r.errors, std::string{"kvxtool: warning: "} + c.warning + "; it is ignored here\n") << c.args[2];
        else
            EXPECT_EQ(r.errors, "") << c.args[2];
    }
}

// ---- reasons -------------------------------------------------------------------------------

TEST(KvxtoolReasons, WriteFailuresNameTheSystemsReason) {
    TempDir dir;
    // 64 x 64 is 4096 pixels, so at a byte or more per pixel the bitmap cannot fit in the 512
    // bytes allowed below.
    WriteFile(dir / "a.kvx", SampleKvx(64, 64));
    // Files may grow to 1 block of 512 bytes; beyond, writes fail with EFBIG (an ignored
    // signal stays ignored across exec).
    const ProcessResult r = RunProcess(
        {"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" convert a.kvx out.bmp", KVXTOOL_PATH}, dir.path());
    // A failed write gives 1, while 2 stands for a wrong command line. In the script "$0" is the
    // tool's path, the argument after the -c text, and the relative name out.bmp is what the
    // message must repeat.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.errors, "kvxtool: out.bmp: File too large\n");
    // The bytes written before the limit was hit must not stay behind as a truncated picture.
    EXPECT_FALSE(fs::exists(dir / "out.bmp"));
    // A destination that is a folder.
    fs::create_directory(dir / "taken.bmp");
    const ProcessResult folder = Tool({"convert", dir / "a.kvx", dir / "taken.bmp"});
    EXPECT_EQ(folder.errors, "kvxtool: " + dir / "taken.bmp" + ": Is a directory\n");
}

// batch says of a broken file exactly what info says of it.
TEST(KvxtoolReasons, BatchGivesTheCauseInfoGives) {
    TempDir dir;
    Bytes cut = SampleKvx(16, 16);
    // The 256 pixels of a 16 x 16 sample are one-byte literals, so 60 bytes are sure to end before
    // the picture does.
    cut.resize(60);
    const std::vector<std::pair<std::string, Bytes>> files = {
        {"cut.kvx", cut},
        {"nobitmap.kvx", KvxBuilder{}.Build()},
        {"text.kvx", Bytes{'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c'}},
    };
    for (const auto& [name, bytes] : files) {
        WriteFile(dir / name, bytes);
        const ProcessResult info = Tool({"info", dir / name});
        // batch runs with -q here, which also shows that quiet mode still reports failures.
        const ProcessResult batch = Tool({"batch", "-q", "--out", dir / "out", dir / name});
        EXPECT_EQ(batch.exitCode, 1) << DescribeRun(batch);
        const std::string lead = "kvxtool: " + dir / name + ": ";
        // rfind with position 0 is a "starts with" test. It has to be fatal, because substr below
        // throws when the text is shorter than lead.
        ASSERT_EQ(info.errors.rfind(lead, 0), 0u) << info.errors;
        std::string cause = info.errors.substr(lead.size());
        cause = cause.substr(0, cause.find('\n'));
        // info may put this phrase ahead of the cause, and batch does not. 25 is the length of the
        // phrase with its final space, so the two must change together.
        if (cause.rfind("does not decode cleanly: ", 0) == 0) cause.erase(0, 25);
        // Only this line is searched for, as batch may print others. The line break at its end
        // makes sure batch adds nothing to the cause.
        EXPECT_TRUE(Has(batch.errors, lead + cause + "\n")) << name << "\ninfo: " << info.errors << "batch: " << batch.errors;
    }
}

// ---- batch ---------------------------------------------------------------------------------

TEST(KvxtoolBatchRuns, AnInterruptedBatchResumesAndTheOutputFolderIsNoInput) {
    TempDir dir;
    fs::create_directories(dir.path() / "in/sub");
    WriteFile(dir / "in/a.kvx", SampleKvx(8, 8));
    WriteFile(dir / "in/sub/b.kvx", SampleKvx(5, 4));
    // The results go inside the tree that is read, as a folder of its own.
    const std::string out = dir / "in/converted";
    const ProcessResult first = Tool({"batch", "-r", "--to", "bmp", "--out", out, dir / "in"});
    EXPECT_EQ(first.exitCode, 0) << DescribeRun(first);
    EXPECT_TRUE(Has(first.output, "2 converted, 0 failed")) << first.output;
    // As if the first run had been cut short after one file.
    fs::remove(dir / "in/converted/sub/b.bmp");
    // The bytes alone would not prove a skip, since converting the same source again may well give
    // the same file. The count "1 skipped" below is what shows that a.bmp was left alone.
    const Bytes kept = ReadFile(dir / "in/converted/a.bmp");
    const ProcessResult again = Tool({"batch", "-r", "--to", "bmp", "--out", out, dir / "in"});
    EXPECT_EQ(again.exitCode, 0) << DescribeRun(again);
    EXPECT_TRUE(Has(again.output, "1 converted, 1 skipped")) << again.output;
    EXPECT_TRUE(fs::exists(dir / "in/converted/sub/b.bmp"));
    EXPECT_EQ(ReadFile(dir / "in/converted/a.bmp"), kept);
    // Results mirror the tree under the input folder, as in/sub/b.kvx becomes converted/sub/b.bmp.
    // Had converted been read as input, its files would have landed in converted/converted.
    EXPECT_FALSE(fs::exists(dir / "in/converted/converted")) << "the output folder was read as input";
    EXPECT_FALSE(Has(again.output, "converted/a.bmp ->")) << again.output;
    // --force converts everything again, and only the sources.
    const ProcessResult forced = Tool({"batch", "-r", "--force", "--to", "bmp", "--out", out, dir / "in"});
    EXPECT_EQ(forced.exitCode, 0) << DescribeRun(forced);
    // By now the output folder holds two bitmaps, so reading it as input would raise the count
    // from 2 to 4.
    EXPECT_TRUE(Has(forced.output, "2 converted, 0 failed")) << forced.output;
}

TEST(KvxtoolBatchRuns, ALinkedDestinationIsWrittenThrough) {
    TempDir dir;
    WriteFile(dir / "a.kvx", SampleKvx(8, 8));
    fs::create_directories(dir.path() / "out");
    fs::create_directories(dir.path() / "store");
    // Three bytes that are no PNG, so the signature check at the end can pass only if the tool
    // replaced the content of this file.
    WriteFile(dir / "store/a.png", Bytes{1, 2, 3});
    fs::create_symlink(dir / "store/a.png", dir / "out/a.png");
    // Without --to the result is a PNG, hence a.png. The link makes that name exist already, so
    // --force is needed to keep batch from skipping it.
    const ProcessResult r = Tool({"batch", "--force", "--out", dir / "out", dir / "a.kvx"});
    EXPECT_EQ(r.exitCode, 0) << DescribeRun(r);
    // is_symlink looks at the link itself and does not follow it. Writing a temporary file and
    // renaming it over out/a.png would turn the link into an ordinary file and fail here.
    EXPECT_TRUE(fs::is_symlink(dir / "out/a.png"));
    EXPECT_TRUE(StartsWith(ReadFile(dir / "store/a.png"), {0x89, 'P', 'N', 'G'}));
}

// ---- thumbnail and fractal -----------------------------------------------------------------

TEST(KvxtoolCommands, ThumbnailsTakeTheFormatOfTheirName) {
    TempDir dir;
    WriteFile(dir / "a.kvx", SampleKvx(40, 30));
    struct ThumbCase {
        const char* name;
        std::initializer_list<uint8_t> magic;
    };
    // The last name has no extension and must come out as PNG.
    for (const ThumbCase& c : {ThumbCase{"t.jpg", {0xFF, 0xD8}}, ThumbCase{"t.bmp", {'B', 'M'}},
                               ThumbCase{"t.gif", {'G', 'I', 'F'}}, ThumbCase{"t.png", {0x89, 'P', 'N', 'G'}},
                               ThumbCase{"cache-entry", {0x89, 'P', 'N', 'G'}}}) {
        const ProcessResult r = Tool({"thumbnail", dir / "a.kvx", dir / c.name, "--size", "16"});
        EXPECT_EQ(r.exitCode, 0) << DescribeRun(r);
        EXPECT_TRUE(StartsWith(ReadFile(dir / c.name), c.magic)) << c.name;
    }
}

TEST(KvxtoolCommands, FractalsOnEveryCoreAreTheSameBytes) {
    TempDir dir;
    for (const char* mode : {"--mandelbrot", "--c=-0.8,0.156"}) {
        // These runs are fatal on failure because both modes write the same three names. If a run
        // of the second mode failed, the comparison below would read the picture left by the
        // first.
        ASSERT_EQ(Tool({"fractal", dir / "one.bmp", mode, "--size", "301x207", "--iterations", "90", "-j", "1"}).exitCode, 0);
        ASSERT_EQ(Tool({"fractal", dir / "three.bmp", mode, "--size", "301x207", "--iterations", "90", "-j", "3"}).exitCode, 0);
        // Without -j the tool picks the number of workers itself, so this run may differ from
        // machine to machine while its bytes may not.
        ASSERT_EQ(Tool({"fractal", dir / "all.bmp", mode, "--size", "301x207", "--iterations", "90"}).exitCode, 0);
        const Bytes one = ReadFile(dir / "one.bmp");
        EXPECT_EQ(ReadFile(dir / "three.bmp"), one) << mode;
        EXPECT_EQ(ReadFile(dir / "all.bmp"), one) << mode;
    }
}

// ---- the examples of every --help ----------------------------------------------------------

// The example lines of a help text: "  kvxtool ..." after "Example(s):", with lines ending
// in a backslash joined to the next.
std::vector<std::string> ExampleLines(const std::string& help) {
    std::vector<std::string> lines;
    // This matches "Example:" and "Examples:" alike, but only at the start of a line. Without such
    // a heading the list stays empty, which the caller reports as a failure.
    size_t at = help.find("\nExample");
    if (at == std::string::npos) return lines;
    // From here on, at stands on the line break just before the next line to read, first the one
    // that ends the heading.
    at = help.find('\n', at + 1);
    std::string pending;
    while (at != std::string::npos && at + 1 < help.size()) {
        // A last line without a line break makes find return npos, which min turns into the end of
        // the text. at then becomes npos and the loop ends after this line.
        const size_t end = std::min(help.find('\n', at + 1), help.size());
        std::string line = help.substr(at + 1, end - at - 1);
        at = end < help.size() ? end : std::string::npos;
        // The first line that is not an example, a blank one included, ends the list. The test is
        // skipped while a joined line is pending, because continuation lines do not start with
        // kvxtool.
        if (pending.empty() && line.rfind("  kvxtool ", 0) != 0) break;
        pending += line;
        if (!pending.empty() && pending.back() == '\\') {
            // Only the backslash goes. "  kvxtool a \" followed by "    b" becomes "  kvxtool a
            // b", and the shell treats the extra spaces as one gap.
            pending.pop_back();
            continue;
        }
        lines.push_back(pending);
        pending.clear();
    }
    return lines;
}

TEST(KvxtoolHelpExamples, EveryExampleRunsAsShown) {
    // All examples share this folder and run in the order of helps, so files made by one are still
    // there for the next. The manual page test below uses a new folder for each example.
    TempDir dir;
    // The files the examples name.
    WriteFile(dir / "photo.kvx", SampleKvx(200, 150));
    WriteFile(dir / "a.kvx", SampleKvx(8, 8));
    WriteFile(dir / "b.kvz", SampleKvx(9, 5, "KVZ fmt "));
    fs::create_directories(dir.path() / "archive/old");
    WriteFile(dir / "archive/one.kvx", SampleKvx(12, 9));
    WriteFile(dir / "archive/old/two.kvz", SampleKvx(7, 7, "KVZ fmt "));
    WriteTrueColour(dir / "scan.jpg", ESCGP_FOURCC('J', 'P', 'E', 'G'), 64, 48);
    {
        // A JPEG cut in half, for the example that rescues one.
        std::ifstream whole{dir / "scan.jpg", std::ios::binary};
        const std::string bytes{std::istreambuf_iterator<char>{whole}, {}};
        // The temporary stream closes at the end of this statement, so the half file is complete
        // on disk before any example reads it.
        std::ofstream{dir / "cut-off.jpg", std::ios::binary} << bytes.substr(0, bytes.size() / 2);
    }
    WriteTrueColour(dir / "logo.bmp", ESCGP_FOURCC('O', 'S', '1', '3'), 20, 10);
    WriteTrueColour(dir / "font.bmp", ESCGP_FOURCC('O', 'S', '1', '3'), 760, 14);

    // The examples call plain kvxtool, so the folder of the tested binary is put at the front of
    // PATH. It reaches the shell as $0, not pasted into the script, so spaces in it do no harm.
    const std::string tool = fs::path{KVXTOOL_PATH}.parent_path().string();
    std::vector<std::string> helps{"--help"};
    for (const char* c : {"info", "convert", "batch", "thumbnail", "crop", "to24", "recolor", "composite",
                          "fractal", "text", "fontgen"})
        helps.push_back(c);
    size_t examples = 0;
    for (const std::string& h : helps) {
        const ProcessResult help = h == "--help" ? Tool({h}) : Tool({h, "--help"});
        ASSERT_EQ(help.exitCode, 0) << h;
        const std::vector<std::string> lines = ExampleLines(help.output);
        EXPECT_FALSE(lines.empty()) << h << " shows no example";
        for (const std::string& line : lines) {
            // Through the shell, as a user types it (redirections and wildcards included).
            const ProcessResult r = RunProcess({"/bin/sh", "-c", "PATH=\"$0:$PATH\"; " + line, tool}, dir.path());
            EXPECT_EQ(r.exitCode, 0) << line << "\n" << r.output << r.errors;
            ++examples;
        }
    }
    // helps has 12 entries, the general help and 11 commands, so at least 12 examples must have
    // run.
    EXPECT_GE(examples, helps.size());
}

// ---- the examples of the manual page -------------------------------------------------------

// Each example runs as printed, through the shell (pipes, redirections and wildcards
// included; a pipeline fails when any of its programs does), in a folder holding the files
// and folders it names, and prints something or makes a file.
TEST(KvxtoolManPage, EveryExampleRunsAsShown) {
    const std::vector<std::string> lines = escgp::test::ManPageExamples("kvxtool");
    // Without a lower limit, an empty list from the manual page would skip the loop and let the
    // test pass with nothing run.
    EXPECT_GE(lines.size(), 5u);
    const std::string tool = fs::path{KVXTOOL_PATH}.parent_path().string();
    for (const std::string& line : lines) {
        TempDir dir;
        WriteFile(dir / "photo.kvx", SampleKvx(200, 150));
        WriteFile(dir / "photo.kvz", SampleKvx(90, 60, "KVZ fmt "));
        WriteTrueColour(dir / "photo.png", ESCGP_FORMAT_PNG, 80, 60);
        WriteTrueColour(dir / "scan.jpg", ESCGP_FORMAT_JPEG, 64, 48);
        WriteTrueColour(dir / "scan.png", ESCGP_FORMAT_PNG, 64, 48);
        for (const char* folder : {"archive/old", "incoming"}) fs::create_directories(dir.path() / folder);
        WriteFile(dir / "archive/one.kvx", SampleKvx(12, 9));
        WriteFile(dir / "archive/old/two.kvz", SampleKvx(7, 7, "KVZ fmt "));
        WriteFile(dir / "incoming/three.kvx", SampleKvx(20, 10));
        WriteTrueColour(dir / "incoming/four.jpg", ESCGP_FORMAT_JPEG, 30, 20);
        // Maps each regular file's path to its content. A new, changed or deleted file makes two
        // such maps differ; an empty new folder or a file rewritten with the same bytes does not.
        const auto files = [&dir] {
            std::map<std::string, Bytes> all;
            for (const auto& entry : fs::recursive_directory_iterator{dir.path()})
                if (entry.is_regular_file()) all[entry.path().string()] = ReadFile(entry.path().string());
            return all;
        };
        // Taken after all the sample files are in place and before the example runs, so any
        // difference comes from the example alone.
        const auto before = files();
        const ProcessResult r =
            RunProcess({"/bin/bash", "-o", "pipefail", "-c", "PATH=\"$0:$PATH\"; " + line, tool}, dir.path());
        EXPECT_EQ(r.exitCode, 0) << line << "\n" << r.output << r.errors;
        // Exit code 0 is not enough: an example that does nothing visible fails too. The folder is
        // read again only when nothing was printed.
        EXPECT_TRUE(!r.output.empty() || files() != before) << line << " printed nothing and made or changed no file";
    }
}

}  // namespace
