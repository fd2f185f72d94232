#include <gtest/gtest.h>

#include <sys/stat.h>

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
    uint32_t count = 99;
    const auto file = AdoptBuffer(LoadSourceFile((dir / "empty").c_str(), &count));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(std::all_of(file.get(), file.get() + 2000, [](uint8_t b) { return b == 0; }));
}

TEST(LoadSourceFile, RefusesWhatIsNotAReadableFile) {
    TempDir dir;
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

}  // namespace
