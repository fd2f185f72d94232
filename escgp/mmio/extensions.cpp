// File extensions: every procedure lists its own; this finds a format by one.
#include <cstring>
#include <string_view>

#include "escgp/formats.h"
#include "internal/c_boundary.h"
#include "mmio/io_procedure.h"

namespace escgp::mmio {
namespace {

// Folds only ASCII a to z, so the result doesn't depend on the locale; other bytes must match
// exactly.
bool SameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
        if (upper(a[i]) != upper(b[i])) return false;
    }
    return true;
}

// Passed through the untyped context pointer of ListsExtension; it views the caller's characters,
// which must outlive the search.
struct ExtensionQuery {
    std::string_view extension;  // without the dot
    uint32_t uses;
};

bool ListsExtension(const IoProcedure& procedure, const void* context) {
    const auto& query = *static_cast<const ExtensionQuery*>(context);
    // One entry must carry all the requested use bits; extra bits don't matter, and uses of 0
    // accepts any entry with that name.
    for (const Extension& e : procedure.extensions)
        if ((e.uses & query.uses) == query.uses && SameIgnoringCase(e.name, query.extension)) return true;
    return false;
}

}  // namespace

bool PathHasExtension(std::string_view path, std::string_view extension) {
    const size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) return false;
    // A dot before the last separator belongs to a directory: in "a.b/c" the dot is at 1 and the
    // slash at 3, so there is no extension.
    if (const size_t slash = path.find_last_of("/\\"); slash != std::string_view::npos && slash > dot)
        return false;
    return SameIgnoringCase(path.substr(dot + 1), extension);
}

}  // namespace escgp::mmio

extern "C" FOURCC EscGpFormatForExtension(const char* extension, uint32_t uses) {
    return escgp::Guard(FOURCC{0}, [&] {
        if (!extension) return FOURCC{0};
        std::string_view name{extension};
        // Drops one dot at most: ".gif" and "gif" search alike, while "..gif" keeps a dot.
        if (name.starts_with('.')) name.remove_prefix(1);
        if (name.empty()) return FOURCC{0};
        const escgp::mmio::ExtensionQuery query{name, uses};
        const auto* procedure = escgp::mmio::FirstProcedure(escgp::mmio::ListsExtension, &query);
        return procedure ? procedure->code : FOURCC{0};
    });
}
