// The bundled example pictures are what the project's own code makes, and they convert.
#include <gtest/gtest.h>

#include "support/image_dump.h"
#include "support/test_files.h"

namespace {

using escgp::test::ReadFile;
using escgp::test::RunProcess;
using escgp::test::TempDir;

TEST(Examples, AreRemadeByteForByteAndConvert) {
    TempDir dir;
    // Everything below needs the remade files, so a failure has to stop the test here.
    ASSERT_EQ(RunProcess({MAKE_EXAMPLES_PATH, dir.path().string()}).exitCode, 0);
    for (const std::string name : {"SAMPLE.KVX", "SAMPLE.KVZ"}) {
        EXPECT_EQ(ReadFile(dir / name), ReadFile(std::string{ESCGP_SOURCE_DIR} + "/examples/" + name))
            << name << " in examples/ is not what make_examples writes";
        const auto r = RunProcess({KVXCONV_PATH, std::string{ESCGP_SOURCE_DIR} + "/examples/" + name,
                                   dir / (name + ".bmp")});
        EXPECT_EQ(r.exitCode, 0) << r.output;
        const auto seen = escgp::test::DumpWithPillow(dir / (name + ".bmp"));
        // "P" is Pillow's mode for palette pictures: the colours stayed a table and were not
        // spread out to RGB.
        EXPECT_EQ(seen.mode, "P");
        // 317 is no multiple of 4, so each BMP row ends in 3 bytes of padding that must not count
        // as pixels.
        EXPECT_EQ(seen.width, 317u);
        EXPECT_EQ(seen.height, 200u);
    }
}

}  // namespace
