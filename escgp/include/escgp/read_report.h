/* What an IO procedure met while it read a picture: whether every pixel came from the file,
   what the format's own rules filled in or the image form leaves out (notes), and, for a
   picture whose data ends early or is damaged, how much of it is really there.

   The report is a plain record the caller owns; the calls that fill it (EscGpMmioQueryReadReport
   in mmio.h, EscGpLoadImageFileReport in image_input.h) overwrite all of it. */
#ifndef ESCGP_READ_REPORT_H
#define ESCGP_READ_REPORT_H

#include <stdint.h>

#include "escgp/image.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Levels, from best to worst. */
#define ESCGP_READ_COMPLETE 0u            /* every pixel came from the file's data */
#define ESCGP_READ_COMPLETE_WITH_NOTES 1u /* every pixel is defined by the file under its format's
                                             rules; the notes say what was odd or left out */
#define ESCGP_READ_INCOMPLETE 2u          /* a picture was delivered, but its data ends early or is
                                             damaged: cRowsComplete of cy rows came whole from the
                                             file, the rest is what the reader filled in */
#define ESCGP_READ_BROKEN 3u              /* no picture: szReason says why */

/* What a note is about. */
#define ESCGP_READ_NOTE_FORMAT 0u  /* an oddity the format's rules resolve (an early end code, a
                                      missing end marker, a chunk after the picture, ...) */
#define ESCGP_READ_NOTE_ALPHA 1u   /* transparency (an alpha channel or a transparent colour)
                                      that the image form leaves out */
#define ESCGP_READ_NOTE_FRAMES 2u  /* further pictures of the file (animation frames) left out */

#define ESCGP_READ_TEXT_SIZE 160u /* bytes of a text, its terminating NUL included */
#define ESCGP_READ_MAX_NOTES 8u   /* notes kept; cNotesMet counts every one */

typedef struct EscGpReadNote {
    uint32_t ulKind;                   /* ESCGP_READ_NOTE_... */
    char szText[ESCGP_READ_TEXT_SIZE]; /* one line of English, NUL-terminated */
} EscGpReadNote;

typedef struct EscGpReadReport {
    uint32_t cbStruct;        /* sizeof(EscGpReadReport), set by the call that fills it */
    uint32_t ulLevel;         /* ESCGP_READ_COMPLETE ... ESCGP_READ_BROKEN */
    FOURCC fccIOProc;         /* the procedure that read the file; 0 when none did */
    uint32_t fPixelsRead;     /* 1: the pixel data was decoded, so ulLevel speaks for it too;
                                 0: only the headers were read (or nothing could be) */
    uint32_t cx;              /* the picture's width and height as its header gives them */
    uint32_t cy;              /* (0 when no header could be read) */
    uint32_t cRowsComplete;   /* rows whose pixels all came from the file: cy unless the
                                 level is ESCGP_READ_INCOMPLETE */
    uint32_t cFrames;         /* pictures the file holds (GIF frames), of which the first is
                                 read; 1 for single-picture formats; 0 when unknown */
    uint32_t fAlpha;          /* 1: the file holds transparency the image form leaves out */
    uint32_t cNotes;          /* notes in aNotes, at most ESCGP_READ_MAX_NOTES */
    uint32_t cNotesMet;       /* every note met, also those past aNotes' room */
    char szReason[ESCGP_READ_TEXT_SIZE]; /* incomplete or broken: why, in one line; else "" */
    EscGpReadNote aNotes[ESCGP_READ_MAX_NOTES];
} EscGpReadReport;

#ifdef __cplusplus
}
#endif

#endif
