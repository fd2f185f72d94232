// The profile store: named byte values in a readable text file, changed one entry at a time
// under a lock, so that writers in several processes never lose each other's entries.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "escgp/text_store.h"
#include "internal/atomic_file.h"
#include "internal/c_boundary.h"
#include "internal/owned.h"
#include "textstore/profile_text.h"

namespace {

using escgp::UniqueFd;
using escgp::profile::Format;
using escgp::profile::Parse;
using escgp::profile::Profile;

// ---- Files ------------------------------------------------------------------------------

// The whole content behind fd, or nothing when it cannot be read.
std::optional<std::string> ReadAll(int fd) {
    std::string content;
    char chunk[16384];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return content;
        content.append(chunk, static_cast<size_t>(n));
    }
}

// The profile in the file at path as it stands; empty when it is missing, unreadable or
// damaged. The file is only ever replaced whole, so no lock is needed to read it.
Profile ReadProfile(const std::string& path) {
    // Non-blocking, so that a FIFO put in the profile's place cannot hang a query.
    UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    const auto content = ReadAll(fd.get());
    if (!content) return {};
    return Parse(*content).value_or(Profile{});
}

// Takes the writers' lock: an exclusive lock on the profile file itself. A writer replaces
// the file by renaming a new one over it, so a lock won on a file that has meanwhile been
// replaced guards nothing; then the current file is opened and locked again.
UniqueFd LockProfile(const std::string& path) {
    for (;;) {
        UniqueFd fd{::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666)};
        if (!fd) return {};
        int rc;
        while ((rc = ::flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (rc != 0) return {};
        struct stat held {}, current {};
        if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) return {};
        if (::stat(path.c_str(), &current) == 0 && current.st_dev == held.st_dev &&
            current.st_ino == held.st_ino)
            return fd;
    }
}

// Makes a rename into the folder of path survive a crash.
void SyncFolder(const std::string& path) {
    const auto slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    UniqueFd fd{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (fd) ::fsync(fd.get());
}

// ---- Handles ----------------------------------------------------------------------------

struct OpenProfiles {
    std::mutex mutex;
    std::unordered_map<HINI, std::string> paths;
    HINI next = 1;
};

OpenProfiles& Profiles() {
    static OpenProfiles profiles;
    return profiles;
}

std::optional<std::string> PathOf(HINI hini) {
    if (hini == ESCGP_NULLHANDLE) return std::nullopt;
    OpenProfiles& profiles = Profiles();
    std::lock_guard lock{profiles.mutex};
    const auto it = profiles.paths.find(hini);
    if (it == profiles.paths.end()) return std::nullopt;
    return it->second;
}

// The value of app/key in the profile behind hini, or null.
struct Lookup {
    Profile profile;
    const std::string* value = nullptr;
};
Lookup Find(HINI hini, const char* app, const char* key) {
    Lookup found;
    if (!app || !key) return found;
    const auto path = PathOf(hini);
    if (!path) return found;
    found.profile = ReadProfile(*path);
    const auto section = found.profile.find(app);
    if (section == found.profile.end()) return found;
    const auto entry = section->second.find(key);
    if (entry != section->second.end()) found.value = &entry->second;
    return found;
}

}  // namespace

extern "C" HINI EscGpProfileOpen(HAB, const char* fileName) {
    return escgp::Guard<HINI>(ESCGP_NULLHANDLE, [&]() -> HINI {
        if (!fileName || !*fileName) return ESCGP_NULLHANDLE;
        std::error_code ec;
        // Kept absolute, so that a later change of the working folder does not move it.
        const std::string path = std::filesystem::absolute(fileName, ec).string();
        if (ec) return ESCGP_NULLHANDLE;
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ESCGP_NULLHANDLE;
        UniqueFd fd{::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666)};
        if (!fd) fd = UniqueFd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
        if (!fd) return ESCGP_NULLHANDLE;

        OpenProfiles& profiles = Profiles();
        std::lock_guard lock{profiles.mutex};
        while (profiles.next == ESCGP_NULLHANDLE || profiles.paths.contains(profiles.next))
            ++profiles.next;
        const HINI hini = profiles.next++;
        profiles.paths.emplace(hini, path);
        return hini;
    });
}

extern "C" uint32_t EscGpProfileClose(HINI hini) {
    return escgp::Guard<uint32_t>(1, [&]() -> uint32_t {
        OpenProfiles& profiles = Profiles();
        std::lock_guard lock{profiles.mutex};
        return profiles.paths.erase(hini) == 1 ? 0 : 1;
    });
}

extern "C" uint32_t EscGpProfileQueryData(HINI hini, const char* app, const char* key,
                                          void* buffer, uint32_t* pcbBuffer) {
    return escgp::Guard<uint32_t>(0, [&]() -> uint32_t {
        if (!pcbBuffer) return 0;
        const uint32_t room = *pcbBuffer;
        *pcbBuffer = 0;
        if (!buffer && room != 0) return 0;
        const Lookup found = Find(hini, app, key);
        if (!found.value) return 0;
        const uint32_t count =
            found.value->size() < room ? static_cast<uint32_t>(found.value->size()) : room;
        if (count != 0) std::memcpy(buffer, found.value->data(), count);
        *pcbBuffer = count;
        return 1;
    });
}

extern "C" uint32_t EscGpProfileQuerySize(HINI hini, const char* app, const char* key,
                                          uint32_t* pcbValue) {
    return escgp::Guard<uint32_t>(0, [&]() -> uint32_t {
        if (!pcbValue) return 0;
        *pcbValue = 0;
        const Lookup found = Find(hini, app, key);
        // A value of 4 GiB or more cannot be in a profile that loads into memory at all.
        if (!found.value || found.value->size() > UINT32_MAX) return 0;
        *pcbValue = static_cast<uint32_t>(found.value->size());
        return 1;
    });
}

extern "C" uint32_t EscGpProfileWriteData(HINI hini, const char* app, const char* key,
                                          const void* data, uint32_t cbData) {
    return escgp::Guard<uint32_t>(0, [&]() -> uint32_t {
        if (!app || !*app || !key || !*key || (!data && cbData != 0)) return 0;
        const auto path = PathOf(hini);
        if (!path) return 0;

        const UniqueFd lock = LockProfile(*path);
        if (!lock) return 0;
        // Re-read under the lock: another writer may have changed the profile since any query.
        const auto content = ReadAll(lock.get());
        Profile profile = content ? Parse(*content).value_or(Profile{}) : Profile{};
        std::string& value = profile[app][key];
        if (cbData == 0)
            value.clear();
        else
            value.assign(static_cast<const char*>(data), cbData);
        const std::string text = Format(profile);

        escgp::AtomicFile out;
        if (!out.Open(*path) ||
            !out.Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()}) || !out.Commit())
            return 0;
        SyncFolder(*path);
        return 1;  // the lock is let go only now, after the new file is in place
    });
}
