/* Describing a KVX or KVZ file without decoding its pixels: the container's head, its
   chunks, the picture's sizes, the pixel stream's extent, and everything odd about the file,
   each finding marked as a note (the picture is still fully defined) or a problem (the file
   is broken). Needs nothing but the library's core. */
#ifndef ESCGP_KVX_DESCRIBE_H
#define ESCGP_KVX_DESCRIBE_H

#include <stdint.h>

#include "escgp/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Statuses of EscGpDescribeKvx. */
#define ESCGP_KVX_DESCRIBED 0u      /* a KVX or KVZ container; the findings say how sound */
#define ESCGP_KVX_NOT_KVX 1u        /* not "RIFF" with a KVX or KVZ form in 20 bytes or more */
#define ESCGP_KVX_NO_MEMORY 2u      /* the description could not be had */
#define ESCGP_KVX_BAD_ARGUMENT 3u   /* a null pointer where bytes or the result were needed */

/* Severities of a finding. A file without problems is valid: every pixel is defined by the
   file under the format's rules, which fill what a stream closed early by its end code (or by
   its read bound) leaves with 0, drop what would overfill the picture, read palette triples
   past a short "pal " chunk, and pass over chunks and bytes after the picture. */
#define ESCGP_KVX_NOTE 0u     /* an oddity the format's rules resolve: the picture is fully defined */
#define ESCGP_KVX_PROBLEM 1u  /* the file is broken: it does not decode, or its data ends or goes
                                 wrong before the picture is whole */

/* What a finding is about; the text says it in words, with the numbers involved. */
#define ESCGP_KVX_FINDING_RIFF_SIZE_ZERO 1u
#define ESCGP_KVX_FINDING_RIFF_SIZE_MISMATCH 2u
#define ESCGP_KVX_FINDING_FORMAT_CHUNK_PAST_END 3u
#define ESCGP_KVX_FINDING_SHORT_TAIL 4u            /* bytes after the last chunk, too few for one */
#define ESCGP_KVX_FINDING_CHUNK_LIST_LIMIT 5u      /* the chunk map stops here */
#define ESCGP_KVX_FINDING_BITMAP_AFTER_LIMIT 6u    /* "bmp " after the decoder's 2000 chunks */
#define ESCGP_KVX_FINDING_BITMAP_CUT_OFF 7u        /* "bmp " ends before its stream */
#define ESCGP_KVX_FINDING_PALETTE_SHORT 8u         /* "pal " shorter than its mask calls for (a
                                                      problem only when the file ends first) */
#define ESCGP_KVX_FINDING_CHUNK_PAST_END 9u        /* a chunk's length runs past the file */
#define ESCGP_KVX_FINDING_NO_BITMAP 10u
#define ESCGP_KVX_FINDING_STREAM_PAST_END 11u      /* the stream needs bytes past the file */
#define ESCGP_KVX_FINDING_LAST_CODE_CUT_OFF 12u
#define ESCGP_KVX_FINDING_BACK_REFERENCE_BEFORE_START 13u
#define ESCGP_KVX_FINDING_TOO_MANY_PIXELS 14u      /* a note: the decoder stops when full */
#define ESCGP_KVX_FINDING_SHORT_STREAM 15u         /* fewer bytes than the picture holds: a note
                                                      when the end code or the read bound ends
                                                      the stream, else a problem */

typedef struct EscGpKvxChunk {
    uint8_t tag[4];      /* the tag's bytes as the file holds them */
    char tagText[5];     /* the same, bytes outside 0x20..0x7E shown as '?', NUL-terminated */
    uint64_t offset;     /* of the tag, from the start of the file; the format chunk: 12 */
    uint64_t length;     /* the body length the chunk states */
} EscGpKvxChunk;

typedef struct EscGpKvxFinding {
    uint32_t severity;   /* ESCGP_KVX_NOTE or ESCGP_KVX_PROBLEM */
    uint32_t kind;       /* ESCGP_KVX_FINDING_... */
    const char* text;    /* one line of English, NUL-terminated */
} EscGpKvxFinding;

typedef struct EscGpKvxDescription {
    char form[9];              /* "KVX fmt " or "KVZ fmt ", NUL-terminated */
    uint64_t fileSize;
    uint32_t riffSize;
    uint32_t hasBitmap;        /* 1: a "bmp " chunk the decoder reaches holds the fields below */
    uint32_t width;
    uint32_t height;
    uint64_t streamOffset;     /* from the start of the file */
    uint64_t streamLength;     /* bytes of codes read, the end code included */
    uint32_t streamEnded;      /* 1: the stream closes with its end code */
    uint64_t bytesExpected;    /* height x (width + row padding) */
    uint64_t bytesProduced;    /* pixel and padding bytes the codes account for */
    uint32_t chunkCount;
    const EscGpKvxChunk* chunks;      /* the format chunk first, then file order */
    uint32_t findingCount;
    const EscGpKvxFinding* findings;  /* in the order met: head, chunks, stream */
    uint32_t problemCount;            /* findings of severity ESCGP_KVX_PROBLEM */
} EscGpKvxDescription;

/* Describes the KVX or KVZ file held in the cbFile bytes at file (only those bytes are read;
   no zero tail is needed). The walk follows the decoder's rules but lists every chunk up to
   the end of the file (at most 10000, and a note when it stops there) and runs the pixel
   stream's codes without producing pixels. On ESCGP_KVX_DESCRIBED, *description receives a
   record owned by the caller and given back with EscGpReleaseKvxDescription; on any other
   status it receives null. Nothing else is changed; no exception leaves this function. */
ESCGP_API uint32_t EscGpDescribeKvx(const void* file, uint64_t cbFile,
                                    EscGpKvxDescription** description);

/* Gives back a description from EscGpDescribeKvx, with its chunks, findings and texts.
   Null is accepted and does nothing. */
ESCGP_API void EscGpReleaseKvxDescription(EscGpKvxDescription* description);

#ifdef __cplusplus
}
#endif

#endif
