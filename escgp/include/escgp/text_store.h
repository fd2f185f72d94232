/* The keyed text store: short texts looked up by key in a text file of sections and cached
   in a profile beside it; list boxes saved to and restored from that section format.

   Also the two services the store stands on: the profile store (named values kept in a
   readable ".INI" file) and a small window model whose list boxes answer the list-box
   messages. */
#ifndef ESCGP_TEXT_STORE_H
#define ESCGP_TEXT_STORE_H

#include <stddef.h>
#include <stdint.h>

#include "escgp/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The anchor-block handle. The profile store and the window model take it and ignore it
   (any value, null included, serves); TrackMoveFrame takes the X display through it. */
#ifndef ESCGP_HAB_DEFINED
#define ESCGP_HAB_DEFINED
typedef void* HAB;
#endif

/* A window handle; 0 is no window. Here a window of the window model below; for
   TrackMoveFrame an X window. */
#ifndef ESCGP_HWND_DEFINED
#define ESCGP_HWND_DEFINED
typedef unsigned long HWND;
#endif

/* ---- Profile store ------------------------------------------------------------------

   A profile holds byte values of any content (NUL and line ends included) under an
   application name and a key name. The file is text: one "[application]" line per
   application, followed by one "key=value" line per key; every byte that is not plain
   printable ASCII, and '\', '[', ']' and '=' in names, is written as \xHH, so every byte
   survives and the file still reads as text.

   Every write locks the profile against other writers (processes and threads), re-reads
   it, applies the one change, writes a temporary file beside it, flushes it to disk and
   renames it into place: concurrent writers lose none of each other's entries, and a crash
   leaves the old or the new profile, never a half-written one. Queries read the file as it
   stands. A profile that cannot be read, or whose text is damaged in any way (a line cut
   short included), reads as empty; the next write then replaces it. */

/* A profile handle; 0 is the null handle, whose queries find nothing and whose writes
   write nothing. */
typedef uint32_t HINI;
#define ESCGP_NULLHANDLE 0u

/* Opens (creating it empty when it does not exist) the profile file fileName; hab is
   unused. Returns a handle to give back with EscGpProfileClose, or 0 when fileName is null
   or empty, names a directory, or the file can be neither opened nor created. A profile
   that can only be read opens; its writes then fail. */
ESCGP_API HINI EscGpProfileOpen(HAB hab, const char* fileName);

/* Gives back a handle. 0; 1 when hini is 0 or not an open handle. */
ESCGP_API uint32_t EscGpProfileClose(HINI hini);

/* Copies the value of key in application app into buffer: at most *pcbBuffer bytes (the
   start of a longer value), no terminator added. Returns 1 with *pcbBuffer set to the
   number of bytes copied; 0 with *pcbBuffer set to 0 when the handle, the application or
   the key is not there, or an argument is null (buffer may be null when *pcbBuffer is 0). */
ESCGP_API uint32_t EscGpProfileQueryData(HINI hini, const char* app, const char* key, void* buffer,
                                         uint32_t* pcbBuffer);

/* The size in bytes of the value of key in application app, in *pcbValue. 1 when the key
   is there; 0 (and *pcbValue 0) otherwise. */
ESCGP_API uint32_t EscGpProfileQuerySize(HINI hini, const char* app, const char* key,
                                         uint32_t* pcbValue);

/* Stores the cbData bytes at data as the value of key in application app (data may be
   null when cbData is 0), replacing an earlier value. Returns 1 when the profile on disk
   holds the new value; 0 when the handle is 0 or not open, app or key is null or empty,
   data is null with cbData above 0, or the profile could not be written (it is then
   unchanged). */
ESCGP_API uint32_t EscGpProfileWriteData(HINI hini, const char* app, const char* key,
                                         const void* data, uint32_t cbData);

/* ---- Window model -------------------------------------------------------------------

   Windows are handles into one process-wide table (safe to use from any thread). A window
   may have a parent and carries a 16-bit identifier; a list box window also holds a list
   of texts. Handles of destroyed windows are never handed out again, so a stale handle
   simply finds nothing. */

typedef uintptr_t MPARAM;
typedef uintptr_t MRESULT;
/* The first message parameter of LM_QUERYITEMTEXT: the item in the low 16 bits, the
   buffer's size in the high 16 bits. */
#define ESCGP_MPFROM2SHORT(lo, hi) ((MPARAM)(((uint32_t)(uint16_t)(hi) << 16) | (uint16_t)(lo)))

/* Item count: both parameters 0; the result is the number of items. */
#define LM_QUERYITEMCOUNT 0x0160u
/* Insert an item: mp1 the position (0 is the top; LIT_END appends), mp2 the address of a
   NUL-terminated text, which is copied. The result is the new item's position, or
   LIT_ERROR (bad position or text) or LIT_MEMERROR (no room). */
#define LM_INSERTITEM 0x0161u
/* Item text: mp1 ESCGP_MPFROM2SHORT(item, buffer size), mp2 the buffer. Copies at most
   buffer size - 1 bytes of the text and a terminator; the result is the number of text
   bytes copied (0, with an empty text when there is room, for an item that does not
   exist). */
#define LM_QUERYITEMTEXT 0x0168u

#define LIT_END ((MPARAM)0xFFFFu)
#define LIT_MEMERROR ((MRESULT)-2)
#define LIT_ERROR ((MRESULT)-3)
/* A list box holds at most this many items (positions are 16-bit signed numbers). */
#define ESCGP_LIST_BOX_MAX_ITEMS 32767u

/* Creates a window with identifier id as a child of parent (0: no parent). 0 when parent
   is not a window or memory is short. */
ESCGP_API HWND EscGpCreateWindow(HWND parent, uint16_t id);
/* Creates an empty list box with identifier id as a child of parent (0: no parent). */
ESCGP_API HWND EscGpCreateListBox(HWND parent, uint16_t id);
/* Destroys a window and all its descendants. 0; 1 when hwnd is not a window. */
ESCGP_API uint32_t EscGpDestroyWindow(HWND hwnd);
/* The first child of parent (in order of creation) whose identifier is id; 0 when none. */
ESCGP_API HWND EscGpWindowFromID(HWND parent, uint16_t id);
/* Sends a message to a window. List boxes answer LM_QUERYITEMCOUNT, LM_INSERTITEM and
   LM_QUERYITEMTEXT as described above; any other message, or a window that is not a list
   box or not there, gives 0. */
ESCGP_API MRESULT EscGpSendMsg(HWND hwnd, uint32_t msg, MPARAM mp1, MPARAM mp2);

/* ---- Text store ---------------------------------------------------------------------

   A store joins its two name parts with ".TXT" for the text file and ".INI" for the
   profile. The text file holds sections: a key in upper case in square brackets, then,
   after any control bytes (line ends, tabs, empty lines), its value: the bytes that follow
   up to the next control byte other than a tab, 3999 at most. The first place where the
   bracketed key occurs counts. Every value found is cached in the profile (application =
   the key, entries "STR" with the bytes and "LEN" with their count as 4 little-endian
   bytes); a cached value is served from the profile from then on, even after the text
   file changes. */

#define ESCGP_TEXT_STORE_NAME_SIZE 260u
#define ESCGP_TEXT_STORE_MAX_VALUE 3999u

typedef struct TextStore {
    uint32_t cb;          /* 532, set at opening; nothing reads it */
    HINI hini;            /* the profile; ESCGP_NULLHANDLE when it could not be opened */
    char szName[260];     /* first part of the file names, NUL-terminated */
    char szSuffix[260];   /* second part of the file names, NUL-terminated */
} TextStore;

/* Opens the store whose files are name + suffix + ".TXT" and name + suffix + ".INI"; hab
   goes to the profile store. The text file must exist and be readable; a profile that
   cannot be opened leaves the store with the null profile handle (nothing is cached).
   Returns the store, owned by the caller and given back with CloseTextStore; null when a
   name part is null, a joined file name with its terminator does not fit in 260
   characters, the text file cannot be read, or memory is short. */
ESCGP_API TextStore* OpenTextStore(HAB hab, const char* name, const char* suffix);

/* Closes the store's profile and releases the store. 0; 1 when store is null. */
ESCGP_API uint32_t CloseTextStore(TextStore* store);

/* Looks up key, which is first converted to upper case in place (the letters a to z only),
   and copies its text into buffer, NUL-terminated and cut to fit cbBuffer bytes (nothing is
   written when buffer is null or cbBuffer is 0). Returns 0 when the text was found (from
   the profile or from the text file, which then caches it); 1 when store is null (buffer
   untouched) or the key is not in the text file (buffer then holds "Key: [KEY]", nothing is
   cached); 2 when key is null. */
ESCGP_API uint32_t QueryTextStore(TextStore* store, char* key, char* buffer, uint32_t cbBuffer);

/* 1 when a or b is null; 0 otherwise. */
ESCGP_API uint32_t CheckTextStoreArgs(const void* a, const void* b);

/* Writes the items of the list box with identifier id under parent to the open file
   descriptor fd as sections: for item n, "[FILES_<id>_<n>]" (both numbers five digits with
   leading zeros), CR LF, the item's text (at most 259 bytes), CR LF. The descriptor stays
   open. 0 when every byte was written (nothing is written for an empty or missing list
   box); 1 when a write failed (what came before it stays written). */
ESCGP_API uint32_t SaveListItems(int fd, HWND parent, uint16_t id);

/* Opens the store name + suffix (note the order of the arguments) and inserts the texts of
   the keys FILES_<id>_00000, FILES_<id>_00001, ... at the top of the list box with
   identifier id under parent, up to the first key that is not found; item 0 thus ends up
   at the bottom. Texts are cut to 259 bytes. 0, also when the store cannot be opened (the
   list box is then unchanged). */
ESCGP_API uint32_t LoadListItems(HAB hab, const char* suffix, const char* name, HWND parent,
                                 uint16_t id);

#ifdef __cplusplus
}
#endif

#endif
