// The X server under test: a connection to $DISPLAY, top-level windows made for a test,
// pixels and places read back, and input driven with xdotool.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace escgp::test {

struct Point {
    int x = 0;
    int y = 0;
    bool operator==(const Point&) const = default;
};
std::string ToString(const Point& p);

// An RGB colour as 0xRRGGBB.
using Rgb = uint32_t;

class XSession {
public:
    // Connects to $DISPLAY; ok() is false (and why() says why) when there is no display.
    XSession();
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    bool ok() const { return display_ != nullptr; }
    const std::string& why() const { return why_; }
    Display* display() const { return display_; }
    Window root() const { return DefaultRootWindow(display_); }
    int screenWidth() const;
    int screenHeight() const;

    // A mapped top-level window of a solid colour; destroyed with the session.
    Window CreateWindow(int x, int y, int width, int height, Rgb colour = 0x336699);
    // The outer top-left corner of a window on the screen.
    Point Position(Window window) const;
    // The pixels of the area as RGB, row by row (a window's inside, or the root's screen).
    std::vector<Rgb> Capture(Window window, int x, int y, int width, int height) const;
    // The top-level window whose name is name, waiting up to timeoutMs; None when none.
    Window FindWindow(const std::string& name, int timeoutMs) const;
    // Waits (up to timeoutMs) until another client holds the keyboard grab, as a tracking
    // does once it is fully under way. False on timeout.
    bool WaitForKeyboardGrab(int timeoutMs) const;
    // Sends the window manager's close request (WM_DELETE_WINDOW) to a window.
    void RequestClose(Window window) const;

private:
    Display* display_ = nullptr;
    std::string why_;
    std::vector<Window> windows_;
};

// Runs xdotool with the arguments; true when it exited with 0.
bool Xdotool(const std::vector<std::string>& arguments);

void SleepMs(int milliseconds);

}  // namespace escgp::test
