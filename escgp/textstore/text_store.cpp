// The keyed text store: texts looked up in a file of bracketed sections and cached in a
// profile; list boxes saved as such sections and read back through a store.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "escgp/image.h"
#include "escgp/text_store.h"
#include "internal/c_boundary.h"
#include "internal/owned.h"

namespace {

constexpr uint32_t kStoreStamp = 532;
constexpr size_t kNameSize = ESCGP_TEXT_STORE_NAME_SIZE;
// The value is read into a working buffer of 4000 bytes, terminator included.
constexpr size_t kMaxValue = ESCGP_TEXT_STORE_MAX_VALUE;
// List items travel through buffers of 260 bytes, terminator included.
constexpr uint16_t kItemBufferSize = 260;

constexpr char kLengthEntry[] = "LEN";
constexpr char kTextEntry[] = "STR";

// name + suffix + extension, or nothing when the joined name with its terminator would not
// fit in a name buffer of the store.
std::optional<std::string> JoinName(std::string_view name, std::string_view suffix,
                                    std::string_view extension) {
    if (name.size() + suffix.size() + extension.size() >= kNameSize) return std::nullopt;
    std::string joined;
    joined.reserve(kNameSize);
    joined.append(name).append(suffix).append(extension);
    return joined;
}

// A name part of a store, read only as far as its field reaches.
std::string_view Field(const char (&field)[kNameSize]) {
    return {field, strnlen(field, kNameSize)};
}

// Copies text into the caller's buffer, cut to fit and terminated; nothing without room.
void CopyOut(char* buffer, uint32_t cbBuffer, std::string_view text) {
    if (!buffer || cbBuffer == 0) return;
    const size_t count = std::min<size_t>(text.size(), cbBuffer - 1);
    std::memcpy(buffer, text.data(), count);
    buffer[count] = '\0';
}

// The value of the section whose tag is "[key]" in the text: after the tag every control
// byte (line ends, tabs, empty lines) is passed over; the value is the run of printable
// bytes and tabs that follows, up to kMaxValue of them. The first place the tag occurs
// counts, wherever it stands.
std::optional<std::string_view> FindSection(std::string_view text, std::string_view key) {
    std::string tag;
    tag.reserve(key.size() + 2);
    tag.append("[").append(key).append("]");
    const size_t at = text.find(tag);
    if (at == std::string_view::npos) return std::nullopt;
    size_t begin = at + tag.size();
    while (begin < text.size() && static_cast<uint8_t>(text[begin]) < 0x20) ++begin;
    size_t end = begin;
    while (end < text.size() && end - begin < kMaxValue &&
           (static_cast<uint8_t>(text[end]) >= 0x20 || text[end] == '\t'))
        ++end;
    return text.substr(begin, end - begin);
}

// Caches a value found in the text file. The text goes in before its length: a reader that
// finds a length then also finds the text, even while another process is half-way through.
void CacheValue(HINI hini, const char* key, std::string_view value) {
    const auto length = static_cast<uint32_t>(value.size());  // at most kMaxValue
    const uint8_t lengthBytes[4] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                                    static_cast<uint8_t>(length >> 16),
                                    static_cast<uint8_t>(length >> 24)};
    if (EscGpProfileWriteData(hini, key, kTextEntry, value.data(), length) == 0) return;
    EscGpProfileWriteData(hini, key, kLengthEntry, lengthBytes, sizeof lengthBytes);
}

// Serves a cached value into the caller's buffer; false when the key is not cached.
bool QueryCache(HINI hini, const char* key, char* buffer, uint32_t cbBuffer) {
    uint8_t lengthBytes[4] = {};  // a missing or short entry leaves zeros
    uint32_t got = sizeof lengthBytes;
    EscGpProfileQueryData(hini, key, kLengthEntry, lengthBytes, &got);
    const uint32_t length = uint32_t{lengthBytes[0]} | uint32_t{lengthBytes[1]} << 8 |
                            uint32_t{lengthBytes[2]} << 16 | uint32_t{lengthBytes[3]} << 24;
    if (length == 0) return false;
    // The length comes from a file; the buffer's size bounds the copy, not the length.
    const uint32_t room = buffer && cbBuffer != 0 ? cbBuffer - 1 : 0;
    uint32_t count = std::min(length, room);
    if (EscGpProfileQueryData(hini, key, kTextEntry, count != 0 ? buffer : nullptr, &count) == 0)
        return false;  // a length without its text: read the text file again
    if (buffer && cbBuffer != 0) buffer[count] = '\0';
    return true;
}

struct StoreCloser {
    void operator()(TextStore* store) const noexcept { CloseTextStore(store); }
};
using OwnedStore = std::unique_ptr<TextStore, StoreCloser>;

// Writes all bytes; false when the descriptor refuses any of them.
bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

extern "C" TextStore* OpenTextStore(HAB hab, const char* name, const char* suffix) {
    return escgp::Guard<TextStore*>(nullptr, [&]() -> TextStore* {
        if (!name || !suffix) return nullptr;
        const auto textName = JoinName(name, suffix, ".TXT");
        const auto profileName = JoinName(name, suffix, ".INI");
        if (!textName || !profileName) return nullptr;

        // Opening only proves that the text file is there and readable; queries load it again.
        uint32_t count = 0;
        if (!escgp::AdoptBuffer(LoadSourceFile(textName->c_str(), &count))) return nullptr;

        OwnedStore store{static_cast<TextStore*>(std::calloc(1, sizeof(TextStore)))};
        if (!store) return nullptr;
        store->cb = kStoreStamp;
        // Both parts fit: their joined name with an extension and a terminator did.
        std::memcpy(store->szName, name, std::strlen(name));
        std::memcpy(store->szSuffix, suffix, std::strlen(suffix));
        store->hini = EscGpProfileOpen(hab, profileName->c_str());
        return store.release();
    });
}

extern "C" uint32_t CloseTextStore(TextStore* store) {
    if (!store) return 1;
    if (store->hini != ESCGP_NULLHANDLE) EscGpProfileClose(store->hini);
    std::free(store);
    return 0;
}

extern "C" uint32_t QueryTextStore(TextStore* store, char* key, char* buffer, uint32_t cbBuffer) {
    return escgp::Guard<uint32_t>(1, [&]() -> uint32_t {
        if (!store) return 1;
        if (!key) return 2;
        for (char* p = key; *p; ++p)
            if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');

        if (QueryCache(store->hini, key, buffer, cbBuffer)) return 0;

        std::optional<std::string_view> value;
        escgp::OwnedBuffer text;
        if (const auto textName = JoinName(Field(store->szName), Field(store->szSuffix), ".TXT")) {
            uint32_t count = 0;
            text = escgp::AdoptBuffer(LoadSourceFile(textName->c_str(), &count));
            if (text) {
                // The text is read as a terminated string: it ends at its first NUL byte.
                const auto chars = reinterpret_cast<const char*>(text.get());
                value = FindSection({chars, strnlen(chars, count)}, key);
            }
        }
        if (!value) {
            // The key is an argument, never part of the format.
            if (buffer && cbBuffer != 0) std::snprintf(buffer, cbBuffer, "Key: [%s]", key);
            return 1;
        }
        CacheValue(store->hini, key, *value);
        CopyOut(buffer, cbBuffer, *value);
        return 0;
    });
}

extern "C" uint32_t CheckTextStoreArgs(const void* a, const void* b) {
    return !a || !b ? 1 : 0;
}

extern "C" uint32_t SaveListItems(int fd, HWND parent, uint16_t id) {
    return escgp::Guard<uint32_t>(1, [&]() -> uint32_t {
        const HWND box = EscGpWindowFromID(parent, id);
        const auto count = static_cast<uint16_t>(EscGpSendMsg(box, LM_QUERYITEMCOUNT, 0, 0));
        std::string sections;
        for (uint32_t n = 0; n < count; ++n) {
            char tag[32];
            std::snprintf(tag, sizeof tag, "[FILES_%05d_%05d]%c%c", int{id}, static_cast<int>(n), 13, 10);
            sections += tag;
            char item[kItemBufferSize] = {};
            EscGpSendMsg(box, LM_QUERYITEMTEXT, ESCGP_MPFROM2SHORT(n, kItemBufferSize),
                         reinterpret_cast<MPARAM>(item));
            sections.append(item).append("\r\n");
        }
        return WriteAll(fd, sections) ? 0 : 1;
    });
}

extern "C" uint32_t LoadListItems(HAB hab, const char* suffix, const char* name, HWND parent,
                                  uint16_t id) {
    return escgp::Guard<uint32_t>(0, [&]() -> uint32_t {
        const OwnedStore store{OpenTextStore(hab, name, suffix)};
        if (!store) return 0;
        const HWND box = EscGpWindowFromID(parent, id);
        for (uint32_t n = 0;; ++n) {
            char key[32];
            std::snprintf(key, sizeof key, "FILES_%05d_%05u", int{id}, n);
            char item[kItemBufferSize];
            if (QueryTextStore(store.get(), key, item, sizeof item) != 0) break;
            EscGpSendMsg(box, LM_INSERTITEM, 0, reinterpret_cast<MPARAM>(item));
        }
        return 0;
    });
}
