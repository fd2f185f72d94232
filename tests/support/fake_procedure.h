// An IO procedure for tests: records what the layer hands it, and refuses or fails at the
// step a test chooses. Install it for the life of a test with ScopedProcedure.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "mmio/io_procedure.h"

namespace escgp::test {

struct FakeBehaviour {
    bool refuseHeader = false;
    bool failWrite = false;
    bool failFinish = false;
    // Reading: the picture the reader gives (header and data), or a failure step.
    MMIMAGEHEADER readHeader{};
    std::vector<uint8_t> readPixels;
    bool failReadHeader = false;
    bool failReadPixels = false;
    // Identification: the procedure claims files that start with this text.
    std::string signature = "FAKE";
    uint32_t mediaType = ESCGP_MMIO_MEDIATYPE_IMAGE;
    uint32_t flags = ESCGP_MMIO_CANREADTRANSLATED | ESCGP_MMIO_CANWRITETRANSLATED;
};

struct FakeRecord {
    int opens = 0;
    int writersAlive = 0;
    std::vector<uint8_t> header;  // the bytes of the header the writer was given
    std::vector<uint8_t> data;    // everything written
    int finishes = 0;
    std::string destination;
};

// Installs a procedure with the given code while it lives.
class ScopedProcedure {
public:
    ScopedProcedure(FOURCC code, FakeBehaviour behaviour);
    ~ScopedProcedure();
    ScopedProcedure(const ScopedProcedure&) = delete;
    ScopedProcedure& operator=(const ScopedProcedure&) = delete;
    FakeRecord& record() { return *record_; }
    FakeBehaviour& behaviour() { return *behaviour_; }

private:
    std::unique_ptr<FakeBehaviour> behaviour_;
    std::unique_ptr<FakeRecord> record_;
    escgp::mmio::IoProcedure procedure_{};
};

}  // namespace escgp::test
