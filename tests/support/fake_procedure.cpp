/*
 * Provides an IO procedure whose answers come from a FakeBehaviour and whose inputs are kept in a
 * FakeRecord. ScopedProcedure owns both, lists them in gInstalled and registers the procedure; its
 * destructor undoes this in reverse. Readers and writers hold raw pointers to the two objects, so
 * they must be gone before the ScopedProcedure is. gMutex guards the list, not the behaviours and
 * records it points to.
 */
#include "support/fake_procedure.h"

#include <cstring>
#include <mutex>

namespace escgp::test {
namespace {

// The procedure record holds plain function pointers without context, so the callbacks
// find their fake in this list: the most recently installed one (tests install one at a
// time; identification checks each fake's signature).
struct Installed {
    FOURCC code;
    FakeBehaviour* behaviour;
    FakeRecord* record;
};
std::mutex gMutex;
std::vector<Installed> gInstalled;

// Returns a copy, so the lock is not held while the fake is used. An empty list gives null
// pointers, which the open callbacks turn into a null reader or writer.
Installed Latest() {
    std::lock_guard lock{gMutex};
    return gInstalled.empty() ? Installed{} : gInstalled.back();
}

// Searches from the newest entry back, so of two fakes with the same signature the later one wins.
// A head shorter than the signature does not match: "FAKE" needs at least 4 bytes.
Installed FindBySignature(std::span<const uint8_t> head) {
    std::lock_guard lock{gMutex};
    for (auto it = gInstalled.rbegin(); it != gInstalled.rend(); ++it) {
        const std::string& s = it->behaviour->signature;
        if (head.size() >= s.size() && std::memcmp(head.data(), s.data(), s.size()) == 0) return *it;
    }
    return {};
}

class FakeWriter final : public escgp::mmio::ImageWriter {
public:
    FakeWriter(Installed fake, escgp::AtomicFile& out) : fake_(fake), out_(out) { ++fake_.record->writersAlive; }
    ~FakeWriter() override { --fake_.record->writersAlive; }
    bool SetHeader(const MMIMAGEHEADER& header) override {
        const auto* p = reinterpret_cast<const uint8_t*>(&header);
        // Copied before the answer is given, so a refused header is on record as well.
        fake_.record->header.assign(p, p + sizeof header);
        return !fake_.behaviour->refuseHeader;
    }
    bool Write(std::span<const uint8_t> bytes) override {
        if (fake_.behaviour->failWrite) return false;
        // Appends, so data joins the pieces of several writes in order. A write told to fail
        // returns before this and records nothing.
        fake_.record->data.insert(fake_.record->data.end(), bytes.begin(), bytes.end());
        return out_.Write(bytes);
    }
    bool Finish() override {
        ++fake_.record->finishes;
        return !fake_.behaviour->failFinish;
    }

private:
    Installed fake_;
    escgp::AtomicFile& out_;
};

class FakeReader final : public escgp::mmio::ImageReader {
public:
    explicit FakeReader(Installed fake) : fake_(fake) {}
    bool ReadHeader(MMIMAGEHEADER* header) override {
        if (fake_.behaviour->failReadHeader) return false;
        *header = fake_.behaviour->readHeader;
        return true;
    }
    bool ReadPixels(std::span<uint8_t> out) override {
        if (fake_.behaviour->failReadPixels) return false;
        // Copies the shorter of the two lengths: with 10 bytes in readPixels and room for 24, the
        // last 14 stay as they were and the read still succeeds.
        std::memcpy(out.data(), fake_.behaviour->readPixels.data(),
                    std::min(out.size(), fake_.behaviour->readPixels.size()));
        return true;
    }

private:
    Installed fake_;
};

}  // namespace

ScopedProcedure::ScopedProcedure(FOURCC code, FakeBehaviour behaviour)
    : behaviour_(std::make_unique<FakeBehaviour>(std::move(behaviour))),
      record_(std::make_unique<FakeRecord>()) {
    procedure_.code = code;
    procedure_.formatName = "FAKE";
    procedure_.defaultExtension = "FAK";
    // Media type and flags are copied once here, so changing them later through behaviour() has no
    // effect on the procedure. The failure switches and the signature are read at the time of use.
    procedure_.mediaType = behaviour_->mediaType;
    procedure_.flags = behaviour_->flags;
    procedure_.identify = [](std::span<const uint8_t> head) { return FindBySignature(head).record != nullptr; };
    procedure_.openReader = [](std::span<const uint8_t> file) -> std::unique_ptr<escgp::mmio::ImageReader> {
        (void)file;
        const Installed fake = Latest();
        if (!fake.record) return nullptr;
        ++fake.record->opens;
        return std::make_unique<FakeReader>(fake);
    };
    procedure_.openWriter = [](escgp::AtomicFile& out, const escgp::mmio::WriteOptions& options)
        -> std::unique_ptr<escgp::mmio::ImageWriter> {
        const Installed fake = Latest();
        if (!fake.record) return nullptr;
        ++fake.record->opens;
        fake.record->destination = options.destination;
        return std::make_unique<FakeWriter>(fake, out);
    };
    {
        std::lock_guard lock{gMutex};
        // Listed before the procedure is registered, so a callback can find its fake from the
        // first call on.
        gInstalled.push_back({code, behaviour_.get(), record_.get()});
    }
    escgp::mmio::InstallProcedure(&procedure_);
}

ScopedProcedure::~ScopedProcedure() {
    escgp::mmio::RemoveProcedure(&procedure_);
    std::lock_guard lock{gMutex};
    // Matches by record pointer, which is unique to this object, whereas two fakes may share a
    // code.
    std::erase_if(gInstalled, [this](const Installed& i) { return i.record == record_.get(); });
}

}  // namespace escgp::test
