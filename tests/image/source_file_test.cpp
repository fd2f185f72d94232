/*
 * Checks the two ways of bringing a whole file into memory, a copy from LoadSourceFile and a view
 * from EscGpMapSourceFile. Both give the content followed by 2000 zero bytes, and when they refuse
 * a path they return null and leave the caller's count alone. A copy is released by the owner
 * AdoptBuffer makes, while a view goes back to EscGpUnmapSourceFile with the count its mapping
 * gave.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "escgp/image.h"
#include "internal/owned.h"
#include "support/test_files.h"

namespace {

using escgp::AdoptBuffer;
using escgp::test::TempDir;
using escgp::test::WriteFile;

TEST(LoadSourceFile, ContentFollowedBy2000Zeros) {
    TempDir dir;
    const std::vector<uint8_t> content{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    WriteFile(dir / "ten", content);
    uint32_t count = 99;
    const auto file = AdoptBuffer(LoadSourceFile((dir / "ten").c_str(), &count));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(count, 10u);
    EXPECT_TRUE(std::equal(content.begin(), content.end(), file.get()));
    EXPECT_TRUE(std::all_of(file.get() + 10, file.get() + 2010, [](uint8_t b) { return b == 0; }));
}

TEST(LoadSourceFile, EmptyFileGivesZeroTailAndCountZero) {
    TempDir dir;
    WriteFile(dir / "empty", {});
    // Starts at a value no empty file can give, so the 0 below must have been written by the call.
    uint32_t count = 99;
    const auto file = AdoptBuffer(LoadSourceFile((dir / "empty").c_str(), &count));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(std::all_of(file.get(), file.get() + 2000, [](uint8_t b) { return b == 0; }));
}

TEST(LoadSourceFile, RefusesWhatIsNotAReadableFile) {
    TempDir dir;
    // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test instead
    // of failing it.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    WriteFile(dir / "locked", {1});
    ::chmod((dir / "locked").c_str(), 0);
    const bool root = ::geteuid() == 0;  // root reads files whatever their mode
    uint32_t count = 7;
    for (const std::string& name : {dir / "missing", dir.path().string(), dir / "fifo"}) {
        EXPECT_EQ(LoadSourceFile(name.c_str(), &count), nullptr) << name;
        EXPECT_EQ(count, 7u) << name;
    }
    if (!root) {
        EXPECT_EQ(LoadSourceFile((dir / "locked").c_str(), &count), nullptr);
    }
    EXPECT_EQ(LoadSourceFile(nullptr, &count), nullptr);
}

// A mapped file reads as a loaded one: the content, then zeros, for sizes around the
// page's and the zero tail's.
TEST(MapSourceFile, SameBytesAsLoading) {
    TempDir dir;
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // With 4096-byte pages, 3 * page - 2000 is 10288: content and tail end exactly at 12288, the
    // end of the third page. One byte more pushes the tail into a fourth page. A size of exactly
    // one page leaves no slack after the content, so the whole tail lies beyond the file's last
    // page.
    for (const size_t size : {size_t{0}, size_t{1}, size_t{10}, page - 1, page, page + 1, 3 * page - 2000,
                              3 * page - 1999, 5 * page + 77}) {
        SCOPED_TRACE("size " + std::to_string(size));
        std::vector<uint8_t> content(size);
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<uint8_t>(i * 7 + 1);
        WriteFile(dir / "file", content);
        uint32_t loadedCount = 0;
        uint32_t mappedCount = 0;
        const auto loaded = AdoptBuffer(LoadSourceFile((dir / "file").c_str(), &loadedCount));
        const auto* mapped = static_cast<const uint8_t*>(EscGpMapSourceFile((dir / "file").c_str(), &mappedCount));
        ASSERT_NE(loaded, nullptr);
        ASSERT_NE(mapped, nullptr);
        EXPECT_EQ(mappedCount, loadedCount);
        EXPECT_TRUE(std::equal(mapped, mapped + size + 2000, loaded.get()));
        // The next round rewrites the same file, so this view is given back first.
        EscGpUnmapSourceFile(mapped, mappedCount);
    }
}

TEST(MapSourceFile, RefusesWhatLoadingRefuses) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    uint32_t count = 7;
    for (const std::string& name : {dir / "missing", dir.path().string(), dir / "fifo"}) {
        EXPECT_EQ(EscGpMapSourceFile(name.c_str(), &count), nullptr) << name;
        EXPECT_EQ(count, 7u) << name;
    }
    EXPECT_EQ(EscGpMapSourceFile(nullptr, &count), nullptr);
    EscGpUnmapSourceFile(nullptr, 0);  // allowed, does nothing
}

// Another process cuts the file while it is mapped: the bytes that went read as 0, as a
// short read leaves them, and the process goes on.
TEST(MapSourceFile, AFileCutWhileMappedReadsAsZeros) {
    TempDir dir;
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const std::vector<uint8_t> content(8 * page, 0x5A);
    WriteFile(dir / "file", content);
    uint32_t count = 0;
    const auto* mapped = static_cast<const uint8_t*>(EscGpMapSourceFile((dir / "file").c_str(), &count));
    ASSERT_NE(mapped, nullptr);
    // Two whole pages and 5 bytes remain. Touching a page wholly past the end of a plainly mapped
    // file raises SIGBUS, so the loop below also proves that the process survives this.
    ASSERT_EQ(::truncate((dir / "file").c_str(), static_cast<off_t>(2 * page + 5)), 0);
    uint64_t sum = 0;
    for (size_t i = 0; i < count + size_t{2000}; ++i) sum += mapped[i];
    // With 4096-byte pages 8197 bytes keep the value 90, which makes 737730; any stale byte beyond
    // the cut would raise the sum.
    EXPECT_EQ(sum, uint64_t{0x5A} * (2 * page + 5));
    EscGpUnmapSourceFile(mapped, count);
}

}  // namespace
