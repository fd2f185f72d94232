// No C++ exception leaves the layer's C functions: an IO procedure that throws (as any code
// does when memory runs out) turns into each function's documented failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <new>
#include <stdexcept>
#include <vector>

#include "escgp/mmio.h"
#include "escgp/output.h"
#include "mmio/io_procedure.h"
#include "support/test_files.h"

namespace {

using escgp::mmio::ImageReader;
using escgp::mmio::ImageWriter;
using escgp::mmio::IoProcedure;
using escgp::test::TempDir;
using escgp::test::WriteFile;

// Drives the layer's C functions with an IO procedure that can be made to throw at a chosen step,
// and checks the value each call returns. Two globals pick the step and the exception type, and
// the procedure's lambdas, reader and writer consult them each time they run. A test therefore
// installs the procedure, sets the globals, and only then makes the call it wants to fail. Writing
// is covered by parameterized cases, reading by one test that changes the step between calls.
constexpr FOURCC kThrowing = ESCGP_FOURCC('T', 'H', 'R', 'W');

// Where the procedure throws, and what.
enum class Step { kOpenWriter, kSetHeader, kWrite, kFinish, kOpenReader, kReadHeader, kReadPixels };
// Shared by the whole procedure and kept from one test to the next, so each test must set both
// globals before its first call into the layer.
Step gStep = Step::kSetHeader;
bool gThrowBadAlloc = true;

// std::runtime_error does not derive from std::bad_alloc, so a boundary that caught only memory
// failures would still fail half the cases.
void Throw() {
    if (gThrowBadAlloc) throw std::bad_alloc{};
    throw std::runtime_error{"a bug"};
}

class ThrowingWriter : public ImageWriter {
public:
    bool SetHeader(const MMIMAGEHEADER&) override {
        if (gStep == Step::kSetHeader) Throw();
        return true;
    }
    bool Write(std::span<const uint8_t>) override {
        if (gStep == Step::kWrite) Throw();
        return true;
    }
    bool Finish() override {
        if (gStep == Step::kFinish) Throw();
        return true;
    }
};

class ThrowingReader : public ImageReader {
public:
    bool ReadHeader(MMIMAGEHEADER* header) override {
        if (gStep == Step::kReadHeader) Throw();
        // A valid header is needed when nothing throws here, or the kReadPixels step would fail
        // before reaching ReadPixels.
        return escgp::mmio::DescribePicture(header, 2, 2, 8);
    }
    bool ReadPixels(std::span<uint8_t>) override {
        if (gStep == Step::kReadPixels) Throw();
        return true;
    }
};

const IoProcedure kThrowingProcedure = {
    kThrowing,
    "THROWING",
    "THR",
    ESCGP_MMIO_MEDIATYPE_IMAGE,
    ESCGP_MMIO_CANREADTRANSLATED | ESCGP_MMIO_CANWRITETRANSLATED,
    [](std::span<const uint8_t>) -> bool {
        if (gStep == Step::kOpenReader) Throw();  // identification runs first when reading
        // The file is never recognised by its content, so the tests open it by naming the
        // procedure in fccIOProc.
        return false;
    },
    [](std::span<const uint8_t>) -> std::unique_ptr<ImageReader> {
        if (gStep == Step::kOpenReader) Throw();
        return std::make_unique<ThrowingReader>();
    },
    [](escgp::AtomicFile&, const escgp::mmio::WriteOptions&) -> std::unique_ptr<ImageWriter> {
        if (gStep == Step::kOpenWriter) Throw();
        return std::make_unique<ThrowingWriter>();
    },
    {},
};

// Ties registration to scope, so a failed ASSERT, which returns from the test early, still removes
// the procedure before the next test.
struct Installed {
    Installed() { escgp::mmio::InstallProcedure(&kThrowingProcedure); }
    ~Installed() { escgp::mmio::RemoveProcedure(&kThrowingProcedure); }
};

struct BoundaryCase {
    Step step;
    bool badAlloc;
};
const BoundaryCase kWriteCases[] = {
    {Step::kOpenWriter, true}, {Step::kSetHeader, true}, {Step::kWrite, true},  {Step::kFinish, true},
    {Step::kOpenWriter, false}, {Step::kSetHeader, false}, {Step::kWrite, false}, {Step::kFinish, false},
};

class WriteThrough : public ::testing::TestWithParam<BoundaryCase> {};

TEST_P(WriteThrough, FailsTheWriteAndLeavesNoFile) {
    const Installed installed;
    gStep = GetParam().step;
    gThrowBadAlloc = GetParam().badAlloc;
    TempDir dir;
    const std::string path = dir / "out.thr";
    MMIMAGEHEADER header{};
    ASSERT_TRUE(escgp::mmio::DescribePicture(&header, 2, 2, 8));
    const uint8_t pixels[16] = {};
    EXPECT_EQ(EscGpWriteImageMmio(pixels, &header, path.c_str(), kThrowing), 1u);
    // Holds for kFinish too, where SetHeader and Write have already succeeded: a late failure must
    // not leave a picture at the final path.
    EXPECT_FALSE(std::filesystem::exists(path));
}
INSTANTIATE_TEST_SUITE_P(EveryStep, WriteThrough, ::testing::ValuesIn(kWriteCases));

TEST(ReadThrough, EachStepGivesItsFailureValue) {
    const Installed installed;
    TempDir dir;
    const std::string path = dir / "in.thr";
    WriteFile(path, std::vector<uint8_t>{'T', 'H', 'R', 'W'});
    for (const bool badAlloc : {true, false}) {
        gThrowBadAlloc = badAlloc;
        MMIOINFO info{};
        info.fccIOProc = kThrowing;
        info.ulTranslate = ESCGP_MMIO_TRANSLATEDATA | ESCGP_MMIO_TRANSLATEHEADER;

        gStep = Step::kOpenReader;
        MMFORMATINFO format{};
        EXPECT_EQ(EscGpMmioIdentifyFile(path.c_str(), nullptr, &format, nullptr, 0, 0), -1);
        EXPECT_EQ(EscGpMmioOpen(path.c_str(), &info, ESCGP_MMIO_OPEN_READ), nullptr);

        gStep = Step::kReadHeader;
        // Opening succeeds although ReadHeader would throw, because the header is read only when
        // asked for; the exception shows up as 1 from the length query, and the handle must still
        // close normally.
        HMMIO handle = EscGpMmioOpen(path.c_str(), &info, ESCGP_MMIO_OPEN_READ);
        ASSERT_NE(handle, nullptr);
        int32_t length = -1;
        EXPECT_EQ(EscGpMmioQueryHeaderLength(handle, &length, 0, 0), 1u);
        EXPECT_EQ(EscGpMmioClose(handle, 0), 0);

        gStep = Step::kReadPixels;
        handle = EscGpMmioOpen(path.c_str(), &info, ESCGP_MMIO_OPEN_READ);
        ASSERT_NE(handle, nullptr);
        MMIMAGEHEADER header{};
        int32_t got = 0;
        // The header has to arrive intact first, so that the 0 from the read below can be put down
        // to ReadPixels alone.
        EXPECT_EQ(EscGpMmioGetHeader(handle, &header, sizeof header, &got, 0, 0), 0u);
        uint8_t pixels[16] = {};
        EXPECT_EQ(EscGpMmioRead(handle, pixels, sizeof pixels), 0);
        EXPECT_EQ(EscGpMmioClose(handle, 0), 0);
    }
}

}  // namespace
