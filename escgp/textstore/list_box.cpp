// A small window model: windows with identifiers under a parent, and list boxes that answer
// the list-box messages. Handles index one table guarded by a mutex; a handle is never
// reused, so a stale one finds nothing instead of somebody else's window.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "escgp/text_store.h"
#include "internal/c_boundary.h"

namespace {

// One node of the window tree. Parent and children refer to each other by handle, not pointer, so
// each step through the tree is a fresh lookup in the table.
struct Window {
    HWND parent = 0;
    uint16_t id = 0;
    bool listBox = false;
    std::vector<HWND> children;      // in order of creation
    std::vector<std::string> items;  // list boxes only
};

struct WindowTable {
    std::mutex mutex;
    std::unordered_map<HWND, Window> windows;
    // Counting starts at 1 because 0 stands for no window, both as a parent and as a failed
    // result.
    HWND next = 1;
};

WindowTable& Table() {
    static WindowTable table;
    return table;
}

// Makes a window and links it to its parent under one lock. Parent 0 gives a top-level window; an
// unknown parent gives 0 and leaves the table unchanged.
HWND Create(HWND parent, uint16_t id, bool listBox) {
    WindowTable& table = Table();
    std::lock_guard lock{table.mutex};
    try {
        Window* parentWindow = nullptr;
        if (parent != 0) {
            const auto it = table.windows.find(parent);
            if (it == table.windows.end()) return 0;
            parentWindow = &it->second;
        }
        const HWND hwnd = table.next;
        // Reserve the parent's slot first, so that a failed insert leaves no half-made window.
        if (parentWindow) parentWindow->children.reserve(parentWindow->children.size() + 1);
        // This may rehash the table, which invalidates iterators but not pointers to elements, so
        // parentWindow still holds for the push_back below.
        table.windows.emplace(hwnd, Window{parent, id, listBox, {}, {}});
        if (parentWindow) parentWindow->children.push_back(hwnd);
        ++table.next;
        return hwnd;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

// Removes a window and everything beneath it, parents before children. The caller must already
// hold the table's mutex, which is not recursive and so cannot be taken again here.
void DestroyLocked(WindowTable& table, HWND hwnd) {
    const auto it = table.windows.find(hwnd);
    if (it == table.windows.end()) return;
    // Moved out first, because the erase destroys the window and its list with it.
    const std::vector<HWND> children = std::move(it->second.children);
    table.windows.erase(it);
    for (const HWND child : children) DestroyLocked(table, child);
}

MRESULT InsertItem(Window& box, MPARAM mp1, MPARAM mp2) {
    const auto text = reinterpret_cast<const char*>(mp2);
    if (!text) return LIT_ERROR;
    const size_t count = box.items.size();
    // The low 16 bits of mp1 give the position. With three items, 0 inserts at the front, 3
    // appends just as LIT_END does, and 4 is refused.
    const size_t at = (mp1 & 0xFFFF) == LIT_END ? count : (mp1 & 0xFFFF);
    if (at > count) return LIT_ERROR;
    if (count >= ESCGP_LIST_BOX_MAX_ITEMS) return LIT_MEMERROR;
    try {
        box.items.insert(box.items.begin() + static_cast<std::ptrdiff_t>(at), std::string{text});
    } catch (const std::bad_alloc&) {
        return LIT_MEMERROR;
    }
    return at;
}

// mp1 packs two numbers: the item index in the low 16 bits and the buffer size, terminator
// included, in the next 16. For 0x00040002 that is item 2 and a 4-byte buffer, so at most three
// characters are copied. The result leaves out the terminator, and 0 can mean an empty item as
// well as a missing one.
MRESULT QueryItemText(const Window& box, MPARAM mp1, MPARAM mp2) {
    const size_t item = mp1 & 0xFFFF;
    const size_t size = (mp1 >> 16) & 0xFFFF;
    const auto buffer = reinterpret_cast<char*>(mp2);
    if (!buffer || size == 0) return 0;
    if (item >= box.items.size()) {
        buffer[0] = '\0';
        return 0;
    }
    const std::string& text = box.items[item];
    // size is at least 1 here, so the subtraction cannot wrap.
    const size_t count = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), count);
    buffer[count] = '\0';
    return count;
}

}  // namespace

extern "C" HWND EscGpCreateWindow(HWND parent, uint16_t id) { return Create(parent, id, false); }

extern "C" HWND EscGpCreateListBox(HWND parent, uint16_t id) { return Create(parent, id, true); }

extern "C" uint32_t EscGpDestroyWindow(HWND hwnd) {
    WindowTable& table = Table();
    std::lock_guard lock{table.mutex};
    const auto it = table.windows.find(hwnd);
    if (it == table.windows.end()) return 1;
    // Only the topmost window needs unlinking from its parent; the lists that name its descendants
    // go away with their owners.
    if (it->second.parent != 0) {
        const auto parent = table.windows.find(it->second.parent);
        if (parent != table.windows.end()) std::erase(parent->second.children, hwnd);
    }
    DestroyLocked(table, hwnd);
    return 0;
}

// Searches direct children only, in order of creation, so the oldest wins when several share an
// id. Parent 0 is never in the table, so top-level windows are not found this way.
extern "C" HWND EscGpWindowFromID(HWND parent, uint16_t id) {
    WindowTable& table = Table();
    std::lock_guard lock{table.mutex};
    const auto it = table.windows.find(parent);
    if (it == table.windows.end()) return 0;
    for (const HWND child : it->second.children) {
        const auto c = table.windows.find(child);
        if (c != table.windows.end() && c->second.id == id) return child;
    }
    return 0;
}

extern "C" MRESULT EscGpSendMsg(HWND hwnd, uint32_t msg, MPARAM mp1, MPARAM mp2) {
    return escgp::Guard<MRESULT>(0, [&]() -> MRESULT {
        WindowTable& table = Table();
        // Held until the message is answered, so the box cannot be destroyed or its items moved
        // while text is copied out.
        std::lock_guard lock{table.mutex};
        const auto it = table.windows.find(hwnd);
        if (it == table.windows.end() || !it->second.listBox) return 0;
        Window& box = it->second;
        switch (msg) {
            case LM_QUERYITEMCOUNT:
                return box.items.size();
            case LM_INSERTITEM:
                return InsertItem(box, mp1, mp2);
            case LM_QUERYITEMTEXT:
                return QueryItemText(box, mp1, mp2);
            default:
                return 0;
        }
    });
}
