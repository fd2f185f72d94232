// The installed package as its users meet it: `cmake --install` into a fresh prefix, a C
// program built against it with find_package(escgp) and with pkg-config and run, the
// thumbnailer entry run as a file manager would, the MIME types recognised by content,
// and the man pages formatted without warnings.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/kvx_builder.h"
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
using escgp::test::WriteFile;

std::vector<std::string> Words(const std::string& text) {
    std::istringstream in{text};
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// Flags the sanitizer build's library needs in every program linked with it.
const std::vector<std::string> kSanitizerFlags =
#if ESCGP_SANITIZED_BUILD
    {"-fsanitize=address,undefined"};
#else
    {};
#endif

// Each test program installs once, into a prefix of its own (CTest runs every test in a
// process of its own, side by side under -j; the install keeps what it makes apart for each
// prefix). The install runs in the first test's SetUp, not in SetUpTestSuite: there a failure
// only marks the tests skipped, and CTest would report a broken install as "Skipped".
class Installed : public ::testing::Test {
protected:
    void SetUp() override {
        if (!dir_) {
            dir_ = new TempDir;
            // Everything but the gdk-pixbuf loader, which goes to gdk-pixbuf's own folder
            // outside any prefix (its staged install is tested with it, in tests/gtk).
            install_ = new ProcessResult(RunProcess(
                {"cmake", "--install", ESCGP_BINARY_DIR, "--prefix", Prefix(), "--component", "Unspecified"}));
        }
        ASSERT_EQ(install_->exitCode, 0) << "the install failed: " << DescribeRun(*install_);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
        delete install_;
        install_ = nullptr;
    }
    static std::string Prefix() { return *dir_ / "prefix"; }
    static std::string Work(const std::string& name) { return *dir_ / name; }
    static std::string LibDir() { return Prefix() + "/" + ESCGP_INSTALL_LIBDIR; }

    static TempDir* dir_;
    static ProcessResult* install_;
};
TempDir* Installed::dir_ = nullptr;
ProcessResult* Installed::install_ = nullptr;

TEST_F(Installed, PutsEverythingInPlace) {
    for (const std::string& file :
         {std::string{"bin/kvxconv"}, std::string{"bin/kvxtool"}, std::string{"include/escgp/image.h"},
          std::string{"include/escgp/decode.h"}, std::string{"include/escgp/output.h"},
          std::string{"include/escgp/formats.h"}, std::string{"include/escgp/escgp.hpp"},
          std::string{ESCGP_INSTALL_LIBDIR} + "/libescgp.so.1", std::string{ESCGP_INSTALL_LIBDIR} + "/libescgp.a",
          std::string{ESCGP_INSTALL_LIBDIR} + "/cmake/escgp/escgpConfig.cmake",
          std::string{ESCGP_INSTALL_LIBDIR} + "/cmake/escgp/escgpConfigVersion.cmake",
          std::string{ESCGP_INSTALL_LIBDIR} + "/cmake/escgp/escgpTargets.cmake",
          std::string{ESCGP_INSTALL_LIBDIR} + "/pkgconfig/escgp.pc", std::string{"share/man/man1/kvxconv.1"},
          std::string{"share/man/man1/kvxtool.1"}, std::string{"share/mime/packages/escgp-kvx.xml"},
          std::string{"share/thumbnailers/kvxtool.thumbnailer"}})
        EXPECT_TRUE(fs::exists(Prefix() + "/" + file)) << file << " is not installed";
    EXPECT_FALSE(fs::exists(Prefix() + "/include/escgp/internal")) << "private headers are installed";
    EXPECT_EQ(fs::exists(Prefix() + "/share/applications/kvxview.desktop"), bool{KVXVIEW_BUILT});
    EXPECT_EQ(fs::exists(Prefix() + "/share/man/man1/kvxview.1"), bool{KVXVIEW_BUILT});
    for (const char* exported : {"/cmake/escgp/escgpTargets.cmake", "/pkgconfig/escgp.pc"}) {
        const Bytes b = ReadFile(LibDir() + exported);
        EXPECT_EQ(std::string(b.begin(), b.end()).find("imagequant"), std::string::npos) << exported;
    }
}

// Configures, builds and runs tests/apps/consumer against the installed package; the
// program's dynamic section must name libescgp.so exactly when it links the shared library.
void BuildAndRunWithFindPackage(const std::string& prefix, const std::string& work, bool asStatic) {
    std::vector<std::string> configure{"cmake", "-S", ESCGP_CONSUMER_DIR, "-B", work, "-G", "Ninja",
                                       "-DCMAKE_PREFIX_PATH=" + prefix, "-DCMAKE_BUILD_TYPE=Debug",
                                       std::string{"-DCONSUMER_STATIC="} + (asStatic ? "ON" : "OFF")};
    if (!kSanitizerFlags.empty()) {
        configure.push_back("-DCMAKE_C_FLAGS=" + kSanitizerFlags[0]);
        configure.push_back("-DCMAKE_CXX_FLAGS=" + kSanitizerFlags[0]);
        configure.push_back("-DCMAKE_EXE_LINKER_FLAGS=" + kSanitizerFlags[0]);
    }
    const ProcessResult c = RunProcess(configure);
    ASSERT_EQ(c.exitCode, 0) << DescribeRun(c);
    const ProcessResult b = RunProcess({"cmake", "--build", work});
    ASSERT_EQ(b.exitCode, 0) << DescribeRun(b);
    const ProcessResult run = RunProcess({work + "/consumer", work + ".bmp"});
    EXPECT_EQ(run.exitCode, 0) << DescribeRun(run);
    EXPECT_EQ(run.output, "ok\n");
    const Bytes bmp = ReadFile(work + ".bmp");
    ASSERT_GE(bmp.size(), 2u);
    EXPECT_EQ(bmp[0], 'B');
    EXPECT_EQ(bmp[1], 'M');
    const ProcessResult needed = RunProcess({"readelf", "-d", work + "/consumer"});
    ASSERT_EQ(needed.exitCode, 0) << DescribeRun(needed);
    EXPECT_EQ(needed.output.find("[libescgp.so.1]") == std::string::npos, asStatic) << needed.output;
}

TEST_F(Installed, BuildsAProgramWithFindPackage) {
    BuildAndRunWithFindPackage(Prefix(), Work("find-package"), false);
}

TEST_F(Installed, BuildsAProgramWithFindPackageStatic) {
    BuildAndRunWithFindPackage(Prefix(), Work("find-package-static"), true);
}

// Builds consumer.c with one `cc` line and the flags pkg-config gives (with --static or not)
// and runs it against the installed shared library.
void BuildAndRunWithPkgConfig(const std::string& libDir, const std::string& work, bool asStatic) {
    std::vector<std::string> query{"pkg-config", "--with-path=" + libDir + "/pkgconfig", "--cflags", "--libs", "escgp"};
    if (asStatic) query.insert(query.begin() + 2, "--static");
    const ProcessResult flags = RunProcess(query);
    ASSERT_EQ(flags.exitCode, 0) << DescribeRun(flags);
    EXPECT_NE(flags.output.find("-lescgp"), std::string::npos) << flags.output;
    // libimagequant (GPL-3) belongs to kvxtool alone, never to the library's users.
    EXPECT_EQ(flags.output.find("imagequant"), std::string::npos) << flags.output;
    std::vector<std::string> compile{ESCGP_C_COMPILER, std::string{ESCGP_CONSUMER_DIR} + "/consumer.c", "-o", work};
    for (const std::string& f : kSanitizerFlags) compile.push_back(f);
    for (const std::string& w : Words(flags.output)) compile.push_back(w);
    const ProcessResult b = RunProcess(compile);
    ASSERT_EQ(b.exitCode, 0) << DescribeRun(b);
    const ProcessResult run = RunProcess({"env", "LD_LIBRARY_PATH=" + libDir, work, work + ".bmp"});
    EXPECT_EQ(run.exitCode, 0) << DescribeRun(run);
    EXPECT_EQ(run.output, "ok\n");
}

TEST_F(Installed, BuildsAProgramWithPkgConfig) {
    BuildAndRunWithPkgConfig(LibDir(), Work("pkg-config-consumer"), true);
}

TEST_F(Installed, BuildsAProgramWithPlainPkgConfig) {
    BuildAndRunWithPkgConfig(LibDir(), Work("plain-pkg-config-consumer"), false);
}

// Every name the shared library exports is a C name that an installed header declares
// ESCGP_API; nothing of the library's C++ inside, nor of the C++ runtime's templates.
TEST_F(Installed, SharedLibraryExportsOnlyThePublicCNames) {
    const ProcessResult nm = RunProcess({"nm", "-D", "--defined-only", LibDir() + "/libescgp.so"});
    ASSERT_EQ(nm.exitCode, 0) << DescribeRun(nm);
    std::string headers;
    for (const auto& entry : fs::directory_iterator(Prefix() + "/include/escgp")) {
        const Bytes b = ReadFile(entry.path());
        headers.append(b.begin(), b.end());
    }
    // Symbols every shared object defines, whatever its sources.
    const std::vector<std::string> linkerNames = {"_init", "_fini", "_edata", "_end", "__bss_start"};
    std::vector<std::string> exported;
    std::istringstream lines{nm.output};
    for (std::string line; std::getline(lines, line);) {
        const std::vector<std::string> w = Words(line);
        ASSERT_EQ(w.size(), 3u) << line;
        const std::string& name = w[2];
        if (std::find(linkerNames.begin(), linkerNames.end(), name) != linkerNames.end()) continue;
        // AddressSanitizer marks each exported datum with an indicator of its own.
        if (!kSanitizerFlags.empty() && name.rfind("__odr_asan.", 0) == 0) continue;
        exported.push_back(name);
        EXPECT_NE(name.rfind("_Z", 0), 0u) << "a C++ name is exported: " << name;
        const bool declared = headers.find(" " + name + "(") != std::string::npos ||
                              headers.find(" " + name + "[") != std::string::npos;
        EXPECT_TRUE(declared) << name << " is exported but no installed header declares it";
    }
    for (const char* wanted : {"EscGpDecodeKvxImage", "EscGpFormatForExtension", "EscGpMmioOpen", "ReleaseBuffer",
                               "EscGpProfileOpen", "szAlphaList"})
        EXPECT_NE(std::find(exported.begin(), exported.end(), wanted), exported.end()) << wanted << " is not exported";
}

Bytes SmallKvx(const char* form) {
    Bytes pixels;
    for (int i = 0; i < 40 * 30; ++i) pixels.push_back(static_cast<uint8_t>(16 + i % 200));
    return KvxBuilder{}.Form(form).PaletteEntries({{200, 10, 10}, {10, 200, 10}}).Bitmap(40, 30, LiteralStream(pixels)).Build();
}

TEST_F(Installed, ThumbnailerEntryRunsTheInstalledProgram) {
    const std::string text = [] {
        const Bytes b = ReadFile(Prefix() + "/share/thumbnailers/kvxtool.thumbnailer");
        return std::string(b.begin(), b.end());
    }();
    const std::string program = Prefix() + "/bin/kvxtool";
    EXPECT_NE(text.find("[Thumbnailer Entry]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("TryExec=" + program + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("MimeType=image/x-kvx;image/x-kvz;\n"), std::string::npos) << text;
    const size_t exec = text.find("\nExec=");
    ASSERT_NE(exec, std::string::npos) << text;
    const std::string line = text.substr(exec + 6, text.find('\n', exec + 1) - exec - 6);
    EXPECT_EQ(line, program + " thumbnail %i %o --size %s");

    // As a file manager runs it: %i the picture, %o the PNG to write, %s the size.
    WriteFile(Work("photo.kvz"), SmallKvx("KVZ fmt "));
    std::vector<std::string> argv;
    for (std::string w : Words(line)) {
        if (w == "%i") w = Work("photo.kvz");
        if (w == "%o") w = Work("thumb.png");
        if (w == "%s") w = "16";
        argv.push_back(w);
    }
    const ProcessResult r = RunProcess(argv);
    ASSERT_EQ(r.exitCode, 0) << DescribeRun(r);
    const ProcessResult size = RunProcess({"identify", "-format", "%m %w %h", Work("thumb.png")});
    EXPECT_EQ(size.output, "PNG 16 12") << DescribeRun(size);
}

TEST_F(Installed, MimeTypesRecogniseKvxAndKvzByContent) {
    const std::string share = Prefix() + "/share";
    const ProcessResult lint = RunProcess({"xmllint", "--noout", share + "/mime/packages/escgp-kvx.xml"});
    ASSERT_EQ(lint.exitCode, 0) << DescribeRun(lint);
    const ProcessResult update = RunProcess({"update-mime-database", share + "/mime"});
    ASSERT_EQ(update.exitCode, 0) << DescribeRun(update);
    // Names that say nothing: only the first bytes can tell.
    WriteFile(Work("first"), SmallKvx("KVX fmt "));
    WriteFile(Work("second"), SmallKvx("KVZ fmt "));
    WriteFile(Work("third.kvx"), SmallKvx("KVX fmt "));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"first", "image/x-kvx"}, {"second", "image/x-kvz"}, {"third.kvx", "image/x-kvx"}};
    for (const auto& [name, type] : cases) {
        const ProcessResult r = RunProcess({"env", "XDG_DATA_HOME=" + Work("no-home"), "XDG_DATA_DIRS=" + share,
                                            "gio", "info", "-a", "standard::content-type", Work(name)});
        ASSERT_EQ(r.exitCode, 0) << DescribeRun(r);
        EXPECT_NE(r.output.find("standard::content-type: " + type + "\n"), std::string::npos)
            << name << ": have " << r.output << "want " << type;
    }
}

TEST_F(Installed, ManPagesFormatWithoutWarnings) {
    for (const char* page : {"kvxconv.1", "kvxtool.1", "kvxview.1"}) {
        if (std::string{page} == "kvxview.1" && !KVXVIEW_BUILT) continue;
        const ProcessResult r =
            RunProcess({"groff", "-man", "-Tutf8", "-ww", "-z", Prefix() + "/share/man/man1/" + page});
        EXPECT_EQ(r.exitCode, 0) << page << ": " << DescribeRun(r);
        EXPECT_EQ(r.errors, "") << page;
    }
}

}  // namespace
