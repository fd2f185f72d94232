// kvxview FILE: shows any picture the library reads in a window of its own.
//   M     move the window (drag the frame with the mouse or the arrow keys; Enter or a click
//         puts it down, Escape leaves it where it was)
//   Q     quit (so does closing the window)
// Exit codes: 0 after quitting, 2 wrong use, 3 no X display, 4 the picture cannot be shown.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "escgp/escgp.hpp"
#include "escgp/frame_move.h"
#include "escgp/image.h"
#include "escgp/image_input.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitNoDisplay = 3;
constexpr int kExitPicture = 4;

// A window is at most this wide and tall: X places and draws with 16-bit signed numbers.
constexpr uint32_t kMaxSide = 32767;
// The screen copy takes 4 bytes a pixel; 64 Mi pixels keep it to 256 MiB.
constexpr uint64_t kMaxPixels = uint64_t{1} << 26;

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
struct ImageDestroyer {
    void operator()(XImage* image) const { XDestroyImage(image); }  // frees its pixels too
};

// Library messages go to standard error as one line each; beeps ring the display's bell.
void Notify(const EscGpNotice* notice, void* user) {
    if (notice->ulKind == ESCGP_NOTICE_BEEP) {
        XBell(static_cast<Display*>(user), 0);
        return;
    }
    std::fprintf(stderr, "kvxview: %s: %s\n", notice->pszTitle, notice->pszText);
}

// One colour channel scaled from 8 bits into the bits of its mask.
unsigned long Channel(uint8_t value, unsigned long mask) {
    if (mask == 0) return 0;
    const int shift = std::countr_zero(mask);
    const unsigned long top = mask >> shift;
    return (value * top + 127) / 255 << shift;
}

// The picture (bottom-up rows, 8-bit through the palette or 24-bit blue, green, red) as an
// image for the visual, top row first. Null when memory is short.
XImage* MakeScreenImage(Display* display, const XVisualInfo& visual, const MMIMAGEHEADER& header,
                        const uint8_t* pixels) {
    const auto width = header.bmiHeader.cx;
    const auto height = header.bmiHeader.cy;
    std::unique_ptr<XImage, ImageDestroyer> image{
        XCreateImage(display, visual.visual, static_cast<unsigned>(visual.depth), ZPixmap, 0,
                     nullptr, width, height, 32, 0)};
    if (!image) return nullptr;
    // width and height are at most kMaxSide, so this product cannot wrap.
    const auto size = static_cast<size_t>(image->bytes_per_line) * height;
    image->data = static_cast<char*>(std::calloc(size ? size : 1, 1));
    if (!image->data) return nullptr;

    const uint64_t stride = EscGpRowStride(&header);
    const bool eightBit = header.bmiHeader.cBitCount == 8;
    unsigned long palette[256];
    for (int i = 0; i < 256; ++i) {
        const RGB2& c = header.bmiColors[i];
        palette[i] = Channel(c.bRed, visual.red_mask) | Channel(c.bGreen, visual.green_mask) |
                     Channel(c.bBlue, visual.blue_mask);
    }
    // Whole 32-bit pixels in the host's byte order can be stored directly.
    const bool direct = image->bits_per_pixel == 32 &&
                        image->byte_order == (std::endian::native == std::endian::little ? LSBFirst : MSBFirst);
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row = pixels + stride * (height - 1 - y);
        auto* out = reinterpret_cast<uint32_t*>(image->data + static_cast<size_t>(image->bytes_per_line) * y);
        for (uint32_t x = 0; x < width; ++x) {
            unsigned long value;
            if (eightBit) {
                value = palette[row[x]];
            } else {
                const uint8_t* p = row + 3 * static_cast<size_t>(x);
                value = Channel(p[2], visual.red_mask) | Channel(p[1], visual.green_mask) |
                        Channel(p[0], visual.blue_mask);
            }
            if (direct)
                out[x] = static_cast<uint32_t>(value);
            else
                XPutPixel(image.get(), static_cast<int>(x), static_cast<int>(y), value);
        }
    }
    return image.release();
}

int Show(Display* display, const char* fileName) {
    const int screen = DefaultScreen(display);
    XVisualInfo visual{};
    if (!XMatchVisualInfo(display, screen, 24, TrueColor, &visual) &&
        !XMatchVisualInfo(display, screen, 32, TrueColor, &visual)) {
        std::fprintf(stderr, "kvxview: the display offers no true-colour visual\n");
        return kExitPicture;
    }

    EscGpSetNotifyHook(Notify, display);
    MMIMAGEHEADER header{};
    const escgp::OwnedBuffer pixels =
        escgp::AdoptBuffer(EscGpLoadImageFileLimited(fileName, &header, kMaxPixels));
    EscGpSetNotifyHook(nullptr, nullptr);
    if (!pixels) {
        std::fprintf(stderr, "kvxview: cannot read a picture from %s\n", fileName);
        return kExitPicture;
    }
    const auto& info = header.bmiHeader;
    if ((info.cBitCount != 8 && info.cBitCount != 24) || info.cx == 0 || info.cy == 0 ||
        info.cx > kMaxSide || info.cy > kMaxSide) {
        std::fprintf(stderr, "kvxview: cannot show a %u x %u picture of %u bits per pixel\n",
                     info.cx, info.cy, unsigned{info.cBitCount});
        return kExitPicture;
    }
    const std::unique_ptr<XImage, ImageDestroyer> image{
        MakeScreenImage(display, visual, header, pixels.get())};
    if (!image) {
        std::fprintf(stderr, "kvxview: not enough memory to show %s\n", fileName);
        return kExitPicture;
    }

    const Window root = RootWindow(display, screen);
    XSetWindowAttributes attributes{};
    attributes.colormap = XCreateColormap(display, root, visual.visual, AllocNone);
    attributes.background_pixel = 0;
    attributes.border_pixel = 0;
    attributes.event_mask = ExposureMask | KeyPressMask | StructureNotifyMask;
    const Window window = XCreateWindow(
        display, root, 0, 0, info.cx, info.cy, 0, visual.depth, InputOutput, visual.visual,
        CWColormap | CWBackPixel | CWBorderPixel | CWEventMask, &attributes);

    const std::string title = std::string{"kvxview: "} + fileName;
    XStoreName(display, window, title.c_str());
    XClassHint classHint{const_cast<char*>("kvxview"), const_cast<char*>("Kvxview")};
    XSetClassHint(display, window, &classHint);
    XSizeHints sizeHints{};
    sizeHints.flags = PMinSize | PMaxSize;
    sizeHints.min_width = sizeHints.max_width = static_cast<int>(info.cx);
    sizeHints.min_height = sizeHints.max_height = static_cast<int>(info.cy);
    XSetWMNormalHints(display, window, &sizeHints);
    Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(display, window, &deleteWindow, 1);
    const GC gc = XCreateGC(display, window, 0, nullptr);
    XMapWindow(display, window);

    for (bool running = true; running;) {
        XEvent event;
        XNextEvent(display, &event);
        switch (event.type) {
            case Expose: {
                const XExposeEvent& e = event.xexpose;
                XPutImage(display, window, gc, image.get(), e.x, e.y, e.x, e.y,
                          static_cast<unsigned>(e.width), static_cast<unsigned>(e.height));
                break;
            }
            case KeyPress:
                switch (XLookupKeysym(&event.xkey, 0)) {
                    case XK_q:
                        running = false;
                        break;
                    case XK_m:
                        TrackMoveFrame(display, window);
                        break;
                    default:
                        break;
                }
                break;
            case ClientMessage:
                if (static_cast<Atom>(event.xclient.data.l[0]) == deleteWindow) running = false;
                break;
            case DestroyNotify:
                running = false;
                break;
            default:
                break;
        }
    }
    XFreeGC(display, gc);
    XDestroyWindow(display, window);
    XFreeColormap(display, attributes.colormap);
    XSync(display, False);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kvxview FILE\n");
        return kExitUsage;
    }
    const std::unique_ptr<Display, DisplayCloser> display{XOpenDisplay(nullptr)};
    if (!display) {
        const char* name = XDisplayName(nullptr);
        if (name && *name)
            std::fprintf(stderr, "kvxview: cannot open the X display \"%s\"\n", name);
        else
            std::fprintf(stderr, "kvxview: no X display (DISPLAY is not set)\n");
        return kExitNoDisplay;
    }
    return Show(display.get(), argv[1]);
}
