// Reading pictures in tests: through the multimedia layer as an application does, and with
// independent programs (ImageMagick, Python's imaging library, netpbm output), so that tests
// compare the two. Colours are compared as RGB triples, top row first, without padding.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "escgp/image.h"
#include "escgp/image_input.h"
#include "escgp/mmio.h"
#include "mmio/io_procedure.h"

namespace escgp::test {

using Bytes = std::vector<uint8_t>;

// The interpreter that has Python's imaging library, and ImageMagick's converter.
inline const std::string kPython = "/usr/bin/python3";
inline const std::string kConvert = "/usr/bin/convert";

// What the layer gives for a file: identification, header and pixel data.
struct LayerRead {
    bool ok = false;          // the header and every pixel byte were read
    FOURCC code = 0;          // the procedure identification named; 0 when it failed
    MMFORMATINFO format{};    // identification's whole answer
    bool headerRead = false;  // the header was read (the pixels may still have failed)
    MMIMAGEHEADER header{};
    Bytes data;               // the pixel data: bottom row first, rows padded
    std::string error;        // the step that failed, with the layer's reason
};

enum class ReadBy { kWhole, kRow };  // one read for all pixel data, or one read per row

// Identifies the file, opens it with the procedure identification named (or with open,
// when not 0), reads the 1116-byte header and the pixel data, and closes it.
LayerRead ReadThroughLayer(const std::string& path, ReadBy by = ReadBy::kWhole, FOURCC open = 0);

// What a procedure's reader makes of file bytes held as the layer holds them (the content
// followed by the 2000-byte zero tail). An accepted header must describe a picture the image
// form holds (failed expectations otherwise). Pictures of more than maxPixels pixels or
// maxDataBytes bytes of pixel data are not decoded, as a caller that limits pictures would
// refuse them.
struct ProcedureRead {
    bool header = false;  // the header step accepted the file
    bool pixels = false;  // and the pixel step too
    MMIMAGEHEADER h{};
    Bytes data;           // the pixel data, when the pixel step ran
};
ProcedureRead ReadWithProcedure(const escgp::mmio::IoProcedure& procedure, std::span<const uint8_t> file,
                                uint64_t maxPixels = UINT64_MAX, uint64_t maxDataBytes = UINT64_MAX);

// What loading a file through the layer says of it: the report of a load that takes
// incomplete pictures, whether that load gave a picture, and whether a load that refuses
// incomplete pictures refused it.
struct LoadReport {
    EscGpReadReport report{};
    bool picture = false;
    bool refused = false;
};
LoadReport LoadBothWays(const std::string& path);

// An 8- or 24-bit picture's colours (through its palette, or from blue, green, red) as RGB
// triples, top row first.
Bytes TopDownRgb(const MMIMAGEHEADER& header, std::span<const uint8_t> data);

// Success when every row's padding bytes (after the pixels, up to the stride) are 0; else
// "row Y, padding byte X is V".
::testing::AssertionResult PaddingIsZero(const MMIMAGEHEADER& header, std::span<const uint8_t> data);

// A binary PGM (P5) or PPM (P6) of maxval 255; channels is 0 when the bytes are not one
// (a wrong header, or a sample count other than width x height x channels).
struct Pnm {
    int channels = 0;
    uint32_t width = 0, height = 0;
    Bytes samples;
};
Pnm ParsePnm(std::string_view bytes);
// The file ParsePnm reads: P5 for 1 channel, P6 for 3, then the samples as they are.
Bytes MakePnm(uint32_t width, uint32_t height, int channels, std::span<const uint8_t> samples);

// An independent program's decoding as RGB triples, top row first; empty (and a failed
// expectation) when the program failed. input is handed to convert as it is, so that a
// format prefix ("sgi:") or a frame number ("[0]") can go with the path.
Bytes MagickRgb(const std::string& input);
Bytes PillowRgb(const std::string& path);

}  // namespace escgp::test
