// The IO procedures the layer knows: the built-in ones, and those installed at run time.
#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "mmio/io_procedure.h"
#include "mmio/procedures.h"

namespace escgp::mmio {
namespace {

std::shared_mutex& InstalledMutex() {
    static std::shared_mutex mutex;
    return mutex;
}
std::vector<const IoProcedure*>& Installed() {
    static std::vector<const IoProcedure*> installed;
    return installed;
}

// The order decides identification: formats with the most specific signatures first.
const IoProcedure* const kBuiltIn[] = {
    &kKvxProcedure,
    &kPngProcedure,
    &kGifProcedure,
    &kJpegProcedure,
    &kSgiProcedure,
    &kBmpProcedure,
};

}  // namespace

const IoProcedure* FindProcedure(FOURCC code) {
    {
        std::shared_lock lock{InstalledMutex()};
        for (auto it = Installed().rbegin(); it != Installed().rend(); ++it)
            if ((*it)->code == code) return *it;
    }
    for (const IoProcedure* p : kBuiltIn)
        if (p->code == code) return p;
    return nullptr;
}

const IoProcedure* IdentifyProcedure(std::span<const uint8_t> head) {
    {
        std::shared_lock lock{InstalledMutex()};
        for (auto it = Installed().rbegin(); it != Installed().rend(); ++it)
            if ((*it)->identify && (*it)->identify(head)) return *it;
    }
    for (const IoProcedure* p : kBuiltIn)
        if (p->identify && p->identify(head)) return p;
    return nullptr;
}

void InstallProcedure(const IoProcedure* procedure) {
    std::unique_lock lock{InstalledMutex()};
    Installed().push_back(procedure);
}

void RemoveProcedure(const IoProcedure* procedure) {
    std::unique_lock lock{InstalledMutex()};
    auto& v = Installed();
    v.erase(std::remove(v.begin(), v.end(), procedure), v.end());
}

}  // namespace escgp::mmio
