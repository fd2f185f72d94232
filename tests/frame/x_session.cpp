/*
 * Runs the tests' side of an X session over one Xlib connection. The constructor either opens that
 * connection or leaves the display null with a reason, and the methods that talk to the server use
 * the display without checking it, so a test must see ok() before calling them. Windows made here
 * are remembered and destroyed with the session. The two waits poll the server and sleep between
 * looks, so their timeouts count sleeping time only, and a timeout of 0 still gives one look.
 */
#include "x_session.h"

#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/test_files.h"

namespace escgp::test {

std::string ToString(const Point& p) { return "(" + std::to_string(p.x) + ", " + std::to_string(p.y) + ")"; }

void SleepMs(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

XSession::XSession() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) {
        why_ = "DISPLAY is not set: these tests need an X server (start Xvfb and export DISPLAY)";
        return;
    }
    // A server started without -noreset resets when its last client leaves and refuses
    // connections for a moment meanwhile; a short retry rides over that.
    for (int attempt = 0; attempt < 50 && !display_; ++attempt) {
        // 50 tries with 40 ms after each failure give a server about two seconds to come back.
        display_ = XOpenDisplay(name);
        if (!display_) SleepMs(40);
    }
    if (!display_) why_ = std::string{"cannot open the X display "} + name;
}

XSession::~XSession() {
    if (!display_) return;
    // Destroying windows needs the connection, so this comes before it is closed.
    for (const Window w : windows_) XDestroyWindow(display_, w);
    XCloseDisplay(display_);
}

int XSession::screenWidth() const { return DisplayWidth(display_, DefaultScreen(display_)); }
int XSession::screenHeight() const { return DisplayHeight(display_, DefaultScreen(display_)); }

Window XSession::CreateWindow(int x, int y, int width, int height, Rgb colour) {
    XSetWindowAttributes attributes{};
    attributes.background_pixel = colour;  // the default visual is 24-bit true colour
    const Window w = XCreateWindow(display_, root(), x, y, static_cast<unsigned>(width),
                                   static_cast<unsigned>(height), 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWBackPixel, &attributes);
    XMapWindow(display_, w);
    // Xlib buffers requests; the sync returns once the server has handled the creation and the
    // mapping, so other clients can already find the window.
    XSync(display_, False);
    windows_.push_back(w);
    return w;
}

Point XSession::Position(Window window) const {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, window, &attributes);
    Point p;
    Window child = None;
    XTranslateCoordinates(display_, window, root(), 0, 0, &p.x, &p.y, &child);
    // The translated point is the corner inside the border. With a border of 2, an inside corner
    // at 102 gives an outer corner at 100.
    p.x -= attributes.border_width;
    p.y -= attributes.border_width;
    return p;
}

std::vector<Rgb> XSession::Capture(Window window, int x, int y, int width, int height) const {
    XSync(display_, False);
    XImage* image = XGetImage(display_, window, x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    std::vector<Rgb> pixels;
    // An empty result means the server gave no image, so callers must check the size before
    // indexing.
    if (!image) return pixels;
    // Scales one channel to 0..255 whatever its width. With mask 0xF800 the shift is 11 and top is
    // 31, so a field of 31 gives 255 and 16 gives 131; an 8-bit field stays as it is.
    auto channel = [](unsigned long value, unsigned long mask) -> Rgb {
        // Without a set bit the search for the lowest one below would never end.
        if (mask == 0) return 0;
        int shift = 0;
        while (!((mask >> shift) & 1)) ++shift;
        const unsigned long top = mask >> shift;
        return static_cast<Rgb>(((value & mask) >> shift) * 255 / top);
    };
    pixels.reserve(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int row = 0; row < height; ++row)
        for (int col = 0; col < width; ++col) {
            const unsigned long v = XGetPixel(image, col, row);
            pixels.push_back(channel(v, image->red_mask) << 16 | channel(v, image->green_mask) << 8 |
                             channel(v, image->blue_mask));
        }
    XDestroyImage(image);
    return pixels;
}

Window XSession::FindWindow(const std::string& name, int timeoutMs) const {
    for (int waited = 0; waited <= timeoutMs; waited += 20) {
        Window rootReturn = None, parent = None;
        Window* children = nullptr;
        unsigned count = 0;
        Window found = None;
        // Lists direct children of the root only, so a window that a window manager has put inside
        // a frame is not seen.
        if (XQueryTree(display_, root(), &rootReturn, &parent, &children, &count)) {
            for (unsigned i = 0; i < count && found == None; ++i) {
                char* windowName = nullptr;
                if (XFetchName(display_, children[i], &windowName) && windowName) {
                    if (name == windowName) found = children[i];
                    XFree(windowName);
                }
            }
            if (children) XFree(children);
        }
        if (found != None) {
            XWindowAttributes attributes{};
            XGetWindowAttributes(display_, found, &attributes);
            // A window that has the name but is not viewable yet counts as not found, and the
            // polling goes on.
            if (attributes.map_state == IsViewable) return found;
        }
        SleepMs(20);
    }
    return None;
}

bool XSession::WaitForKeyboardGrab(int timeoutMs) const {
    for (int waited = 0; waited <= timeoutMs; waited += 10) {
        // Probes by trying to take the grab itself: AlreadyGrabbed means that another client holds
        // it.
        const int status =
            XGrabKeyboard(display_, root(), False, GrabModeAsync, GrabModeAsync, CurrentTime);
        if (status == AlreadyGrabbed) return true;
        // A grab won by the probe must be given back at once, or it would shut out the very client
        // being waited for.
        if (status == GrabSuccess) XUngrabKeyboard(display_, CurrentTime);
        // Sends the buffered ungrab before the sleep; otherwise the keyboard could stay grabbed
        // throughout it.
        XSync(display_, False);
        SleepMs(10);
    }
    return false;
}

void XSession::RequestClose(Window window) const {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    // Format 32 makes Xlib read the data as longs, hence data.l below.
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window. That client decides whether to close, so the window may still exist on return.
    XSendEvent(display_, window, False, NoEventMask, &event);
    XSync(display_, False);
}

bool Xdotool(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{"xdotool"};
    // Each argument stays a separate element: {"key", "Escape"} becomes {"xdotool", "key",
    // "Escape"}.
    command.insert(command.end(), arguments.begin(), arguments.end());
    return RunProcess(command).exitCode == 0;
}

}  // namespace escgp::test
