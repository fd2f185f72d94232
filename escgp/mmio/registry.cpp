// The IO procedures the layer knows: the built-in ones, and those installed at run time.
#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "mmio/io_procedure.h"
#include "mmio/procedures.h"

namespace escgp::mmio {
namespace {

// Looks up IO procedures by code or by a file's first bytes. Both searches run through
// FirstProcedure, which asks the installed procedures before the built-in ones and returns the
// first match, or null. Searches share the mutex that guards the installed list, while installing
// and removing take it exclusively.
std::shared_mutex& InstalledMutex() {
    static std::shared_mutex mutex;
    return mutex;
}
std::vector<const IoProcedure*>& Installed() {
    static std::vector<const IoProcedure*> installed;
    return installed;
}

// The order decides identification: formats with the most specific signatures first.
const std::vector<const IoProcedure*>& BuiltIn() {
    static const std::vector<const IoProcedure*> builtIn = [] {
        std::vector<const IoProcedure*> all{&kKvxProcedure};
        const auto codecs = CodecProcedures();
        all.insert(all.end(), codecs.begin(), codecs.end());
        all.push_back(&kSgiProcedure);
        all.push_back(&kPnmProcedure);  // "P1" to "P6" and a space: the weakest signature but BMP's
        all.push_back(&kBmpProcedure);
        return all;
    }();
    return builtIn;
}

}  // namespace

const IoProcedure* FirstProcedure(bool (*accept)(const IoProcedure& procedure, const void* context),
                                  const void* context) {
    {
        // The predicate runs under this lock, so it must not install or remove procedures: the
        // mutex is not recursive.
        std::shared_lock lock{InstalledMutex()};
        // Newest first, so a later installation overrides an earlier one, or a built-in, with the
        // same code.
        for (auto it = Installed().rbegin(); it != Installed().rend(); ++it)
            if (accept(**it, context)) return *it;
    }
    for (const IoProcedure* p : BuiltIn())
        if (accept(*p, context)) return p;
    return nullptr;
}

const IoProcedure* FindProcedure(FOURCC code) {
    return FirstProcedure(
        [](const IoProcedure& p, const void* wanted) { return p.code == *static_cast<const FOURCC*>(wanted); },
        &code);
}

const IoProcedure* IdentifyProcedure(std::span<const uint8_t> head) {
    return FirstProcedure(
        [](const IoProcedure& p, const void* bytes) {
            // A procedure without an identify function is skipped here but can still be found by
            // code.
            return p.identify && p.identify(*static_cast<const std::span<const uint8_t>*>(bytes));
        },
        &head);
}

void InstallProcedure(const IoProcedure* procedure) {
    std::unique_lock lock{InstalledMutex()};
    // Only the pointer is kept, so the procedure must outlive its entry.
    Installed().push_back(procedure);
}

void RemoveProcedure(const IoProcedure* procedure) {
    std::unique_lock lock{InstalledMutex()};
    auto& v = Installed();
    // Drops every copy if installed twice; an unknown pointer changes nothing.
    v.erase(std::remove(v.begin(), v.end(), procedure), v.end());
}

}  // namespace escgp::mmio
