// The multimedia layer itself (open, identify, header, read, write, close, the procedure
// registry and the last-error text), driven through a fake procedure so that every step's
// outcome is the layer's own: failures name their cause, a refused step poisons the file,
// reads stop at the end of the picture and the header is parsed once.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "escgp/mmio.h"
#include "support/fake_procedure.h"
#include "support/test_files.h"

namespace escgp::test {
namespace {

// Each test works in its own temporary directory, registers a fake procedure for as long as a
// scope lasts, opens a handle and then checks return values together with the error code or the
// last-error text. One 5 x 2 picture supplies the header for both directions and the pixel bytes
// for reading. The behaviour object stays reachable while the procedure is registered, so a test
// can change how the fake answers between two calls on an open handle. Handles are closed before
// the registration they depend on goes away.
constexpr FOURCC kFake = ESCGP_FOURCC('F', 'A', 'K', 'E');
constexpr FOURCC kAbsent = ESCGP_FOURCC('N', 'O', 'N', 'E');

// Wipes info first, so an error code read afterwards comes from this call and not from an earlier
// one. Fields set by the caller beforehand are lost too.
HMMIO Open(const std::string& path, FOURCC code, uint32_t flags, MMIOINFO& info) {
    info = MMIOINFO{};
    info.fccIOProc = code;
    info.ulTranslate = ESCGP_MMIO_TRANSLATEDATA | ESCGP_MMIO_TRANSLATEHEADER;
    return EscGpMmioOpen(path.c_str(), &info, flags);
}

bool Mentions(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A fake picture of 5 x 2 at 8 bits: 16 bytes of padded rows.
FakeBehaviour FiveByTwo() {
    FakeBehaviour b;
    // The same number is the header length the layer reports when reading and demands when
    // writing.
    b.readHeader.bmiHeader.cbFix = 1116;
    b.readHeader.bmiHeader.cx = 5;
    b.readHeader.bmiHeader.cy = 2;
    b.readHeader.bmiHeader.cPlanes = 1;
    b.readHeader.bmiHeader.cBitCount = 8;
    // A row of 5 bytes is padded to a multiple of 4, giving 8, and two rows make 16.
    b.readHeader.bmiHeader.cbImage = 16;
    // The values run 1, 4, 7 up to 46, all different and none zero, so a lost, repeated or shifted
    // byte shows, in the padding as well.
    for (uint8_t i = 0; i < 16; ++i) b.readPixels.push_back(static_cast<uint8_t>(i * 3 + 1));
    return b;
}

TEST(MmioOpen, AnUnknownOrRemovedProcedureIsNamedInTheFailure) {
    TempDir dir;
    WriteFile(dir / "a.fak", {'F', 'A', 'K', 'E'});
    MMIOINFO info{};
    // The file exists, so the missing procedure is the only reason left for the failure.
    EXPECT_EQ(Open(dir / "a.fak", kAbsent, ESCGP_MMIO_OPEN_READ, info), nullptr);
    EXPECT_EQ(info.ulErrorRet, ESCGP_MMIO_ERR_NO_PROCEDURE);
    EXPECT_TRUE(Mentions(EscGpMmioLastError(), "\"NONE\"")) << "have " << EscGpMmioLastError();
    {
        // The registration ends with this block. The open after it uses the same file and code and
        // differs only in that.
        ScopedProcedure fake{kFake, FiveByTwo()};
        const HMMIO handle = Open(dir / "a.fak", kFake, ESCGP_MMIO_OPEN_READ, info);
        ASSERT_NE(handle, nullptr) << EscGpMmioLastError();
        EXPECT_EQ(info.ulErrorRet, ESCGP_MMIO_ERR_NONE);
        EXPECT_EQ(EscGpMmioClose(handle, 0), 0);
    }
    EXPECT_EQ(Open(dir / "a.fak", kFake, ESCGP_MMIO_OPEN_READ, info), nullptr) << "the procedure was removed";
    EXPECT_EQ(info.ulErrorRet, ESCGP_MMIO_ERR_NO_PROCEDURE);
    // The code in info has no procedure at this point either, yet the expected cause is the path:
    // a null path is reported ahead of the missing procedure.
    EXPECT_EQ(EscGpMmioOpen(nullptr, &info, ESCGP_MMIO_OPEN_READ), nullptr);
    EXPECT_EQ(info.ulErrorRet, ESCGP_MMIO_ERR_CANNOT_OPEN);
    EXPECT_EQ(Open(dir / "missing", kFake, ESCGP_MMIO_OPEN_READ, info), nullptr);
}

TEST(MmioIdentify, GivesTheClaimingProcedureOrAPlainFile) {
    TempDir dir;
    ScopedProcedure fake{kFake, FiveByTwo()};
    WriteFile(dir / "mine", {'F', 'A', 'K', 'E', 1, 2});
    WriteFile(dir / "other", {'Z', 'Z', 'Z', 'Z', 1, 2});
    MMFORMATINFO format{};
    FOURCC storage = 0;
    ASSERT_EQ(EscGpMmioIdentifyFile((dir / "mine").c_str(), nullptr, &format, &storage, 0, 0), 0);
    EXPECT_EQ(format.fccIOProc, kFake);
    EXPECT_STREQ(format.szFormatName, "FAKE");
    EXPECT_STREQ(format.szDefaultFormatExt, "FAK");
    EXPECT_EQ(format.ulMediaType, ESCGP_MMIO_MEDIATYPE_IMAGE);
    EXPECT_EQ(storage, ESCGP_FOURCC_DOS);
    // The storage pointer may be null. format still holds the answer for the first file, so the
    // plain-file values must overwrite it.
    ASSERT_EQ(EscGpMmioIdentifyFile((dir / "other").c_str(), nullptr, &format, nullptr, 0, 0), 0);
    EXPECT_EQ(format.fccIOProc, ESCGP_FOURCC_DOS);
    EXPECT_STREQ(format.szFormatName, "file");
    // A file that cannot be read is an error, unlike a readable file that no procedure claims.
    EXPECT_EQ(EscGpMmioIdentifyFile((dir / "missing").c_str(), nullptr, &format, nullptr, 0, 0), -1);
    EXPECT_TRUE(Mentions(EscGpMmioLastError(), "cannot read")) << "have " << EscGpMmioLastError();
}

TEST(MmioRead, GivesTheHeaderOnceAndStopsAtTheEndOfThePicture) {
    TempDir dir;
    WriteFile(dir / "a.fak", {'F', 'A', 'K', 'E'});
    const FakeBehaviour picture = FiveByTwo();
    ScopedProcedure fake{kFake, picture};
    MMIOINFO info{};
    const HMMIO handle = Open(dir / "a.fak", kFake, ESCGP_MMIO_OPEN_READ, info);
    ASSERT_NE(handle, nullptr) << EscGpMmioLastError();
    int32_t length = 0;
    ASSERT_EQ(EscGpMmioQueryHeaderLength(handle, &length, 0, 0), 0u);
    EXPECT_EQ(length, 1116);
    MMIMAGEHEADER header{};
    int32_t got = 0;
    ASSERT_EQ(EscGpMmioGetHeader(handle, &header, length, &got, 0, 0), 0u);
    EXPECT_EQ(got, 1116);
    EXPECT_EQ(std::memcmp(&header, &picture.readHeader, sizeof header), 0);
    // The header was parsed at the first question: a later change in the reader is not seen.
    fake.behaviour().failReadHeader = true;
    EXPECT_EQ(EscGpMmioGetHeader(handle, &header, length, &got, 0, 0), 0u);

    // The filler 0xEE is not among the picture's values, so an untouched byte after the 16th can
    // be told from a delivered one.
    std::vector<uint8_t> pixels(40, 0xEE);
    EXPECT_EQ(EscGpMmioRead(handle, pixels.data(), 10), 10);
    // The handle keeps its position: 10 of the 16 bytes are gone, so a request for 30 is cut to 6
    // and is not an error.
    EXPECT_EQ(EscGpMmioRead(handle, pixels.data() + 10, 30), 6) << "only 6 bytes are left";
    EXPECT_EQ(EscGpMmioRead(handle, pixels.data() + 16, 30), 0) << "past the end";
    EXPECT_EQ(std::vector<uint8_t>(pixels.begin(), pixels.begin() + 16), picture.readPixels);
    EXPECT_EQ(pixels[16], 0xEE);
    EXPECT_EQ(EscGpMmioRead(handle, pixels.data(), -1), -1);
    EXPECT_EQ(EscGpMmioWrite(handle, pixels.data(), 1), -1) << "a reading handle takes no data";
    EXPECT_EQ(EscGpMmioClose(handle, 0), 0);
}

TEST(MmioRead, RefusedHeadersAndBrokenPixelsAreReportedAndDeliverNothing) {
    TempDir dir;
    WriteFile(dir / "a.fak", {'F', 'A', 'K', 'E'});
    struct Case {
        const char* what;
        bool failHeader, failPixels;
        uint32_t maxPixels;
        const char* message;
    };
    const Case cases[] = {
        {"refused header", true, false, 0, "not a readable FAKE picture"},
        {"too many pixels", false, false, 9, "5 x 2 pixels is larger than allowed"},
        {"broken pixels", false, true, 0, "broken FAKE pixel data"},
    };
    for (const Case& c : cases) {
        FakeBehaviour b = FiveByTwo();
        b.failReadHeader = c.failHeader;
        b.failReadPixels = c.failPixels;
        ScopedProcedure fake{kFake, b};
        MMIOINFO info{};
        // info is filled by hand because Open would clear the pixel limit set below.
        info.fccIOProc = kFake;
        // This slot carries the pixel limit. The picture has 5 x 2 = 10 pixels, one more than the
        // 9 allowed, while 0 sets no limit, as the broken-pixels case gets past the header with
        // it.
        info.aulInfo[1] = c.maxPixels;
        const HMMIO handle = EscGpMmioOpen((dir / "a.fak").c_str(), &info, ESCGP_MMIO_OPEN_READ);
        // Opening succeeds even when the header will be refused, because the header is not parsed
        // until something asks for it.
        ASSERT_NE(handle, nullptr) << c.what;
        uint8_t pixels[16] = {};
        // With broken pixels the header itself is good, so the length query fails only in the
        // other cases. Starting length at -1 proves that a failure sets it to 0.
        if (!c.failPixels) {
            int32_t length = -1;
            EXPECT_EQ(EscGpMmioQueryHeaderLength(handle, &length, 0, 0), 1u) << c.what;
            EXPECT_EQ(length, 0) << c.what;
        }
        // A failed read gives 0, just as the end of the picture does, so the last-error text is
        // what tells the two apart.
        EXPECT_EQ(EscGpMmioRead(handle, pixels, 16), 0) << c.what;
        EXPECT_TRUE(Mentions(EscGpMmioLastError(), c.message)) << c.what << ": have " << EscGpMmioLastError()
                                                               << ", want " << c.message;
        // Closing a reading handle succeeds even after a failure, whereas a failed writing handle
        // returns 1.
        EXPECT_EQ(EscGpMmioClose(handle, 0), 0) << c.what;
    }
}

TEST(MmioWrite, OneHeaderOfTheRightLengthThenDataAndAFailureSticks) {
    TempDir dir;
    ScopedProcedure fake{kFake, {}};
    MMIMAGEHEADER header = FiveByTwo().readHeader;
    const uint8_t data[16] = {1, 2, 3};
    MMIOINFO info{};
    int32_t written = -1;

    HMMIO handle = Open(dir / "short.fak", kFake, ESCGP_MMIO_OPEN_WRITE, info);
    ASSERT_NE(handle, nullptr) << EscGpMmioLastError();
    // Writing too early also fails the file for good, which is why close returns 1 and no file
    // remains.
    EXPECT_EQ(EscGpMmioWrite(handle, data, 16), -1) << "data before the header";
    EXPECT_EQ(EscGpMmioClose(handle, 0), 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "short.fak"));

    // A refused header fails the file: a second try is refused too and close leaves nothing.
    struct Refusal {
        const char* name;
        int32_t length;
        bool procedureRefuses;
        const char* message;
    };
    const Refusal refusals[] = {
        {"length.fak", 1000, false, "the image header must be 1116 bytes"},
        {"refused.fak", 1116, true, "FAKE cannot hold a picture of 8 bits per pixel and 5 x 2 pixels"},
    };
    for (const Refusal& r : refusals) {
        fake.behaviour().refuseHeader = r.procedureRefuses;
        handle = Open(dir / r.name, kFake, ESCGP_MMIO_OPEN_WRITE, info);
        ASSERT_NE(handle, nullptr) << r.name;
        EXPECT_EQ(EscGpMmioSetHeader(handle, &header, r.length, &written, 0, 0), 1u) << r.name;
        EXPECT_EQ(written, 0) << r.name;
        EXPECT_TRUE(Mentions(EscGpMmioLastError(), r.message)) << "have " << EscGpMmioLastError() << ", want " << r.message;
        // The fake accepts headers again and the next call passes the right length, so a second
        // refusal can come only from the failure kept with the handle.
        fake.behaviour().refuseHeader = false;
        EXPECT_EQ(EscGpMmioSetHeader(handle, &header, 1116, &written, 0, 0), 1u) << r.name << ": the failure sticks";
        EXPECT_EQ(EscGpMmioClose(handle, 0), 1) << r.name;
        EXPECT_FALSE(std::filesystem::exists(dir / r.name)) << r.name;
    }

    handle = Open(dir / "good.fak", kFake, ESCGP_MMIO_OPEN_WRITE, info);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(EscGpMmioSetHeader(handle, &header, 1116, &written, 0, 0), 0u);
    EXPECT_EQ(written, 1116);
    // Unlike a refused first header, a surplus one does not fail the file: the write and the close
    // below still succeed.
    EXPECT_EQ(EscGpMmioSetHeader(handle, &header, 1116, &written, 0, 0), 1u) << "one picture a file";
    EXPECT_EQ(EscGpMmioWrite(handle, data, 16), 16);
    // An empty write is accepted even when the picture already has all its 16 bytes.
    EXPECT_EQ(EscGpMmioWrite(handle, data, 0), 0);
    EXPECT_EQ(EscGpMmioClose(handle, 0), 0) << EscGpMmioLastError();
    // The fake stores the pixel bytes alone, so the file equals the data with no header in front.
    EXPECT_EQ(ReadFile(dir / "good.fak"), std::vector<uint8_t>(data, data + 16));
}

TEST(MmioMessages, TheReplyAddressGetsZeroAndOtherMessagesAreAccepted) {
    TempDir dir;
    WriteFile(dir / "a.fak", {'F', 'A', 'K', 'E'});
    ScopedProcedure fake{kFake, FiveByTwo()};
    MMIOINFO info{};
    const HMMIO handle = Open(dir / "a.fak", kFake, ESCGP_MMIO_OPEN_READ, info);
    ASSERT_NE(handle, nullptr);
    // A non-zero start value makes the written zero visible. The address travels as an integer in
    // the first message parameter.
    uint32_t reply = 0xDEADBEEF;
    EXPECT_EQ(EscGpMmioSendMessage(handle, 0x0E28, reinterpret_cast<intptr_t>(&reply), 0), 0);
    EXPECT_EQ(reply, 0u);
    // Set again so that the second message is judged by itself and not by the zero left from the
    // first.
    reply = 0xDEADBEEF;
    EXPECT_EQ(EscGpMmioSendMessage(handle, 0x0E29, reinterpret_cast<intptr_t>(&reply), 0), 0);
    EXPECT_EQ(reply, 0xDEADBEEFu) << "only the one message writes a reply";
    EXPECT_EQ(EscGpMmioClose(handle, 0), 0);
    // Closing a null handle is reported as a failure through the return value.
    EXPECT_EQ(EscGpMmioClose(nullptr, 0), 1);
}

}  // namespace
}  // namespace escgp::test
