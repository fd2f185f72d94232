// Moving a window by tracking its frame: the tracking rectangle is an outline drawn on the
// screen by inverting pixels (drawing it twice restores them), while pointer and keyboard are
// grabbed so that every move and key comes to us.
//
// The tracking records measure from the screen's lower-left corner with y growing upwards;
// X measures from the top-left corner with y growing downwards. The conversion happens only
// where X is called.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/keysym.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "escgp/frame_move.h"

namespace {

// ---- X errors ----------------------------------------------------------------------------

// While a tracking runs, X errors on its display are noted instead of ending the process
// (Xlib's default); errors on other displays go to whoever handled them before. The handler
// is process-wide, so only one tracking runs at a time.
std::mutex gTrackMutex;
std::atomic<Display*> gTrapped{nullptr};
std::atomic<bool> gErrorSeen{false};
std::atomic<XErrorHandler> gPrevious{nullptr};

int TrapError(Display* display, XErrorEvent* event) {
    if (display == gTrapped) {
        gErrorSeen = true;
        return 0;
    }
    const XErrorHandler previous = gPrevious.load();
    return previous ? previous(display, event) : 0;
}

class ErrorTrap {
public:
    explicit ErrorTrap(Display* display) : display_(display) {
        XSync(display_, False);  // earlier errors belong to whoever caused them
        gTrapped = display_;
        gErrorSeen = false;
        gPrevious = XSetErrorHandler(TrapError);
    }
    ~ErrorTrap() {
        XSync(display_, False);  // errors of our own requests arrive while we still catch them
        XSetErrorHandler(gPrevious);
        gTrapped = nullptr;
    }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;
    // True when any error was reported since the trap was set (after a round trip).
    bool Failed() const {
        XSync(display_, False);
        return gErrorSeen;
    }

private:
    Display* display_;
};

// ---- Owners of what a tracking takes -------------------------------------------------------

class XorGc {
public:
    XorGc(Display* display, Window root, int screen) : display_(display) {
        XGCValues values{};
        values.function = GXxor;
        values.subwindow_mode = IncludeInferiors;  // draw over the windows, not under them
        values.foreground = BlackPixel(display, screen) ^ WhitePixel(display, screen);
        gc_ = XCreateGC(display, root, GCFunction | GCSubwindowMode | GCForeground, &values);
    }
    ~XorGc() { XFreeGC(display_, gc_); }
    XorGc(const XorGc&) = delete;
    XorGc& operator=(const XorGc&) = delete;
    GC get() const { return gc_; }

private:
    Display* display_;
    GC gc_;
};

class FontCursor {
public:
    FontCursor(Display* display, unsigned shape)
        : display_(display), cursor_(XCreateFontCursor(display, shape)) {}
    ~FontCursor() {
        if (cursor_ != None) XFreeCursor(display_, cursor_);
    }
    FontCursor(const FontCursor&) = delete;
    FontCursor& operator=(const FontCursor&) = delete;
    Cursor get() const { return cursor_; }

private:
    Display* display_;
    Cursor cursor_;
};

void Pause(long milliseconds) {
    timespec delay{0, milliseconds * 1000000L};
    nanosleep(&delay, nullptr);
}

// Another client may hold a grab for a moment (a menu closing, a key still down); asking
// again for a while, as window managers do, rides over that.
constexpr int kGrabAttempts = 50;
constexpr long kGrabPauseMs = 20;

class PointerGrab {
public:
    PointerGrab(Display* display, Window root, Cursor cursor) : display_(display) {
        constexpr unsigned kMask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
        for (int attempt = 0; attempt < kGrabAttempts && !held_; ++attempt) {
            held_ = XGrabPointer(display, root, False, kMask, GrabModeAsync, GrabModeAsync, None,
                                 cursor, CurrentTime) == GrabSuccess;
            if (!held_) Pause(kGrabPauseMs);
        }
    }
    ~PointerGrab() {
        if (held_) XUngrabPointer(display_, CurrentTime);
    }
    PointerGrab(const PointerGrab&) = delete;
    PointerGrab& operator=(const PointerGrab&) = delete;
    bool held() const { return held_; }

private:
    Display* display_;
    bool held_ = false;
};

class KeyboardGrab {
public:
    KeyboardGrab(Display* display, Window root) : display_(display) {
        for (int attempt = 0; attempt < kGrabAttempts && !held_; ++attempt) {
            held_ = XGrabKeyboard(display, root, False, GrabModeAsync, GrabModeAsync,
                                  CurrentTime) == GrabSuccess;
            if (!held_) Pause(kGrabPauseMs);
        }
    }
    ~KeyboardGrab() {
        if (held_) XUngrabKeyboard(display_, CurrentTime);
    }
    KeyboardGrab(const KeyboardGrab&) = delete;
    KeyboardGrab& operator=(const KeyboardGrab&) = delete;
    bool held() const { return held_; }

private:
    Display* display_;
    bool held_ = false;
};

// The tracking rectangle on the screen. Inverting is its own undo, so moving it is drawing it
// at the old place and at the new one; it is taken off the screen when the owner goes away.
class Outline {
public:
    Outline(Display* display, Window root, GC gc, int screenHeight, const TRACKINFO& info)
        : display_(display), root_(root), gc_(gc), screenHeight_(screenHeight),
          cxBorder_(std::max(info.cxBorder, 1)), cyBorder_(std::max(info.cyBorder, 1)),
          shown_(info.rclTrack) {
        Draw(shown_);
        XFlush(display_);
    }
    ~Outline() {
        Draw(shown_);
        XFlush(display_);
    }
    Outline(const Outline&) = delete;
    Outline& operator=(const Outline&) = delete;

    void MoveTo(const RECTL& rect) {
        if (rect.xLeft == shown_.xLeft && rect.yBottom == shown_.yBottom) return;
        Draw(shown_);
        shown_ = rect;
        Draw(shown_);
        XFlush(display_);
    }

private:
    // Four strips that never overlap: an inverted pixel inverted again would vanish.
    void Draw(const RECTL& rect) const {
        const int width = rect.xRight - rect.xLeft;
        const int height = rect.yTop - rect.yBottom;
        if (width <= 0 || height <= 0) return;
        const int x = rect.xLeft;
        const int y = screenHeight_ - rect.yTop;  // top edge in X's coordinates
        const int top = std::min(cyBorder_, height);
        const int bottom = std::min(cyBorder_, height - top);
        const int middle = height - top - bottom;
        const int left = std::min(cxBorder_, width);
        const int right = std::min(cxBorder_, width - left);
        XRectangle strips[4];
        int count = 0;
        auto add = [&](int sx, int sy, int sw, int sh) {
            if (sw > 0 && sh > 0)
                strips[count++] = XRectangle{static_cast<short>(sx), static_cast<short>(sy),
                                             static_cast<unsigned short>(sw),
                                             static_cast<unsigned short>(sh)};
        };
        add(x, y, width, top);
        add(x, y + height - bottom, width, bottom);
        add(x, y + top, left, middle);
        add(x + width - right, y + top, right, middle);
        if (count > 0) XFillRectangles(display_, root_, gc_, strips, count);
    }

    Display* display_;
    Window root_;
    GC gc_;
    int screenHeight_;
    int cxBorder_;
    int cyBorder_;
    RECTL shown_;
};

// ---- Moving the rectangle --------------------------------------------------------------

// The rectangle moved by (dx, dy) and then pushed back inside the boundary; one larger than
// the boundary keeps its left and top edges on the boundary's.
RECTL Place(const RECTL& start, long dx, long dy, const RECTL& boundary) {
    const long width = long{start.xRight} - start.xLeft;
    const long height = long{start.yTop} - start.yBottom;
    long left = std::min(start.xLeft + dx, boundary.xRight - width);
    left = std::max(left, long{boundary.xLeft});
    long bottom = std::max(start.yBottom + dy, long{boundary.yBottom});
    bottom = std::min(bottom, boundary.yTop - height);
    return RECTL{static_cast<int32_t>(left), static_cast<int32_t>(bottom),
                 static_cast<int32_t>(left + width), static_cast<int32_t>(bottom + height)};
}

long Snap(long delta, int32_t grid) {
    if (grid <= 1) return delta;
    return delta / grid * grid;
}

Bool IsInputEvent(Display*, XEvent* event, XPointer) {
    switch (event->type) {
        case MotionNotify:
        case ButtonPress:
        case ButtonRelease:
        case KeyPress:
        case KeyRelease:
            return True;
        default:
            return False;
    }
}

enum class Outcome { kAccepted, kCancelled };

struct RootGeometry {
    Window root = None;
    int screen = 0;
    int width = 0;
    int height = 0;
};

uint32_t Track(Display* display, const RootGeometry& geometry, TRACKINFO& info) {
    const XorGc gc{display, geometry.root, geometry.screen};
    const FontCursor cursor{display, XC_fleur};
    const PointerGrab pointer{display, geometry.root, cursor.get()};
    if (!pointer.held()) return 0;

    // The pointer's place now is where mouse moves count from.
    Window rootReturn = None, childReturn = None;
    int startX = 0, startY = 0, winX = 0, winY = 0;
    unsigned buttons = 0;
    XQueryPointer(display, geometry.root, &rootReturn, &childReturn, &startX, &startY, &winX,
                  &winY, &buttons);

    const RECTL origin = info.rclTrack;
    Outline outline{display, geometry.root, gc.get(), geometry.height, info};
    // The keyboard is taken last: once it is grabbed, the tracking is fully under way.
    const KeyboardGrab keyboard{display, geometry.root};
    if (!keyboard.held()) return 0;

    long keyX = 0, keyY = 0;    // moves by arrow keys, upwards positive
    long mouseX = 0, mouseY = 0;  // the pointer's move since the start, upwards positive
    RECTL current = origin;
    auto update = [&] {
        current = Place(origin, keyX + Snap(mouseX, info.cxGrid), keyY + Snap(mouseY, info.cyGrid),
                        info.rclBoundary);
        // Moves pushed against the boundary are not kept, so that a key the other way
        // moves at once.
        keyX = current.xLeft - origin.xLeft - Snap(mouseX, info.cxGrid);
        keyY = current.yBottom - origin.yBottom - Snap(mouseY, info.cyGrid);
        outline.MoveTo(current);
    };

    for (;;) {
        XEvent event;
        XIfEvent(display, &event, IsInputEvent, nullptr);
        switch (event.type) {
            case MotionNotify:
                mouseX = event.xmotion.x_root - startX;
                mouseY = startY - event.xmotion.y_root;
                update();
                break;
            case ButtonRelease:
                mouseX = event.xbutton.x_root - startX;
                mouseY = startY - event.xbutton.y_root;
                update();
                info.rclTrack = current;
                return 1;
            case KeyPress:
                switch (XLookupKeysym(&event.xkey, 0)) {
                    case XK_Left:
                    case XK_KP_Left:
                        keyX -= info.cxKeyboard;
                        update();
                        break;
                    case XK_Right:
                    case XK_KP_Right:
                        keyX += info.cxKeyboard;
                        update();
                        break;
                    case XK_Up:
                    case XK_KP_Up:
                        keyY += info.cyKeyboard;
                        update();
                        break;
                    case XK_Down:
                    case XK_KP_Down:
                        keyY -= info.cyKeyboard;
                        update();
                        break;
                    case XK_Return:
                    case XK_KP_Enter:
                        info.rclTrack = current;
                        return 1;
                    case XK_Escape:
                        return 0;
                    default:
                        break;
                }
                break;
            default:
                break;
        }
    }
}

bool QueryRoot(Display* display, Window window, RootGeometry& geometry) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes) || !attributes.screen) return false;
    geometry.root = attributes.root;
    geometry.screen = XScreenNumberOfScreen(attributes.screen);
    geometry.width = WidthOfScreen(attributes.screen);
    geometry.height = HeightOfScreen(attributes.screen);
    return true;
}

}  // namespace

extern "C" uint32_t EscGpTrackRect(HAB hab, TRACKINFO* info) {
    if (!hab || !info || info->fs != TF_MOVE) return 0;
    auto* const display = static_cast<Display*>(hab);
    const std::lock_guard lock{gTrackMutex};
    const ErrorTrap trap{display};
    RootGeometry geometry;
    if (!QueryRoot(display, DefaultRootWindow(display), geometry)) return 0;
    TRACKINFO working = *info;
    if (Track(display, geometry, working) == 0 || trap.Failed()) return 0;
    info->rclTrack = working.rclTrack;
    return 1;
}

extern "C" uint32_t TrackMoveFrame(HAB hab, HWND hwnd) {
    if (!hab || hwnd == 0) return 0;
    auto* const display = static_cast<Display*>(hab);
    const std::lock_guard lock{gTrackMutex};
    const ErrorTrap trap{display};

    // The window's outer rectangle on the screen, border included: a top-level window is
    // placed by its outer corner.
    XWindowAttributes window{};
    if (!XGetWindowAttributes(display, hwnd, &window) || trap.Failed()) return 0;
    RootGeometry geometry;
    if (!QueryRoot(display, hwnd, geometry)) return 0;
    int insideX = 0, insideY = 0;
    Window child = None;
    XTranslateCoordinates(display, hwnd, geometry.root, 0, 0, &insideX, &insideY, &child);
    const int x = insideX - window.border_width;
    const int y = insideY - window.border_width;
    const int width = window.width + 2 * window.border_width;
    const int height = window.height + 2 * window.border_width;

    SWP desktop{};
    desktop.x = 0;
    desktop.y = 0;
    desktop.cx = geometry.width;
    desktop.cy = geometry.height;

    TRACKINFO info{};
    info.cxBorder = 4;
    info.cyBorder = 4;
    info.cxGrid = 1;
    info.cyGrid = 1;
    info.cxKeyboard = 8;
    info.cyKeyboard = 8;
    info.rclTrack = RECTL{x, geometry.height - (y + height), x + width, geometry.height - y};
    info.rclBoundary = RECTL{desktop.x, desktop.y, desktop.cx, desktop.cy};
    info.ptlMinTrackSize = POINTL{10, 10};
    info.ptlMaxTrackSize = POINTL{200, 200};
    info.fs = TF_MOVE;

    if (Track(display, geometry, info) == 0) return 0;
    // The lower-left corner of the accepted rectangle, as X's top-left corner.
    XMoveWindow(display, hwnd, info.rclTrack.xLeft, geometry.height - info.rclTrack.yTop);
    return trap.Failed() ? 0 : 1;
}
