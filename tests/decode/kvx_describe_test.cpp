// The description of a KVX file (EscGpDescribeKvx): the chunk map, the stream's extent and
// the findings with their severities; and the agreement of the description, the decoder and
// the IO procedure's header step on every truncation and one-byte change of a valid file.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "decode/kvx_walk.h"
#include "escgp/decode.h"
#include "escgp/kvx_describe.h"
#include "escgp/kvx_format.h"
#include "internal/owned.h"
#include "mmio/io_procedure.h"
#include "mmio/procedures.h"
#include "fixtures/kvx_builder.h"

namespace {

using escgp::fixtures::Bytes;
using escgp::fixtures::KvxBuilder;
using escgp::fixtures::LiteralStream;

// Lets unique_ptr give a description back through the library's own release call instead of
// delete; unique_ptr skips the call for a null pointer.
struct Releaser {
    void operator()(EscGpKvxDescription* d) const noexcept { EscGpReleaseKvxDescription(d); }
};
using Description = std::unique_ptr<EscGpKvxDescription, Releaser>;

// Exact-size copies: the sanitizers see any read past the bytes given.
Description Describe(const Bytes& file, uint32_t want = ESCGP_KVX_DESCRIBED) {
    // The extra byte keeps the allocation non-empty for an empty file. The call below is given
    // file.size(), so the byte is not part of the input.
    const auto copy = std::make_unique<uint8_t[]>(file.size() + 1);
    // An empty vector's data() may be null, and memcpy must not be given a null pointer even for a
    // length of 0.
    if (!file.empty()) std::memcpy(copy.get(), file.data(), file.size());
    // Starts as a non-null junk value, so that a failing call which leaves the output untouched is
    // caught by the null check below.
    EscGpKvxDescription* d = reinterpret_cast<EscGpKvxDescription*>(1);
    const uint32_t status = EscGpDescribeKvx(copy.get(), file.size(), &d);
    EXPECT_EQ(status, want) << "have status " << status << ", want " << want;
    if (status != ESCGP_KVX_DESCRIBED) {
        EXPECT_EQ(d, nullptr) << "a failed call hands out a result";
    }
    // On failure the pointer is dropped, not wrapped: it could still be the junk value above,
    // which the deleter must not see. Callers therefore test the result for null before using it.
    return Description{status == ESCGP_KVX_DESCRIBED ? d : nullptr};
}

// Copies the texts of one severity in the order of the findings; being copies, they stay valid
// after the description is released.
std::vector<std::string> Texts(const EscGpKvxDescription& d, uint32_t severity) {
    std::vector<std::string> texts;
    for (uint32_t i = 0; i < d.findingCount; ++i)
        if (d.findings[i].severity == severity) texts.emplace_back(d.findings[i].text);
    return texts;
}

// Values climb from `first` and start again after 200 of them. The default gives 16 to 215, inside
// the range 16 to 239 that a one-byte literal code (value + 16) can express.
Bytes Pixels(size_t count, uint8_t first = 16) {
    Bytes p;
    for (size_t i = 0; i < count; ++i) p.push_back(static_cast<uint8_t>(first + i % 200));
    return p;
}

TEST(DescribeKvx, CleanFileListsEveryChunkWithItsOffset) {
    const Bytes file = KvxBuilder{}
                           .Form("KVZ fmt ")
                           .FormatBody({1, 2, 3, 4, 5})  // odd length: no pad byte follows
                           .Chunk("anim", {9, 9, 9})
                           .PaletteEntries({{10, 20, 30}})
                           .Bitmap(5, 3, LiteralStream(Pixels(15)))
                           .Build();
    const Description d = Describe(file);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->form, "KVZ fmt ");
    EXPECT_EQ(d->fileSize, file.size());
    // The RIFF size leaves out the four tag bytes and the size field itself, hence 8 less than the
    // file.
    EXPECT_EQ(d->riffSize, file.size() - 8);
    ASSERT_EQ(d->chunkCount, 4u);
    // The format tag is the second half of the form, at 12. Its body starts at 20 and is 5 bytes
    // long, so "anim" is at 25; 8 header bytes and 3 of body lead to 36. The palette body is 39
    // bytes: 36 ahead of the colours, the 32-byte mask among them, and 3 for one colour.
    const std::vector<std::pair<std::string, uint64_t>> want = {
        {"fmt ", 12}, {"anim", 25}, {"pal ", 36}, {"bmp ", 36 + 8 + 39}};
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(d->chunks[i].tagText, want[i].first) << "chunk " << i;
        // The raw tag is compared as exactly four bytes, so the check does not rely on a
        // terminating zero behind it.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(d->chunks[i].tag), 4), want[i].first);
        EXPECT_EQ(d->chunks[i].offset, want[i].second) << "chunk " << i;
    }
    // Lengths are those of the body without the 8-byte chunk header: 25 - 12 - 8 = 5.
    EXPECT_EQ(d->chunks[0].length, 5u);
    EXPECT_EQ(d->chunks[1].length, 3u);
    EXPECT_EQ(d->hasBitmap, 1u);
    EXPECT_EQ(d->width, 5u);
    EXPECT_EQ(d->height, 3u);
    // The stream follows the chunk header (8 bytes) and 24 bytes of picture header: 83 + 8 + 24 =
    // 115.
    EXPECT_EQ(d->streamOffset, d->chunks[3].offset + 8 + 24);
    EXPECT_EQ(d->streamLength, 15u) << "the read bound (15 bytes) stops before the end code";
    EXPECT_EQ(d->streamEnded, 0u);
    // Both byte counts include row padding: 5 pixels are padded to 8 bytes, times 3 rows.
    EXPECT_EQ(d->bytesProduced, 24u);
    EXPECT_EQ(d->bytesExpected, 24u);
    // The message is evaluated only when the check fails, that is when there is at least one
    // finding, so findings[0] is not read from an empty list.
    EXPECT_EQ(d->findingCount, 0u) << d->findings[0].text;
    EXPECT_EQ(d->problemCount, 0u);
}

TEST(DescribeKvx, StreamClosedByTheEndCodeBeforeItsBound) {
    // A run of 12 bytes: 3 stream bytes for 12 pixels, then the end code.
    const Description d = Describe(KvxBuilder{}.Bitmap(4, 3, {0, 11, 7, 15}).Build());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->streamEnded, 1u);
    // The end code counts as part of the stream: 3 bytes of run and 1 of end code, well under the
    // bound of 4 x 3 = 12.
    EXPECT_EQ(d->streamLength, 4u);
    EXPECT_EQ(d->problemCount, 0u);
}

// Describe itself checks the status and that no result is handed out, so the returned null can be
// dropped.
TEST(DescribeKvx, NotAContainer) {
    Describe(Bytes{'R', 'I', 'F', 'F'}, ESCGP_KVX_NOT_KVX);
    // Everything but the form is a valid file, so the refusal can come from the form alone.
    Describe(KvxBuilder{}.Form("WAVEfmt ").Bitmap(1, 1, {32}).Build(), ESCGP_KVX_NOT_KVX);
    Describe(Bytes{}, ESCGP_KVX_NOT_KVX);
    Bytes head16 = KvxBuilder{}.Bitmap(1, 1, {32}).Build();
    head16.resize(16);  // the form is there, the format chunk's length is not
    Describe(head16, ESCGP_KVX_NOT_KVX);
}

TEST(DescribeKvx, ArgumentsAreChecked) {
    EXPECT_EQ(EscGpDescribeKvx("RIFF", 4, nullptr), ESCGP_KVX_BAD_ARGUMENT);
    // The junk start value shows that a refused argument still clears the output.
    EscGpKvxDescription* d = reinterpret_cast<EscGpKvxDescription*>(1);
    EXPECT_EQ(EscGpDescribeKvx(nullptr, 20, &d), ESCGP_KVX_BAD_ARGUMENT);
    EXPECT_EQ(d, nullptr);
    // Releasing null must do nothing; the check is that the call returns.
    EscGpReleaseKvxDescription(nullptr);
}

// One finding a file must hold, by kind, with its severity and a part of its text.
struct Want {
    uint32_t kind;
    uint32_t severity;
    std::string text;
};

struct FindingCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold letters
    // and digits only.
    const char* name;
    Bytes file;
    std::vector<Want> findings;  // every finding, in the order met
    // Problems do not rule out a picture: TruncatedStream has two of them and still expects true
    // here.
    bool hasBitmap;
};

// Writes `count` empty chunks of 8 bytes each, then optionally the picture as the last chunk.
// `count` leaves out the format chunk, as does the decoder's limit of 2000: after 1999 of these
// the picture is the 2000th chunk and is found, after 2000 it comes too late.
Bytes WithManyChunks(int count, bool bitmap) {
    KvxBuilder b;
    for (int i = 0; i < count; ++i) b.Chunk("anim", {});
    if (bitmap) b.Bitmap(1, 1, {32, 15});
    return b.Build();
}

// Offsets in the texts follow from an empty format body, which puts the next chunk at 20. A
// one-pixel picture with an end code takes 8 + 24 + 2 = 34 bytes and ends at 54, so in
// TrailingChunks the 10-byte "anim" chunk puts "xtra" at 64. The same 54 bytes give the 46 of
// WrongRiffSize.
std::vector<FindingCase> FindingCases() {
    const Bytes good = KvxBuilder{}.Bitmap(8, 8, LiteralStream(Pixels(64))).Build();
    Bytes truncated = good;
    // The stream is 64 literals and the end code. Cutting 20 bytes takes the end code and 19
    // literals, which leaves the 45 pixels named below; the RIFF size still states the uncut
    // length and so no longer matches.
    truncated.resize(good.size() - 20);
    Bytes mask(32, 0);
    // The mask has one bit per colour. Eight set bits call for 36 + 8 x 3 = 60 bytes, while two
    // colours make a chunk of 36 + 2 x 3 = 42.
    mask[0] = 0xFF;  // eight colours called for, two given
    constexpr uint32_t N = ESCGP_KVX_NOTE, P = ESCGP_KVX_PROBLEM;
    // One kind can carry either severity. A chunk past the end is a note once the picture has been
    // found (TrailingChunks) and a problem before that (ChunkPastEnd). A short stream is a note
    // when the end code or the read bound closes it, and a problem when the file's end or a bad
    // back-reference stops it. A short palette is a note while the bytes after it can fill the
    // gap.
    return {
        {"Valid", good, {}, true},
        // The decoder's rules define every pixel of these: notes, not problems.
        {"EarlyEndCode", KvxBuilder{}.Bitmap(4, 4, {32, 33, 15}).Build(),
         {{ESCGP_KVX_FINDING_SHORT_STREAM, N,
           "the stream describes 2 of the picture's 16 bytes (padding included) before its end code; the rest stays 0"}},
         true},
        // Three runs of one pixel use the 9-byte read bound of a 3 x 3 picture.
        {"ReadBoundBeforeThePictureIsFull", KvxBuilder{}.Bitmap(3, 3, {0, 0, 7, 0, 0, 7, 0, 0, 7, 32}).Build(),
         {{ESCGP_KVX_FINDING_SHORT_STREAM, N, "describes 4 of the picture's 12 bytes (padding included) within its read bound"}},
         true},
        // Width 5: a run of 9 passes two row ends, so the second row's padding is never
        // written; the end code follows. Every pixel is defined.
        {"LastPaddingPassed", KvxBuilder{}.Bitmap(5, 2, {0, 8, 7, 15}).Build(),
         {{ESCGP_KVX_FINDING_SHORT_STREAM, N, "describes 12 of the picture's 16 bytes"}},
         true},
        {"TrailingChunks",
         KvxBuilder{}.Bitmap(1, 1, {32, 15}).Chunk("anim", {1, 2}).ChunkWithLength("xtra", 99, {}).Build(),
         {{ESCGP_KVX_FINDING_CHUNK_PAST_END, N, "chunk \"xtra\" at offset 64 states 99 bytes, past the end of the file"}},
         true},
        {"TrailingBytes", KvxBuilder{}.Bitmap(1, 1, {32, 15}).Raw({1, 2, 3}).Build(),
         {{ESCGP_KVX_FINDING_SHORT_TAIL, N, "3 bytes after the last chunk are too few for a chunk header"}},
         true},
        {"TruncatedStream", truncated,
         {{ESCGP_KVX_FINDING_RIFF_SIZE_MISMATCH, N, "the RIFF size is not the file size less 8 (" +
                                                        std::to_string(truncated.size() - 8) + ")"},
          {ESCGP_KVX_FINDING_STREAM_PAST_END, P, "the stream runs past the end of the file"},
          {ESCGP_KVX_FINDING_SHORT_STREAM, P, "describes 45 of the picture's 64"}},
         true},
        {"CutCode", KvxBuilder{}.Bitmap(4, 4, {32, 0}).Build(),
         {{ESCGP_KVX_FINDING_LAST_CODE_CUT_OFF, P, "the stream's last code is cut off by the end of the file"},
          {ESCGP_KVX_FINDING_SHORT_STREAM, P, "describes 1 of the picture's 16"}},
         true},
        {"BadBackReference", KvxBuilder{}.Bitmap(4, 4, {32, 16, 5, 0, 15}).Build(),
         {{ESCGP_KVX_FINDING_BACK_REFERENCE_BEFORE_START, P,
           "a back-reference at stream byte 1 reaches before the first pixel"},
          {ESCGP_KVX_FINDING_SHORT_STREAM, P, "describes 1 of the picture's 16"}},
         true},
        {"TooManyPixels", KvxBuilder{}.Bitmap(2, 2, {0, 9, 7, 15}).Build(),
         {{ESCGP_KVX_FINDING_TOO_MANY_PIXELS, N, "the stream holds more pixels than the picture"}},
         true},
        {"NoBitmap", KvxBuilder{}.Chunk("anim", {1}).Build(),
         {{ESCGP_KVX_FINDING_NO_BITMAP, P, "no \"bmp \" chunk holds a picture"}},
         false},
        {"WrongRiffSize", KvxBuilder{}.RiffSize(7).Bitmap(1, 1, {32, 15}).Build(),
         {{ESCGP_KVX_FINDING_RIFF_SIZE_MISMATCH, N, "the RIFF size is not the file size less 8 (46)"}},
         true},
        {"RiffSizeZero", KvxBuilder{}.RiffSize(0).Bitmap(1, 1, {32, 15}).Build(),
         {{ESCGP_KVX_FINDING_RIFF_SIZE_ZERO, P, "the RIFF size is 0, which the decoder refuses"}},
         true},
        {"FormatChunkPastEnd", [] {
             // The stated size is that of the file after the cut, 21 - 8 = 13, so no size mismatch
             // joins the expected findings. The cut leaves one of the three body bytes.
             Bytes f = KvxBuilder{}.RiffSize(13).FormatBody({1, 2, 3}).Build();
             f.resize(21);
             return f;
         }(),
         {{ESCGP_KVX_FINDING_FORMAT_CHUNK_PAST_END, P, "the format chunk runs past the end of the file"},
          {ESCGP_KVX_FINDING_NO_BITMAP, P, "no \"bmp \" chunk"}},
         false},
        {"ChunkPastEnd", KvxBuilder{}.ChunkWithLength("anim", 0xFFFFFFF0u, {}).Bitmap(1, 1, {32}).Build(),
         {{ESCGP_KVX_FINDING_CHUNK_PAST_END, P, "chunk \"anim\" at offset 20 states 4294967280 bytes"},
          {ESCGP_KVX_FINDING_NO_BITMAP, P, "no \"bmp \" chunk"}},
         false},
        {"BitmapCutOff", KvxBuilder{}.Raw({'b', 'm', 'p', ' ', 24, 0, 0, 0, 1, 0, 1, 0}).Build(),
         {{ESCGP_KVX_FINDING_BITMAP_CUT_OFF, P, "the \"bmp \" chunk is cut off before its stream"},
          {ESCGP_KVX_FINDING_CHUNK_PAST_END, P, "chunk \"bmp \" at offset 20 states 24 bytes"}},
         false},
        {"ShortPalette", KvxBuilder{}.Palette(mask, {1, 2, 3, 4, 5, 6}).Bitmap(1, 1, {32}).Build(),
         {{ESCGP_KVX_FINDING_PALETTE_SHORT, N,
           "chunk \"pal \" at offset 20 holds 42 bytes; its mask calls for 60, read from the bytes after it"}},
         true},
        // All 256 colours called for, one given: the bytes after the chunk run out first.
        {"ShortPalettePastTheEnd", KvxBuilder{}.Palette(Bytes(32, 0xFF), {1, 2, 3}).Bitmap(1, 1, {32, 15}).Build(),
         {{ESCGP_KVX_FINDING_PALETTE_SHORT, P, "its mask calls for 804, past the end of the file"}},
         true},
        {"BitmapAfterTheDecodersLimit", WithManyChunks(2000, true),
         {{ESCGP_KVX_FINDING_BITMAP_AFTER_LIMIT, P, "the \"bmp \" chunk comes after the decoder's limit of 2000 chunks"}},
         false},
        {"BitmapAtTheDecodersLimit", WithManyChunks(1999, true), {}, true},
        {"MoreChunksThanListed", WithManyChunks(10001, false),
         {{ESCGP_KVX_FINDING_CHUNK_LIST_LIMIT, N, "more than 10000 chunks; the list stops here"},
          {ESCGP_KVX_FINDING_NO_BITMAP, P, "no \"bmp \" chunk"}},
         false},
        {"NoPixelsZeroWide", KvxBuilder{}.Bitmap(0, 5, {15}).Build(), {}, true},
    };
}

class DescribeKvxFindings : public ::testing::TestWithParam<FindingCase> {};
// Checks the findings one by one against the table, in order, so a change in the order of
// reporting fails here as well as a changed text or severity.
TEST_P(DescribeKvxFindings, AreReportedWithTheirSeverity) {
    const FindingCase& c = GetParam();
    const Description d = Describe(c.file);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->hasBitmap, c.hasBitmap ? 1u : 0u);
    // Must stop the test on a mismatch, because the loop below indexes the reported findings by
    // the table's count. The message guards findings[0], since the reported list may be the empty
    // one.
    ASSERT_EQ(d->findingCount, c.findings.size())
        << "have " << d->findingCount << " findings, want " << c.findings.size()
        << (d->findingCount ? std::string{"; the first: "} + d->findings[0].text : "");
    uint32_t problems = 0;
    for (size_t i = 0; i < c.findings.size(); ++i) {
        const EscGpKvxFinding& f = d->findings[i];
        EXPECT_EQ(f.kind, c.findings[i].kind) << "finding " << i << ": " << f.text;
        EXPECT_EQ(f.severity, c.findings[i].severity) << "finding " << i << ": " << f.text;
        EXPECT_NE(std::string{f.text}.find(c.findings[i].text), std::string::npos)
            << "have \"" << f.text << "\", want a text holding \"" << c.findings[i].text << "\"";
        // Counted from the reported findings rather than the table, so the check below ties
        // problemCount to the list it summarises.
        problems += f.severity == ESCGP_KVX_PROBLEM ? 1 : 0;
    }
    EXPECT_EQ(d->problemCount, problems);
}
// Each case runs as a test of its own, named after the case, so a failure points at the row of the
// table.
INSTANTIATE_TEST_SUITE_P(Files, DescribeKvxFindings, ::testing::ValuesIn(FindingCases()),
                         [](const auto& param) { return std::string{param.param.name}; });

TEST(DescribeKvx, ChunkListStopsAtItsLimit) {
    // The file holds 10002 chunks, the format chunk included, one more than the list takes.
    const Description d = Describe(WithManyChunks(10001, false));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->chunkCount, 10001u) << "the format chunk and 10000 more";
    // Entry 0 is the format chunk and entry i lies at 20 + (i - 1) x 8, so the last one listed,
    // entry 10000, is at 80012.
    EXPECT_EQ(d->chunks[10000].offset, 20u + 9999u * 8u);
}

// Checks the numbers of a picture without pixels; the NoPixelsZeroWide case above checks that the
// same file yields no findings.
TEST(DescribeKvx, ZeroByFivePictureIsCleanAndEmpty) {
    const Description d = Describe(KvxBuilder{}.Bitmap(0, 5, {15}).Build());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->width, 0u);
    EXPECT_EQ(d->height, 5u);
    EXPECT_EQ(d->bytesExpected, 0u);
    EXPECT_EQ(d->streamLength, 0u) << "the read bound is 0: not even the end code is read";
    EXPECT_EQ(d->streamEnded, 0u);
}

TEST(DescribeKvx, EveryTruncationOfAGoodFileIsWalkedSafely) {
    const Bytes good = KvxBuilder{}.PaletteEntries({{1, 2, 3}}).Bitmap(7, 5, LiteralStream(Pixels(35))).Build();
    {
        const Description d = Describe(good);
        ASSERT_NE(d, nullptr);
        // Without a clean starting point, problems found in the cut files would prove nothing
        // about the cut.
        ASSERT_EQ(d->problemCount, 0u);
    }
    // The last byte is the end code, which lies beyond the read bound of 35 bytes: without it
    // the file still decodes to the same picture.
    for (size_t n = 0; n + 1 < good.size(); ++n) {
        const Bytes cut(good.begin(), good.begin() + static_cast<ptrdiff_t>(n));
        EscGpKvxDescription* raw = nullptr;
        // Describe is not used here because it expects one fixed status, while the shortest cuts
        // are not recognised as a container at all; those are passed over.
        if (EscGpDescribeKvx(cut.data(), cut.size(), &raw) != ESCGP_KVX_DESCRIBED) continue;
        const Description d{raw};
        EXPECT_NE(d->problemCount, 0u) << "a file cut to " << n << " bytes looks clean";
        // The count alone is not enough: the list must also hold a problem that a reader can see.
        EXPECT_FALSE(Texts(*d, ESCGP_KVX_PROBLEM).empty());
    }
}

// ---- agreement of the description, the decoder and the header step --------------------

struct Outcome {
    bool decoded = false;      // the decoder returned a picture
    bool walked = false;       // the decoder's walk reached a picture
    bool header = false;       // the IO procedure's header step accepted the file
    // Meaningful only when `decoded` is set; `stepHeader` likewise depends on `header`.
    MMIMAGEHEADER decodedHeader{};
    MMIMAGEHEADER stepHeader{};
    escgp::kvx::ContainerWalk walk;
};

// Runs the decoder, its container walk and the header step on the same bytes and records what each
// made of them. The pixels are not kept, only whether there were any.
Outcome Read(const Bytes& content) {
    Bytes loaded = content;
    // Loading leaves zero bytes behind the content, and the decoder is to be tried under the same
    // conditions. The decoder and the reader are told the content's length; the walk gets a view
    // that takes in the tail too.
    loaded.resize(content.size() + ESCGP_LOAD_ZERO_TAIL, 0);
    Outcome o;
    const escgp::OwnedBuffer pixels = escgp::AdoptBuffer(
        EscGpDecodeKvxImage(loaded.data(), static_cast<uint32_t>(content.size()), &o.decodedHeader));
    o.decoded = pixels != nullptr;
    o.walk = escgp::kvx::WalkContainer(escgp::ByteView{loaded}, escgp::kvx::WalkMode::kDecode, nullptr);
    o.walked = o.walk.hasBitmap;
    const auto reader = escgp::mmio::kKvxProcedure.openReader({loaded.data(), content.size()});
    // A missing reader counts as a refused header, and the test before the call keeps a null one
    // from being used.
    o.header = reader && reader->ReadHeader(&o.stepHeader);
    return o;
}

// Compares blue, green and red of all 256 entries and no other member. `b` must point to at least
// 256 colours.
bool SameColours(const MMIMAGEHEADER& a, const RGB2* b) {
    for (int i = 0; i < 256; ++i)
        if (a.bmiColors[i].bBlue != b[i].bBlue || a.bmiColors[i].bGreen != b[i].bGreen ||
            a.bmiColors[i].bRed != b[i].bRed)
            return false;
    return true;
}

// Takes the decoder's walk as the reference: first the decoder and the header step are held
// against it, then the description. An ASSERT leaves only this function, so a loop in the caller
// goes on to its next file.
void ExpectAgreement(const Bytes& file, const std::string& what) {
    SCOPED_TRACE(what);
    const Outcome o = Read(file);
    ASSERT_EQ(o.decoded, o.walked) << "the decoder and its walk disagree";
    // A picture with a zero side still decodes, but the header step accepts only one that has
    // pixels; the two flags may differ for that reason alone.
    const bool hasPixels = o.walked && o.walk.width != 0 && o.walk.height != 0;
    ASSERT_EQ(o.header, hasPixels) << "have header step " << o.header << ", want " << hasPixels;
    if (o.decoded) {
        EXPECT_EQ(o.decodedHeader.bmiHeader.cx, o.walk.width);
        EXPECT_EQ(o.decodedHeader.bmiHeader.cy, o.walk.height);
        EXPECT_TRUE(SameColours(o.decodedHeader, o.walk.palette.data()));
    }
    if (o.header) {
        EXPECT_EQ(o.stepHeader.bmiHeader.cx, o.walk.width);
        EXPECT_EQ(o.stepHeader.bmiHeader.cy, o.walk.height);
        EXPECT_TRUE(SameColours(o.stepHeader, o.walk.palette.data()));
    }

    EscGpKvxDescription* raw = nullptr;
    // The description sees the file without the zero tail, so on a cut file it can stop earlier
    // than the decoder does.
    const uint32_t status = EscGpDescribeKvx(file.data(), file.size(), &raw);
    // Takes ownership before the status is looked at, so every way out releases the result. This
    // relies on a failing call leaving null.
    const Description d{raw};
    if (status != ESCGP_KVX_DESCRIBED) {
        EXPECT_EQ(status, ESCGP_KVX_NOT_KVX);
        // A container the description does not recognise holds no picture for the decoder
        // either: where the zero tail completes a cut head, it holds no "bmp " chunk.
        EXPECT_FALSE(o.decoded);
        return;
    }
    // A picture the description finds before any chunk runs out is the one the decoder
    // reads, unless the RIFF size keeps the decoder away; a file it calls clean decodes.
    const bool riffZero = d->riffSize == 0;
    // A RIFF size of 0 is the one case left out: the description still finds the picture there,
    // and reports as a problem that the decoder refuses the file.
    if (d->hasBitmap && !riffZero) {
        EXPECT_TRUE(o.decoded) << "the description finds a picture the decoder refuses";
        EXPECT_EQ(d->width, o.walk.width);
        EXPECT_EQ(d->height, o.walk.height);
        // The two offsets can be compared directly, because the tail is added at the end and moves
        // nothing.
        EXPECT_EQ(d->streamOffset, o.walk.streamOffset);
    }
    if (d->problemCount == 0) {
        EXPECT_TRUE(o.decoded) << "a clean description of a file that does not decode";
    }
    if (!o.decoded) {
        EXPECT_NE(d->problemCount, 0u) << "a file that does not decode described as clean";
    }
}

// The stream gives 40 40 from the run and 32 from the literal, then one padding byte. The
// back-reference copies 3 bytes from 4 back, which repeats the row. It starts at stream byte 4,
// inside the read bound of 6, and is read whole; the end code at byte 7 lies beyond the bound.
Bytes SmallValidFile() {
    // A palette, a chunk to pass over, and a stream with a run, a back-reference, literals
    // and the end code, for a picture with row padding.
    return KvxBuilder{}
        .PaletteEntries({{1, 2, 3}, {4, 5, 6}})
        .Chunk("anim", {7})
        .Bitmap(3, 2, {0, 1, 40, 48, 16, 3, 2, 15})
        .Build();
}

TEST(DescribeKvxAgreement, ValidFileDecodesCleanly) {
    const Bytes file = SmallValidFile();
    const Description d = Describe(file);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->problemCount, 0u) << (d->findingCount ? d->findings[0].text : "");
    const Outcome o = Read(file);
    EXPECT_TRUE(o.decoded);
    EXPECT_TRUE(o.header);
    // A fixed value from the second palette entry, {4, 5, 6} with red first. The agreement checks
    // compare readers with each other and would not notice the same mistake in all of them.
    EXPECT_EQ(o.stepHeader.bmiColors[1].bRed, 4);
}

TEST(DescribeKvxAgreement, EveryTruncation) {
    const Bytes file = SmallValidFile();
    // Runs from the empty file to the whole one, both included.
    for (size_t n = 0; n <= file.size(); ++n)
        ExpectAgreement(Bytes(file.begin(), file.begin() + static_cast<ptrdiff_t>(n)),
                        "cut to " + std::to_string(n) + " bytes");
}

TEST(DescribeKvxAgreement, EveryOneByteChange) {
    const Bytes file = SmallValidFile();
    for (size_t at = 0; at < file.size(); ++at) {
        // The small values sit at the borders between kinds of stream code: runs up to 13, the
        // literal 14, the end code 15, back-references from 16 to 31, literals from 32. The two
        // flipped bits always differ from the original byte; a fixed value may equal it, and then
        // the unchanged file is checked again.
        for (const uint8_t value : {uint8_t{0}, uint8_t{1}, uint8_t{2}, uint8_t{13}, uint8_t{14}, uint8_t{15},
                                    uint8_t{16}, uint8_t{31}, uint8_t{32}, uint8_t{0x7F}, uint8_t{0xFF},
                                    static_cast<uint8_t>(file[at] ^ 0x01), static_cast<uint8_t>(file[at] ^ 0x80)}) {
            // A fresh copy each time, so no more than one byte differs from the valid file.
            Bytes changed = file;
            changed[at] = value;
            ExpectAgreement(changed, "byte " + std::to_string(at) + " set to " + std::to_string(value));
        }
    }
}

}  // namespace
