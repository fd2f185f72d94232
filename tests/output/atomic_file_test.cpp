// The file every writer writes through: complete or not at all, whatever the destination's
// name, and nothing left behind by a process killed while writing.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/atomic_file.h"
#include "support/test_files.h"

namespace {

using escgp::AtomicFile;
using escgp::test::ReadFile;
using escgp::test::TempDir;
using escgp::test::WriteFile;

// Lists what the folder holds, hidden temporary files included. Directory order is unspecified, so
// the names are sorted to allow comparison with a fixed list. An empty folder gives an empty list.
std::vector<std::string> Names(const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Restores the unnamed file after a test that turned it off.
struct NamedOnly {
    // The switch is static and so shared by all AtomicFile objects. This guard must therefore be
    // declared before the file is opened.
    explicit NamedOnly(bool on) { AtomicFile::SetUnnamedAllowed(!on); }
    // Sets the switch back to allowed whatever it was before, so these guards are not meant to be
    // nested.
    ~NamedOnly() { AtomicFile::SetUnnamedAllowed(true); }
};

// Old and new content differ in length as well as in bytes, so leftovers of a longer or shorter
// file would show.
const std::vector<uint8_t> kOld{'o', 'l', 'd'};
const std::vector<uint8_t> kNew{'n', 'e', 'w', '!', '\n'};

struct Mode {
    const char* what;
    bool named;
};
// The tests run in both modes because the two ways of writing leave different traces in the folder
// before the commit.
constexpr Mode kModes[] = {{"unnamed", false}, {"named fallback", true}};

TEST(AtomicFile, NothingAppearsBeforeCommitAndTheWholeFileAfter) {
    for (const Mode& mode : kModes) {
        for (const bool exists : {false, true}) {
            SCOPED_TRACE(std::string{mode.what} + (exists ? ", replacing a file" : ", new file"));
            // Declared before the folder and the file, and so destroyed after both.
            const NamedOnly named{mode.named};
            TempDir dir;
            if (exists) WriteFile(dir / "out.bin", kOld);
            AtomicFile file;
            ASSERT_TRUE(file.Open(dir / "out.bin"));
            EXPECT_EQ(file.IsUnnamed(), !mode.named);
            ASSERT_TRUE(file.Write(kNew));
            // Taken while the file is open and written but not committed, the moment at which
            // another program could look.
            const auto during = Names(dir);
            if (mode.named) {
                // The fallback has to keep its data under some name, so the folder shows one more
                // entry than the old file alone.
                EXPECT_EQ(during.size(), exists ? 2u : 1u);  // the temporary file
            } else {
                EXPECT_EQ(during, exists ? std::vector<std::string>{"out.bin"} : std::vector<std::string>{});
            }
            if (exists) {
                EXPECT_EQ(ReadFile(dir / "out.bin"), kOld);
            }
            ASSERT_TRUE(file.Commit());
            // The temporary name must be gone too, not merely joined by the final one.
            EXPECT_EQ(Names(dir), std::vector<std::string>{"out.bin"});
            EXPECT_EQ(ReadFile(dir / "out.bin"), kNew);
        }
    }
}

// A file whose parts are placed out of order: its size first, then pieces gathered into
// one write each, more of them than one system call takes, in both kinds of file.
TEST(AtomicFile, ReservedFileTakesGatheredPiecesAnywhereInside) {
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed" : "named");
        AtomicFile::SetUnnamedAllowed(unnamed);
        TempDir dir;
        AtomicFile file;
        ASSERT_TRUE(file.Open(dir / "out"));
        // Two bytes written in the ordinary way come first, so the pieces start at offset 2 and
        // not at the beginning of the file.
        ASSERT_TRUE(file.Write(std::vector<uint8_t>{'H', 'D'}));
        // IOV_MAX is the most pieces one gathering system call accepts. With 300 more, WriteAt has
        // to go on with a further call at the right offset.
        constexpr size_t kPieces = IOV_MAX + 300;
        ASSERT_TRUE(file.Reserve(2 + 3 * kPieces));
        // The size counts the reserved space at once, including the two bytes already written.
        EXPECT_EQ(file.Size(), 2 + 3 * kPieces);
        // Piece i holds i, i + 1, i + 2 (mod 256) and goes to place kPieces - 1 - i.
        std::vector<uint8_t> bytes(3 * kPieces);
        // The pieces only point into bytes, which must therefore keep its size and place until
        // WriteAt is done.
        std::vector<iovec> pieces(kPieces);
        std::vector<uint8_t> want{'H', 'D'};
        want.resize(2 + 3 * kPieces);
        for (size_t i = 0; i < kPieces; ++i) {
            for (size_t k = 0; k < 3; ++k) bytes[3 * i + k] = static_cast<uint8_t>(i + k);
            // The vector's order is the order in the file, so filling it from the back reverses
            // the pieces. Piece 0 lands last, at 2 + 3 * (kPieces - 1).
            pieces[kPieces - 1 - i] = {&bytes[3 * i], 3};
            std::copy_n(&bytes[3 * i], 3, want.begin() + static_cast<ptrdiff_t>(2 + 3 * (kPieces - 1 - i)));
        }
        ASSERT_TRUE(file.WriteAt(2, pieces));
        ASSERT_TRUE(file.Commit());
        EXPECT_EQ(ReadFile(dir / "out"), want);
    }
    AtomicFile::SetUnnamedAllowed(true);
}

// Places outside what the file holds, and a size below it, are the caller's mistakes: the
// file fails and is never committed.
TEST(AtomicFile, PlacesOutsideTheReservedSizeFailTheFile) {
    uint8_t byte = 1;
    const iovec one{&byte, 1};
    const std::vector<iovec> past{one};
    struct Mistake {
        const char* what;
        // A plain function pointer is enough, as the lambdas below capture nothing.
        bool (*act)(AtomicFile& file, const std::vector<iovec>& pieces);
    };
    const Mistake mistakes[] = {
        {"a piece past the end", [](AtomicFile& f, const std::vector<iovec>& p) { return f.WriteAt(10, p); }},
        {"a size below what was written", [](AtomicFile& f, const std::vector<iovec>&) { return f.Reserve(3); }},
    };
    for (const Mistake& m : mistakes) {
        SCOPED_TRACE(m.what);
        TempDir dir;
        AtomicFile file;
        ASSERT_TRUE(file.Open(dir / "out"));
        ASSERT_TRUE(file.Write(std::vector<uint8_t>(5, 7)));
        // The file now holds 10 bytes, 5 of them written. One byte at offset 10 would end at 11,
        // and a size of 3 would cut into what is there.
        ASSERT_TRUE(file.Reserve(10));
        EXPECT_FALSE(m.act(file, past));
        // The failure has to stick: a commit after a refused call must not bring out a file with a
        // gap.
        EXPECT_FALSE(file.Commit());
        EXPECT_FALSE(std::filesystem::exists(dir / "out"));
    }
}

TEST(AtomicFile, DiscardKeepsTheOldFileAndLeavesNothing) {
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.what);
        const NamedOnly named{mode.named};
        TempDir dir;
        WriteFile(dir / "keep.bin", kOld);
        {
            // The inner scope makes the destructor run before the folder is examined.
            AtomicFile file;
            ASSERT_TRUE(file.Open(dir / "keep.bin"));
            ASSERT_TRUE(file.Write(kNew));
        }  // never committed
        EXPECT_EQ(Names(dir), std::vector<std::string>{"keep.bin"});
        EXPECT_EQ(ReadFile(dir / "keep.bin"), kOld);
    }
}

TEST(AtomicFile, KeepsTheReplacedFilesPermissions) {
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.what);
        const NamedOnly named{mode.named};
        TempDir dir;
        WriteFile(dir / "p.bin", kOld);
        // Mode 0640 differs from the 0644 that a new file gets under the common umask of 022, so
        // the check can tell copied permissions from default ones.
        std::filesystem::permissions(dir / "p.bin", std::filesystem::perms::owner_read |
                                                        std::filesystem::perms::owner_write |
                                                        std::filesystem::perms::group_read);
        AtomicFile file;
        ASSERT_TRUE(file.Open(dir / "p.bin"));
        ASSERT_TRUE(file.Write(kNew));
        ASSERT_TRUE(file.Commit());
        const auto perms = std::filesystem::status(dir / "p.bin").permissions();
        // The mask leaves only the nine read, write and execute bits to compare.
        EXPECT_EQ(perms & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                      std::filesystem::perms::group_read);
    }
}

// A name of `length` bytes ending in ".png"; multibyte puts two-byte characters before it.
std::string LongName(size_t length, bool multibyte) {
    // A two-byte character is added only while it still fits before the ending, and an odd byte
    // left over becomes an "a". Length 10 gives three such characters, while 243 gives 119 of them
    // and one "a".
    std::string name;
    while (name.size() + 4 < length) name += multibyte && name.size() + 6 <= length ? "\xC3\xA9" : "a";
    return name + ".png";
}

TEST(AtomicFile, DestinationNamesUpToTheLongestAllowedWork) {
    for (const Mode& mode : kModes) {
        // 243 is the longest name that a dot and an 11-byte suffix still bring to 255 bytes, and
        // 244 the first that must be shortened for the temporary name.
        for (const size_t length : {size_t{1} + 4, size_t{243}, size_t{244}, size_t{250}, size_t{NAME_MAX}}) {
            for (const bool multibyte : {false, true}) {
                const std::string name = LongName(length, multibyte);
                SCOPED_TRACE(std::string{mode.what} + ", " + std::to_string(name.size()) + " bytes" +
                             (multibyte ? ", UTF-8" : ""));
                const NamedOnly named{mode.named};
                TempDir dir;
                for (const bool exists : {false, true}) {
                    // The second round replaces the file from the first, put back to the old
                    // content so that the new bytes can't be left over from before.
                    if (exists) WriteFile(dir / name, kOld);
                    AtomicFile file;
                    ASSERT_TRUE(file.Open(dir / name));
                    ASSERT_TRUE(file.Write(kNew));
                    ASSERT_TRUE(file.Commit());
                    EXPECT_EQ(ReadFile(dir / name), kNew);
                    EXPECT_EQ(Names(dir), std::vector<std::string>{name});
                }
            }
        }
    }
}

TEST(AtomicFile, TemporaryNamesFitAndEndOnAWholeCharacter) {
    const std::string suffix = ".tmp-XXXXXX";
    for (const size_t length : {size_t{10}, size_t{243}, size_t{244}, size_t{NAME_MAX}}) {
        for (const bool multibyte : {false, true}) {
            const std::string base = LongName(length, multibyte);
            // The result has the form dot, beginning of the base name, suffix. The checks below
            // take it apart again.
            const std::string name = escgp::TemporaryName(base, suffix);
            SCOPED_TRACE(std::to_string(base.size()) + " bytes");
            EXPECT_LE(name.size(), size_t{NAME_MAX});
            EXPECT_EQ(name.front(), '.');
            ASSERT_TRUE(name.ends_with(suffix));
            // What remains without the leading dot and the suffix is the part taken from the
            // destination's name.
            const std::string kept = name.substr(1, name.size() - 1 - suffix.size());
            EXPECT_TRUE(base.starts_with(kept)) << "have " << kept;
            // A short name is kept whole; a cut never leaves half a two-byte character.
            if (base.size() + 1 + suffix.size() <= NAME_MAX) {
                EXPECT_EQ(kept, base);
            }
            // back() must not be called on an empty string. 0xC3 is the first byte of the two-byte
            // character, so finding it last would mean a character cut in half.
            if (!kept.empty()) {
                EXPECT_NE(static_cast<uint8_t>(kept.back()), 0xC3);
            }
        }
    }
}

// A child writes a large file through AtomicFile, reporting on a pipe after opening it,
// after every chunk and after committing; the parent kills it with SIGKILL once it has
// heard `reports` of them. Whenever that is, the folder holds only the old destination or
// the complete new one.
constexpr int kChunks = 64;
// 64 chunks of 256 KiB make 16 MiB, so there is plenty of writing during which the kill can
// arrive.
constexpr size_t kChunkBytes = 256 * 1024;

// Each chunk is filled with one letter, starting again at 'A' after 26, so a lost chunk or swapped
// neighbours change the content.
std::vector<uint8_t> Chunk(int i) { return std::vector<uint8_t>(kChunkBytes, static_cast<uint8_t>('A' + i % 26)); }

// Runs in the forked child and leaves only through _exit, so that neither gtest's clean-up nor the
// parent's copied destructors run there. In all it sends kChunks + 2 reports: one for opening, one
// per chunk and one for the commit.
[[noreturn]] void WriteAndReport(const std::string& path, int report) {
    const auto tell = [&] {
        const char c = 'x';
        // Status 3 means the pipe failed and 2 that the file did, which the parent's message
        // shows.
        if (::write(report, &c, 1) != 1) ::_exit(3);
    };
    AtomicFile file;
    if (!file.Open(path)) ::_exit(2);
    tell();
    for (int i = 0; i < kChunks; ++i) {
        if (!file.Write(Chunk(i))) ::_exit(2);
        tell();
    }
    if (!file.Commit()) ::_exit(2);
    tell();
    // Wait to be killed, so that every run ends the same way.
    for (;;) ::pause();
}

TEST(AtomicFile, KillMinusNineLeavesTheOldOrTheCompleteNewFileOnly) {
    {
        // Only an unnamed file disappears by itself when its process is killed. The named fallback
        // would leave its temporary file behind, so the test is skipped where the file system
        // can't do better.
        TempDir probe;
        AtomicFile file;
        ASSERT_TRUE(file.Open(probe / "probe"));
        if (!file.IsUnnamed()) GTEST_SKIP() << "the temporary folder's file system has no unnamed files";
    }
    std::vector<uint8_t> complete;
    for (int i = 0; i < kChunks; ++i) {
        const auto c = Chunk(i);
        complete.insert(complete.end(), c.begin(), c.end());
    }
    for (const bool exists : {false, true}) {
        // 0 kills at once, 1 after opening, kChunks + 1 after the last chunk with the commit
        // perhaps under way, and kChunks + 2 once the commit is confirmed.
        for (const int reports : {0, 1, 2, 17, 40, kChunks, kChunks + 1, kChunks + 2}) {
            SCOPED_TRACE((exists ? "replacing, killed after " : "new, killed after ") + std::to_string(reports) +
                         " reports");
            TempDir dir;
            if (exists) WriteFile(dir / "big.bin", kOld);
            int fds[2];
            ASSERT_EQ(::pipe(fds), 0);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::close(fds[0]);
                // Never returns, so the child can't run on into the parent's part of the loop.
                WriteAndReport(dir / "big.bin", fds[1]);
            }
            ::close(fds[1]);
            // Each byte is one report. The parent has closed its own writing end, so a child that
            // dies early ends the read with 0 instead of blocking it.
            for (int heard = 0; heard < reports;) {
                char c;
                if (::read(fds[0], &c, 1) != 1) break;
                ++heard;
            }
            ::kill(child, SIGKILL);
            int status = 0;
            // The child must be gone before the folder is examined, or it could still be changing
            // it.
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ::close(fds[0]);
            // Ending by exit status means the writer failed by itself, and the case would say
            // nothing about being killed.
            ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;

            const auto names = Names(dir);
            // An empty folder is right only when there was no old file and the commit was not yet
            // reported.
            if (names.empty()) {
                EXPECT_FALSE(exists) << "the old file went";
                EXPECT_LE(reports, kChunks + 1) << "a committed file went";
                continue;
            }
            ASSERT_EQ(names, std::vector<std::string>{"big.bin"});
            const auto bytes = ReadFile(dir / "big.bin");
            // Up to kChunks + 1 reports the kill may fall on either side of the commit, so old and
            // complete content are both accepted, but nothing in between.
            if (bytes != complete) {
                EXPECT_EQ(bytes, kOld) << "a partial file of " << bytes.size() << " bytes";
            }
            // Once the commit has been reported, only the new content will do.
            if (reports == kChunks + 2) {
                EXPECT_EQ(bytes, complete);
            }
        }
    }
}

}  // namespace
