/* Bringing pictures in from files: any format an IO procedure reads, and a bitmap file's
   information header. */
#ifndef ESCGP_IMAGE_INPUT_H
#define ESCGP_IMAGE_INPUT_H

#include <stdint.h>

#include "escgp/export.h"
#include "escgp/image.h"
#include "escgp/read_report.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the picture in fileName with whichever IO procedure recognises it and returns its
   pixel buffer (bottom-up rows, padded as EscGpAllocateImage lays them out), owned by the
   caller and given back with ReleaseBuffer; header then describes it (8-bit palettised or
   24-bit). Null when the file cannot be identified, opened or read; a file that no
   procedure recognises, or that no image procedure can translate, is also reported through
   the notification hook ("Open Image File"). header is undefined after a failure. */
ESCGP_API void* EscGpLoadImageFile(const char* fileName, MMIMAGEHEADER* header);

/* The same, refusing before any pixel memory is taken a picture of more than maxPixels
   pixels (0: no limit beyond the image form's 65535 x 65535). */
ESCGP_API void* EscGpLoadImageFileLimited(const char* fileName, MMIMAGEHEADER* header,
                                          uint64_t maxPixels);

/* Flags of EscGpLoadImageFileReport. */
#define ESCGP_LOAD_REFUSE_INCOMPLETE 0x1u /* no picture whose data ends early or is damaged:
                                             the call fails as soon as the procedure finds
                                             out, and the report says ESCGP_READ_INCOMPLETE */

/* EscGpLoadImageFileLimited that also says what the reading met: report (owned by the
   caller, may be null) is overwritten in every case. With a picture returned, its level is
   ESCGP_READ_COMPLETE, ESCGP_READ_COMPLETE_WITH_NOTES or, unless flags refuse it,
   ESCGP_READ_INCOMPLETE (the rows the file lacked are filled in as the format's usual
   readers fill them). With null returned, it is ESCGP_READ_BROKEN, or ESCGP_READ_INCOMPLETE
   for a picture that ESCGP_LOAD_REFUSE_INCOMPLETE refused; szReason says why. Without
   flags the picture and header are exactly EscGpLoadImageFileLimited's, notifications
   included. */
ESCGP_API void* EscGpLoadImageFileReport(const char* fileName, MMIMAGEHEADER* header,
                                         uint64_t maxPixels, uint32_t flags,
                                         EscGpReadReport* report);

/* Loads fileName whole (LoadSourceFile) and copies its 64 bytes at offset 14 (the version-2
   bitmap information header) over header->bmiHeader; nothing else of header changes. Returns
   the whole file block, owned by the caller (ReleaseBuffer), or null with header unchanged
   when the file cannot be loaded. Nothing in the file is checked. */
ESCGP_API void* EscGpLoadBitmapFile(const char* fileName, MMIMAGEHEADER* header);

/* What the library tells the user outside a return value: a message (a title and a text)
   or a beep (a tone and its length). */
#define ESCGP_NOTICE_MESSAGE 1u
#define ESCGP_NOTICE_BEEP 2u
typedef struct EscGpNotice {
    uint32_t ulKind;       /* ESCGP_NOTICE_MESSAGE or ESCGP_NOTICE_BEEP */
    const char* pszTitle;  /* messages: the title */
    const char* pszText;   /* messages: the text */
    uint32_t ulFrequency;  /* beeps: the tone in Hz */
    uint32_t ulDuration;   /* beeps: the length in ms */
} EscGpNotice;
typedef void (*EscGpNotifyHook)(const EscGpNotice* notice, void* user);

/* Replaces the notification hook for the whole process and returns the previous one. Null
   restores the default, which writes a message as "title: text" and a beep as
   "beep: <frequency> Hz, <duration> ms", one line each, to standard error. */
ESCGP_API EscGpNotifyHook EscGpSetNotifyHook(EscGpNotifyHook hook, void* user);

#ifdef __cplusplus
}
#endif

#endif
