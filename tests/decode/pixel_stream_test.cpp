#include <gtest/gtest.h>

#include <vector>

#include "escgp/decode.h"
#include "fixtures/kvx_builder.h"

namespace {

using escgp::fixtures::Bytes;

// The stream as loading leaves it: its bytes, then the 2000 zero bytes of the tail.
struct Stream {
    Bytes bytes;
    explicit Stream(Bytes b) : bytes(std::move(b)) { bytes.resize(bytes.size() + 2000, 0); }
};

// Expands into a fresh zero-filled buffer of the image's rows plus 64 spare bytes, as
// allocation makes it, and returns the rows (the spare bytes are checked to stay zero).
Bytes Expand(const Bytes& code, uint16_t width, uint16_t height) {
    const Stream stream{code};
    const size_t pad = (4 - width % 4) % 4;
    const size_t size = size_t{height} * (width + pad);
    Bytes buffer(size + 64, 0);
    EscGpExpandPixelStream(stream.bytes.data(), stream.bytes.size(), buffer.data(), width, height);
    for (size_t i = size; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0) << "spare byte " << i;
    buffer.resize(size);
    return buffer;
}

Bytes Prefix(const Bytes& bytes, size_t n) { return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(n)); }

TEST(ExpandPixelStream, EndCodeAloneLeavesZeros) {
    EXPECT_EQ(Expand({15, 32, 33}, 4, 2), Bytes(8, 0));
}

TEST(ExpandPixelStream, LiteralsAndRuns) {
    // 32 -> 16, 255 -> 239, 14 -> 14; run 0,0,7 is one 7; run 0,0,15 gives the value 15
    const Bytes out = Expand({32, 255, 14, 0, 0, 7, 0, 0, 15, 15}, 8, 1);
    EXPECT_EQ(out, (Bytes{16, 239, 14, 7, 15, 0, 0, 0}));
}

TEST(ExpandPixelStream, LongestRunAndLongestCopy) {
    Bytes big = Expand({13, 255, 7, 15}, 3584, 1);
    EXPECT_EQ(big, Bytes(3584, 7));
    // 4096 distinct-ish bytes, then copy 256 of them from 4096 back.
    Bytes code;
    for (int i = 0; i < 4096; ++i) code.push_back(static_cast<uint8_t>(32 + i % 200));
    code.insert(code.end(), {31, 255, 255, 15});
    const Bytes out = Expand(code, 4352, 1);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(out[4096 + i], out[i]) << i;
}

// The group-of-four copy for distances below 4: each case gives the bytes before the copy
// (as literals), the distance, the length, and every byte of the row afterwards.
struct CopyCase {
    Bytes before;
    uint8_t distance, length;
    Bytes produced;
};
const CopyCase kCopyCases[] = {
    {{11}, 1, 3, {11, 11, 11, 11}},
    {{11}, 1, 4, {11, 11, 0, 0, 0}},
    {{11}, 1, 6, {11, 11, 0, 0, 0, 0, 0}},
    {{11, 22}, 2, 3, {11, 22, 11, 22, 11}},
    {{11, 22}, 2, 5, {11, 22, 11, 22, 0, 0, 0}},
    {{11, 22, 33}, 3, 4, {11, 22, 33, 11, 22, 33, 0}},
    {{11, 22, 33}, 3, 5, {11, 22, 33, 11, 22, 33, 0, 22}},
    {{11, 22, 33}, 3, 9, {11, 22, 33, 11, 22, 33, 0, 22, 33, 0, 0, 33}},
    {{11, 22, 33, 44}, 4, 6, {11, 22, 33, 44, 11, 22, 33, 44, 11, 22}},
};

void PrintTo(const CopyCase& c, std::ostream* os) {
    *os << "distance " << int{c.distance} << " length " << int{c.length};
}

class ShortDistanceCopy : public ::testing::TestWithParam<CopyCase> {};

TEST_P(ShortDistanceCopy, MatchesGroupOfFourRule) {
    const CopyCase& c = GetParam();
    Bytes code = escgp::fixtures::LiteralStream(c.before);
    code.pop_back();  // the end code
    code.insert(code.end(), {16, static_cast<uint8_t>(c.distance - 1),
                             static_cast<uint8_t>(c.length - 1), 15});
    const uint16_t width = 16;  // one row; no padding inside it
    const Bytes out = Expand(code, width, 1);
    EXPECT_EQ(Prefix(out, c.produced.size()), c.produced);
    for (size_t i = c.produced.size(); i < width; ++i) EXPECT_EQ(out[i], 0) << i;
}

INSTANTIATE_TEST_SUITE_P(Table, ShortDistanceCopy, ::testing::ValuesIn(kCopyCases));

TEST(ExpandPixelStream, RowPaddingFollowsTheCodeThatReachesTheRowEnd) {
    // Width 5: five literals then padding of 3.
    EXPECT_EQ(Expand({48, 49, 50, 51, 52, 15}, 5, 2),
              (Bytes{32, 33, 34, 35, 36, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // A run of 7 passes the first row end: all 7 bytes, then the padding, then column 2.
    EXPECT_EQ(Expand({0, 6, 9, 48, 49, 50, 15}, 5, 2),
              (Bytes{9, 9, 9, 9, 9, 9, 9, 0, 0, 0, 32, 33, 34, 0, 0, 0}));
    // Width 1 pads every row with three zeros.
    EXPECT_EQ(Expand({48, 49, 15}, 1, 2), (Bytes{32, 0, 0, 0, 33, 0, 0, 0}));
    // Width 4: never any padding, even when a code spans rows.
    EXPECT_EQ(Expand({0, 5, 9, 48, 49, 15}, 4, 2), (Bytes{9, 9, 9, 9, 9, 9, 32, 33}));
}

TEST(ExpandPixelStream, CodePassingTwoRowEndsPadsOnceNowAndOnceAfterTheNextCode) {
    // Width 3 (pad 1): a run of 7 passes two row ends; column count 7-3 = 4, still >= 3,
    // so the next code (a literal) is followed by the second padding.
    const Bytes out = Expand({0, 6, 9, 48, 49, 15}, 3, 3);
    EXPECT_EQ(out, (Bytes{9, 9, 9, 9, 9, 9, 9, 0, 32, 0, 33, 0}));
}

TEST(ExpandPixelStream, BackReferenceCountsPaddingBytes) {
    // Width 2 (pad 2): after two literals and the padding, distance 4 reaches the first pixel.
    const Bytes out = Expand({48, 49, 16, 3, 1, 15}, 2, 2);
    EXPECT_EQ(out, (Bytes{32, 33, 0, 0, 32, 33, 0, 0}));
    // A copy reaching across the row end carries the padding zeros along.
    const Bytes across = Expand({48, 49, 50, 16, 3, 3, 15}, 3, 3);
    EXPECT_EQ(across, (Bytes{32, 33, 34, 0, 32, 33, 34, 0, 0, 0, 0, 0}));
}

TEST(ExpandPixelStream, ReadBoundIsWidthTimesHeightBytes) {
    // 10 x 10: the bound is 100 stream bytes. 99 literals of 16, then a 3-byte run starting
    // at the 100th byte is read whole; a literal at the 101st would not be.
    Bytes code(99, 32);
    code.insert(code.end(), {0, 0, 200});
    code.push_back(33);
    const Bytes out = Expand(code, 10, 10);
    // 99 literals + padding for each of 9 finished rows (pad 2), then the run.
    EXPECT_EQ(out[9 * 12 + 8], 16);
    EXPECT_EQ(out[9 * 12 + 9], 200);
    // With the run moved one byte later it lies beyond the bound and is never read.
    Bytes late(100, 32);
    late.insert(late.end(), {0, 0, 200});
    const Bytes out2 = Expand(late, 10, 10);
    EXPECT_EQ(out2[9 * 12 + 9], 16);
}

TEST(ExpandPixelStream, StreamRunningIntoZeroTailChangesNothing) {
    // The tail's zeros are runs of one zero byte each.
    const Bytes out = Expand({48}, 4, 4);
    EXPECT_EQ(out[0], 32);
    EXPECT_EQ(Bytes(out.begin() + 1, out.end()), Bytes(15, 0));
}

TEST(ExpandPixelStream, OverflowingCodeWritesWhatFitsAndEnds) {
    // Width 4 x 1: a run of 6 fills the row and stops; the literal after it is not read.
    EXPECT_EQ(Expand({0, 5, 9, 48}, 4, 1), (Bytes{9, 9, 9, 9}));
    // A copy of 8 from distance 2 into a 4 x 1 buffer: groups stop at the end.
    EXPECT_EQ(Expand({48, 49, 16, 1, 7}, 4, 1), (Bytes{32, 33, 32, 33}));
}

TEST(ExpandPixelStream, BackReferenceBeforeTheBufferEndsDecoding) {
    EXPECT_EQ(Expand({48, 16, 1, 0, 49, 15}, 4, 1), (Bytes{32, 0, 0, 0}));
    EXPECT_EQ(Expand({16, 0, 0, 48}, 4, 1), Bytes(4, 0));
}

TEST(ExpandPixelStream, ThreeByteCodeNeedsAllItsBytesReadable) {
    // Only two readable bytes: the run's operands are missing, so nothing happens.
    Bytes buffer(8 + 64, 0);
    const uint8_t stream[2] = {0, 3};
    EscGpExpandPixelStream(stream, 2, buffer.data(), 4, 2);
    EXPECT_EQ(buffer, Bytes(72, 0));
}

}  // namespace
