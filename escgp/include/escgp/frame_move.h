/* Moving a top-level window by tracking its frame with the mouse or the keyboard, on an X
   display. Built as its own library (escgp_frame), so that the image library itself needs no
   X libraries. */
#ifndef ESCGP_FRAME_MOVE_H
#define ESCGP_FRAME_MOVE_H

#include <stdint.h>

#include "escgp/export.h"
#include "escgp/geometry.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The anchor-block handle: here the X display connection (a Display*). */
#ifndef ESCGP_HAB_DEFINED
#define ESCGP_HAB_DEFINED
typedef void* HAB;
#endif

/* A window handle: here an X window id. */
#ifndef ESCGP_HWND_DEFINED
#define ESCGP_HWND_DEFINED
typedef unsigned long HWND;
#endif

/* Screen points and rectangles measure from the lower-left corner of the screen, y growing
   upwards; a rectangle covers xLeft <= x < xRight, yBottom <= y < yTop. */

/* fs: the edges that move together. TF_MOVE moves the whole rectangle. */
#define TF_LEFT 0x0001u
#define TF_TOP 0x0002u
#define TF_RIGHT 0x0004u
#define TF_BOTTOM 0x0008u
#define TF_MOVE (TF_LEFT | TF_TOP | TF_RIGHT | TF_BOTTOM)

/* The parameters and the result of a tracking. */
typedef struct TRACKINFO {
    int32_t cxBorder;           /* width of the tracking rectangle's outline */
    int32_t cyBorder;           /* height of its top and bottom edges */
    int32_t cxGrid;             /* the mouse moves the rectangle in steps of this many pixels */
    int32_t cyGrid;
    int32_t cxKeyboard;         /* each arrow key moves it by this many pixels */
    int32_t cyKeyboard;
    RECTL rclTrack;             /* in: where it starts; out: where the user left it */
    RECTL rclBoundary;          /* the rectangle stays inside this one */
    POINTL ptlMinTrackSize;     /* size limits when edges move apart (unused by TF_MOVE) */
    POINTL ptlMaxTrackSize;
    uint32_t fs;                /* TF_... */
} TRACKINFO;

/* A window's place and size in its parent's coordinates (lower-left origin). */
#define SWP_MOVE 0x0002u
typedef struct SWP {
    uint32_t fl;     /* SWP_... */
    int32_t cy;
    int32_t cx;
    int32_t y;
    int32_t x;
    HWND hwnd;
} SWP;

/* Lets the user move the tracking rectangle info->rclTrack on the screen of the display hab
   (a Display*): an outline of info->cxBorder by info->cyBorder pixels drawn by inverting the
   screen's pixels, pointer and keyboard grabbed. The pointer moves it in steps of
   cxGrid/cyGrid, each arrow key by cxKeyboard/cyKeyboard; it always stays inside
   info->rclBoundary. Enter or a click (a button released) accepts, Escape cancels. Only TF_MOVE
   is supported: the rectangle keeps its size. Returns 1 when the user accepted (rclTrack then
   holds the new place); 0 when the user cancelled, hab is null, fs is not TF_MOVE, or the
   pointer or keyboard could not be grabbed within a second (rclTrack then unchanged).
   Everything taken (grabs, cursor, drawing context, the outline on the screen) is given back
   before returning. Events of the display other than pointer and key events stay queued. */
ESCGP_API uint32_t EscGpTrackRect(HAB hab, TRACKINFO* info);

/* Lets the user move the top-level window hwnd of the display hab (a Display*) with
   EscGpTrackRect: outline border 4, mouse steps of 1 pixel, 8 pixels per arrow key, kept
   inside the screen. Returns 1 when the user accepted and the window was moved to the
   rectangle's place; 0 when the user cancelled (the window stays), hab is null or hwnd is
   not a window. X errors caused on hab meanwhile are caught, not fatal. */
ESCGP_API uint32_t TrackMoveFrame(HAB hab, HWND hwnd);

#ifdef __cplusplus
}
#endif

#endif
