/*
 * Drives the profile calls (open, close, size query, data query, write) and checks them both by
 * reading entries back and by comparing the raw bytes of the file. Each test makes its own
 * temporary folder first and opens profiles after it, so handles held by a Profile close before
 * the folder object goes. Profile wraps the calls for the usual cases; tests of result codes, null
 * arguments and dead handles call the API directly. Several tests read the file while the handle
 * is still open, so they rely on a write having reached the file by the time it returns. The last
 * two tests use other processes, one forked and one a separate writer program.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "escgp/text_store.h"
#include "support/test_files.h"

namespace {

using escgp::test::ReadFile;
using escgp::test::RunProcess;
using escgp::test::TempDir;
using escgp::test::WriteFile;

// Converts char by char, so NULs are kept and a char of value -1 becomes 255.
std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }
std::string Text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// An open profile handle, closed on scope exit.
class Profile {
public:
    // Keeps whatever the open returned, the null handle included, so a test that depends on
    // success checks get() first.
    explicit Profile(const std::string& path) : hini_(EscGpProfileOpen(nullptr, path.c_str())) {}
    ~Profile() { EscGpProfileClose(hini_); }
    // A copy would close the same handle a second time.
    Profile(const Profile&) = delete;
    Profile& operator=(const Profile&) = delete;
    HINI get() const { return hini_; }

    // The value goes with its length and may hold NULs; names go as C strings and end at their
    // first NUL.
    bool Write(const std::string& app, const std::string& key, const std::string& value) const {
        return EscGpProfileWriteData(hini_, app.c_str(), key.c_str(), value.data(),
                                     static_cast<uint32_t>(value.size())) == 1;
    }
    // The whole value, or "<none>" when the key is not there.
    std::string Read(const std::string& app, const std::string& key) const {
        // Asks for the size first, then for the data, so the buffer fits a value of any length,
        // zero included.
        uint32_t size = 0;
        if (!EscGpProfileQuerySize(hini_, app.c_str(), key.c_str(), &size)) return "<none>";
        std::string value(size, '\0');
        // Goes in as the room in the buffer and comes back as the number of bytes copied.
        uint32_t got = size;
        if (!EscGpProfileQueryData(hini_, app.c_str(), key.c_str(), value.data(), &got))
            return "<vanished>";
        value.resize(got);
        return value;
    }

private:
    HINI hini_;
};

std::string AllBytes() {
    std::string all;
    // The counter is an int because an 8-bit one would wrap from 255 to 0 and the loop would not
    // end.
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    return all;
}

TEST(Profile, EveryByteOfNamesAndValuesSurvivesInReadableText) {
    TempDir dir;
    const std::string path = dir / "P.INI";
    // Brackets, '=' and line ends would break a section line if stored raw. The literal text \x41
    // looks like an escape, so unless its backslash is itself escaped it would come back as "A".
    const std::string app = "App [1] = \\x41 %s\t\r\n\xff";
    // Stored raw, this would read as an empty key followed by the start of a new section.
    const std::string key = "=key]\n[";
    {
        // The inner scope closes this handle before the file is opened again, so the values below
        // come through a new handle.
        const Profile profile{path};
        ASSERT_NE(profile.get(), ESCGP_NULLHANDLE);
        ASSERT_TRUE(profile.Write(app, key, AllBytes()));
        ASSERT_TRUE(profile.Write(app, "plain", "red"));
        ASSERT_TRUE(profile.Write("Other", "empty", ""));
    }
    const Profile again{path};
    EXPECT_EQ(again.Read(app, key), AllBytes());
    EXPECT_EQ(again.Read(app, "plain"), "red");
    EXPECT_EQ(again.Read("Other", "empty"), "");

    const std::string text = Text(ReadFile(path));
    // Bytes above 0x7F fail this test whether char is signed (they are negative) or unsigned (they
    // exceed 0x7E).
    EXPECT_TRUE(std::all_of(text.begin(), text.end(),
                            [](char c) { return c == '\n' || (c >= 0x20 && c <= 0x7E); }))
        << "have a profile with bytes that are not printable text:\n" << text;
    EXPECT_NE(text.find("plain=red\n"), std::string::npos) << text;
}

TEST(Profile, FileFormIsOneSectionPerApplicationAndOneLinePerKey) {
    TempDir dir;
    const std::string path = dir / "P.INI";
    const Profile profile{path};
    ASSERT_TRUE(profile.Write("COLOR", "STR", "red"));
    // The explicit length 4 keeps the three NULs; built from the C string alone, the value would
    // be one byte long.
    ASSERT_TRUE(profile.Write("COLOR", "LEN", std::string{"\x03\0\0\0", 4}));
    ASSERT_TRUE(profile.Write("SIZE", "STR", "a=b [c]"));
    // LEN comes before STR although it was written second, so the file does not follow write
    // order. The value "a=b [c]" stays unescaped, which means a line has to be split at its first
    // '='.
    EXPECT_EQ(Text(ReadFile(path)),
              "[COLOR]\nLEN=\\x03\\x00\\x00\\x00\nSTR=red\n\n[SIZE]\nSTR=a=b [c]\n");
}

TEST(Profile, LaterWriteReplacesValueAndLeavesNoTemporaryFiles) {
    TempDir dir;
    const std::string path = dir / "P.INI";
    const Profile profile{path};
    ASSERT_TRUE(profile.Write("A", "K", "first value"));
    ASSERT_TRUE(profile.Write("A", "K", "2nd"));
    EXPECT_EQ(profile.Read("A", "K"), "2nd");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    // Listing order does not matter, as one name is expected; a helper file left behind by either
    // write would add a second.
    EXPECT_EQ(names, std::vector<std::string>{"P.INI"});
}

TEST(Profile, QueryCopiesAtMostTheBufferAndReportsTheCount) {
    TempDir dir;
    const Profile profile{dir / "P.INI"};
    ASSERT_TRUE(profile.Write("A", "K", "abcdef"));

    // The filler shows where copying stops: with room for 4 of the 6 bytes, "abcd" is copied and
    // the fifth byte is still '#', so no terminator is added.
    char buffer[8] = {'#', '#', '#', '#', '#', '#', '#', '#'};
    uint32_t size = 4;
    EXPECT_EQ(EscGpProfileQueryData(profile.get(), "A", "K", buffer, &size), 1u);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(std::string(buffer, 8), "abcd####");

    size = 0;  // no room: still tells that the key is there
    EXPECT_EQ(EscGpProfileQueryData(profile.get(), "A", "K", nullptr, &size), 1u);
    EXPECT_EQ(size, 0u);

    struct Missing { const char* app; const char* key; };
    // "k" against "K" shows that key names are case-sensitive; the others are an unknown
    // application and a null in each name.
    for (const Missing m : {Missing{"A", "k"}, Missing{"B", "K"}, Missing{nullptr, "K"},
                            Missing{"A", nullptr}}) {
        // Set again in each round because the failed query before it left 0 here.
        size = 8;
        EXPECT_EQ(EscGpProfileQueryData(profile.get(), m.app, m.key, buffer, &size), 0u);
        EXPECT_EQ(size, 0u);
        // Starts at a value other than 0, so a call that leaves the output untouched on failure is
        // noticed.
        uint32_t valueSize = 5;
        EXPECT_EQ(EscGpProfileQuerySize(profile.get(), m.app, m.key, &valueSize), 0u);
        EXPECT_EQ(valueSize, 0u);
    }
    size = 8;
    EXPECT_EQ(EscGpProfileQueryData(profile.get(), "A", "K", nullptr, &size), 0u)
        << "a null buffer with room claimed must not be written";
}

TEST(Profile, RefusedWritesLeaveTheProfileAsItWas) {
    TempDir dir;
    const std::string path = dir / "P.INI";
    const Profile profile{path};
    ASSERT_TRUE(profile.Write("A", "K", "kept"));
    const auto before = ReadFile(path);
    // Each refused call has one bad argument and the rest good, so a wrong acceptance points at a
    // single check.
    EXPECT_EQ(EscGpProfileWriteData(profile.get(), "", "K", "x", 1), 0u);
    EXPECT_EQ(EscGpProfileWriteData(profile.get(), "A", "", "x", 1), 0u);
    EXPECT_EQ(EscGpProfileWriteData(profile.get(), nullptr, "K", "x", 1), 0u);
    EXPECT_EQ(EscGpProfileWriteData(profile.get(), "A", nullptr, "x", 1), 0u);
    EXPECT_EQ(EscGpProfileWriteData(profile.get(), "A", "K", nullptr, 1), 0u);
    EXPECT_EQ(ReadFile(path), before);
}

TEST(Profile, OpenFailsWithTheNullHandleForWhatCannotBeAProfile) {
    TempDir dir;
    std::filesystem::create_directory(dir / "folder.INI");
    // The cast gives both list elements the type const char*; a bare nullptr beside a string
    // literal would not deduce.
    for (const char* name : {static_cast<const char*>(nullptr), ""}) {
        EXPECT_EQ(EscGpProfileOpen(nullptr, name), ESCGP_NULLHANDLE);
    }
    // One path is a folder, the other lies in a folder that does not exist, so opening must not
    // create parent folders.
    for (const std::string& name : {dir / "folder.INI", dir / "missing/P.INI"}) {
        EXPECT_EQ(EscGpProfileOpen(nullptr, name.c_str()), ESCGP_NULLHANDLE) << name;
    }
}

TEST(Profile, NullAndClosedHandlesReadAndWriteNothing) {
    TempDir dir;
    const std::string path = dir / "P.INI";
    // Other tests pass nullptr as the first argument; an arbitrary value there must not stop the
    // open.
    const HINI hini = EscGpProfileOpen(reinterpret_cast<HAB>(0x1234), path.c_str());
    ASSERT_NE(hini, ESCGP_NULLHANDLE);
    ASSERT_EQ(EscGpProfileWriteData(hini, "A", "K", "v", 1), 1u);
    EXPECT_EQ(EscGpProfileClose(hini), 0u);
    // The same handle value again: it has to be recognised as closed and answered with 1.
    EXPECT_EQ(EscGpProfileClose(hini), 1u);
    EXPECT_EQ(EscGpProfileClose(ESCGP_NULLHANDLE), 1u);
    const auto before = ReadFile(path);

    // hini is closed by now, and nothing has been opened since that could have taken over its
    // value.
    for (const HINI handle : {ESCGP_NULLHANDLE, hini}) {
        char buffer[4] = {};
        uint32_t size = sizeof buffer;
        EXPECT_EQ(EscGpProfileQueryData(handle, "A", "K", buffer, &size), 0u);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(EscGpProfileWriteData(handle, "A", "K", "new", 3), 0u);
    }
    EXPECT_EQ(ReadFile(path), before);
}

TEST(Profile, OpeningCreatesAnEmptyProfile) {
    TempDir dir;
    const std::string path = dir / "NEW.INI";
    const Profile profile{path};
    ASSERT_NE(profile.get(), ESCGP_NULLHANDLE);
    // The file is there straight after the open, before any write.
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(profile.Read("A", "K"), "<none>");
}

// Damaged profile texts: each one must read as empty, and the next write replaces it.
const char* const kDamaged[] = {
    "[A]\nK=value",                  // cut short inside the last line
    "[A]\nK=val\\x4",                // cut short inside an escape
    "[A]\nK=val\\x4G\n",             // an escape that is not hexadecimal
    "K=value\n[A]\nK=value\n",       // a key before any section
    "[A]\nK value\n",                // a line without '='
    "[A]\n=value\n",                 // an empty key
    "[A\nK=value\n",                 // a section line without its bracket
    "[A]\nK=val\rue\n",              // a raw control byte
    "[A]\nK=caf\xc3\xa9\n",          // raw bytes above ASCII
    "[A]x\nK=value\n",               // text after the closing bracket
    "\x7f\x45LF\x02\x01\x01",        // not text at all
};

// Parameters are C strings, so a damaged text with a NUL in it would be cut there.
class DamagedProfile : public ::testing::TestWithParam<const char*> {};

TEST_P(DamagedProfile, ReadsAsEmptyAndIsReplacedByTheNextWrite) {
    TempDir dir;
    const std::string path = dir / "P.INI";
    WriteFile(path, Bytes(GetParam()));
    const Profile profile{path};
    ASSERT_NE(profile.get(), ESCGP_NULLHANDLE);
    // Some of these texts hold a well-formed K in [A], such as the one with a stray key before its
    // first section. Finding nothing shows that one bad line discards the whole file.
    EXPECT_EQ(profile.Read("A", "K"), "<none>");
    ASSERT_TRUE(profile.Write("B", "K", "new"));
    EXPECT_EQ(profile.Read("B", "K"), "new");
    EXPECT_EQ(profile.Read("A", "K"), "<none>");
    EXPECT_EQ(Text(ReadFile(path)), "[B]\nK=new\n");
}

INSTANTIATE_TEST_SUITE_P(Texts, DamagedProfile, ::testing::ValuesIn(kDamaged));

// What is wrong with reading and writing a read-only profile; empty when all is right.
std::string ReadOnlyProfileProblems(const std::string& path) {
    const Profile profile{path};
    if (profile.get() == ESCGP_NULLHANDLE) return "the profile did not open";
    // Problems are gathered as text instead of through EXPECT because this may run in a forked
    // child, whose test failures would not reach the parent.
    std::string problems;
    if (profile.Read("A", "K") != "v") problems += "the entry was not read; ";
    if (profile.Write("A", "K", "w")) problems += "the write was reported as done; ";
    if (Text(ReadFile(path)) != "[A]\nK=v\n") problems += "the file changed; ";
    return problems;
}

TEST(Profile, ReadOnlyProfileIsReadButNotWritten) {
    TempDir dir;
    const std::string path = dir / "P.INI";
    WriteFile(path, Bytes("[A]\nK=v\n"));
    ::chmod(path.c_str(), 0444);
    ::chmod(dir.path().c_str(), 0755);
    // The file's owner can still write to the folder, so renaming a new file over the 0444 one
    // would succeed. The write has to be refused because of the file's own mode.
    if (::geteuid() != 0) {
        EXPECT_EQ(ReadOnlyProfileProblems(path), "");
        return;
    }
    // Root writes any file whatever its mode, so the check runs as an unprivileged user.
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(channel[0]);
        std::string problems = "cannot become an unprivileged user";
        // The group changes first: after setuid the process would no longer have the right to
        // change it. If either call fails, the default message stays and is reported.
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) problems = ReadOnlyProfileProblems(path);
        const ssize_t written = ::write(channel[1], problems.data(), problems.size());
        ::_exit(written == static_cast<ssize_t>(problems.size()) ? 0 : 1);
    }
    ::close(channel[1]);
    // The parent has closed its write end by now; while it stayed open, the read loop would not
    // see the end of the pipe.
    std::string problems;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(channel[0], buffer, sizeof buffer)) > 0) problems.append(buffer, static_cast<size_t>(n));
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child exits with 1 when it could not send its whole message, so an empty text is not
    // mistaken for success.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(problems, "");
}

// Two processes write to one application of one profile at the same time, one entry per
// write; every write re-reads the profile, so without the writers' lock entries are lost.
TEST(Profile, TwoProcessesWritingAtOnceLoseNoEntry) {
    TempDir dir;
    const std::string path = dir / "SHARED.INI";
    constexpr int kEach = 150;
    // Starts at -1, so a writer that never reported counts as failed. Each thread sets its own
    // element, and both are read after the joins.
    int exitCodes[2] = {-1, -1};
    std::thread writers[2];
    const char* prefixes[2] = {"first", "second"};
    for (int w = 0; w < 2; ++w) {
        // w is captured by value because the loop changes it while the thread runs; the other
        // captures outlive the joins.
        writers[w] = std::thread{[&, w] {
            exitCodes[w] =
                RunProcess({PROFILE_WRITER_PATH, path, prefixes[w], std::to_string(kEach)}).exitCode;
        }};
    }
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(exitCodes[0], 0);
    EXPECT_EQ(exitCodes[1], 0);

    const Profile profile{path};
    int missing = 0;
    for (const std::string prefix : {"first", "second"}) {
        for (int n = 0; n < kEach; ++n) {
            // Builds the value as the writer program does: entry 7 of "first" is "first value 7",
            // a NUL and a line feed.
            std::string want = prefix + " value " + std::to_string(n);
            want.push_back('\0');
            want.push_back('\n');
            const std::string have = profile.Read("SHARED", prefix + std::to_string(n));
            if (have != want) {
                ++missing;
                ADD_FAILURE() << prefix << n << ": have \"" << have << "\", want \"" << want << "\"";
                // Gives up at the sixth bad entry, so a broken lock does not print up to 300
                // failures.
                if (missing > 5) return;
            }
        }
    }
}

}  // namespace
