// The core library alone (escgp_core): BMP, SGI, PNM and KVX through the layer, and no procedure
// that needs a codec library. Linked with nothing but the core and GoogleTest.
#include <gtest/gtest.h>

#include "escgp/formats.h"
#include "escgp/mmio.h"

namespace {

TEST(CoreOnly, KnowsItsOwnFormatsOnly) {
    EXPECT_EQ(EscGpFormatForExtension(".bmp", ESCGP_EXTENSION_CONVERTER), ESCGP_FORMAT_BMP);
    EXPECT_EQ(EscGpFormatForExtension(".rgb", ESCGP_EXTENSION_CONVERTER), ESCGP_FORMAT_SGI);
    EXPECT_EQ(EscGpFormatForExtension(".kvz", ESCGP_EXTENSION_CONVERTER), ESCGP_FORMAT_KVX);
    EXPECT_EQ(EscGpFormatForExtension(".ppm", ESCGP_EXTENSION_WRITE), ESCGP_FORMAT_PNM);
    for (const char* codec : {".jpg", ".gif", ".png", ".tif"}) EXPECT_EQ(EscGpFormatForExtension(codec, 0), 0u) << codec;
}

TEST(CoreOnly, OpensNoCodecProcedure) {
    for (const FOURCC code : {ESCGP_FORMAT_JPEG, ESCGP_FORMAT_GIF, ESCGP_FORMAT_PNG, ESCGP_FORMAT_TIFF}) {
        MMIOINFO info{};
        info.fccIOProc = code;
        EXPECT_EQ(EscGpMmioOpen("/nonexistent/picture", &info, ESCGP_MMIO_OPEN_READ), nullptr);
        EXPECT_EQ(info.ulErrorRet, ESCGP_MMIO_ERR_NO_PROCEDURE);
    }
}

}  // namespace
