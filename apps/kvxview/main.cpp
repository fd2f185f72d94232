// kvxview FILE: shows any picture the library reads in a window of its own, scaled down to
// fit the screen when it is larger.
//   1            actual size (one picture pixel on one screen pixel)
//   F, 0         fit the window again
//   +, -         zoom in and out by a factor of 2
//   arrow keys   scroll a picture larger than the window; Home goes back to its top left
//   M            move the window (drag the frame with the mouse or the arrow keys; Enter or a
//                click puts it down, Escape leaves it where it was)
//   Q            quit (so does closing the window)
// Exit codes: 0 after quitting, 2 wrong use, 3 no X display, 4 the picture cannot be shown.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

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
// The picture's colours take 4 bytes a pixel; 64 Mi pixels keep them to 256 MiB.
constexpr uint64_t kMaxPixels = uint64_t{1} << 26;
// Room left around a fitted window for the window manager's frame and the desktop's panels.
constexpr int kScreenMargin = 64;
// Zoom steps are factors of 2 within these bounds.
constexpr double kMaxScale = 16.0;
constexpr double kMinScale = 1.0 / 64;
// The arrow keys scroll by this many screen pixels.
constexpr int kScrollStep = 32;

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

// The picture's colours as 0xRRGGBB, top row first.
struct Colours {
    uint32_t width = 0, height = 0;
    std::vector<uint32_t> rgb;
    uint32_t at(uint32_t x, uint32_t y) const { return rgb[size_t{y} * width + x]; }
};

// The picture (bottom-up rows, 8-bit through the palette or 24-bit blue, green, red) as
// colours. False when memory is short.
bool MakeColours(const MMIMAGEHEADER& header, const uint8_t* pixels, Colours& out) {
    out.width = header.bmiHeader.cx;
    out.height = header.bmiHeader.cy;
    try {
        // At most kMaxPixels, checked by the load.
        out.rgb.resize(size_t{out.width} * out.height);
    } catch (const std::bad_alloc&) {
        return false;
    }
    const uint64_t stride = EscGpRowStride(&header);
    const bool eightBit = header.bmiHeader.cBitCount == 8;
    for (uint32_t y = 0; y < out.height; ++y) {
        const uint8_t* row = pixels + stride * (out.height - 1 - y);
        uint32_t* to = out.rgb.data() + size_t{y} * out.width;
        for (uint32_t x = 0; x < out.width; ++x) {
            if (eightBit) {
                const RGB2& c = header.bmiColors[row[x]];
                to[x] = uint32_t{c.bRed} << 16 | uint32_t{c.bGreen} << 8 | c.bBlue;
            } else {
                const uint8_t* p = row + 3 * size_t{x};
                to[x] = uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
            }
        }
    }
    return true;
}

// What the window shows: the picture at scale (screen pixels per picture pixel), with the
// picture point (originX, originY) at the window's top left.
struct View {
    double scale = 1.0;
    double originX = 0.0, originY = 0.0;
    int width = 0, height = 0;  // the window's inside

    // Keeps the picture in view: no scrolling past its right or bottom edge.
    void Clamp(const Colours& c) {
        const double maxX = std::max(0.0, c.width - width / scale);
        const double maxY = std::max(0.0, c.height - height / scale);
        originX = std::clamp(std::floor(originX), 0.0, std::ceil(maxX));
        originY = std::clamp(std::floor(originY), 0.0, std::ceil(maxY));
    }
    // A new scale with the picture point at the window's centre kept there.
    void Zoom(double newScale, const Colours& c) {
        const double cx = originX + width / 2.0 / scale, cy = originY + height / 2.0 / scale;
        scale = std::clamp(newScale, kMinScale, kMaxScale);
        originX = cx - width / 2.0 / scale;
        originY = cy - height / 2.0 / scale;
        Clamp(c);
    }
};

// The scale at which the whole picture fits in width x height.
double FitScale(const Colours& c, int width, int height) {
    return std::min({1.0, static_cast<double>(width) / c.width, static_cast<double>(height) / c.height});
}

// The view as an image for the visual. Below 1:1 each screen pixel averages the picture
// pixels it covers; at 1:1 and above each shows the one picture pixel under it. Null when
// memory is short.
XImage* RenderView(Display* display, const XVisualInfo& visual, const Colours& c, const View& v) {
    std::unique_ptr<XImage, ImageDestroyer> image{
        XCreateImage(display, visual.visual, static_cast<unsigned>(visual.depth), ZPixmap, 0, nullptr,
                     static_cast<unsigned>(v.width), static_cast<unsigned>(v.height), 32, 0)};
    if (!image) return nullptr;
    // The window is at most kMaxSide square, so this product cannot wrap.
    const auto size = static_cast<size_t>(image->bytes_per_line) * static_cast<size_t>(v.height);
    image->data = static_cast<char*>(std::calloc(size ? size : 1, 1));
    if (!image->data) return nullptr;
    const bool direct = image->bits_per_pixel == 32 &&
                        image->byte_order == (std::endian::native == std::endian::little ? LSBFirst : MSBFirst);
    const auto pixel = [&](uint32_t rgb) {
        return Channel(static_cast<uint8_t>(rgb >> 16), visual.red_mask) |
               Channel(static_cast<uint8_t>(rgb >> 8), visual.green_mask) |
               Channel(static_cast<uint8_t>(rgb), visual.blue_mask);
    };
    // The picture columns [first, last) under window column x, clipped to the picture.
    const auto span = [&](int x, double origin, uint32_t extent, uint32_t& first, uint32_t& last) {
        const double a = origin + x / v.scale;
        const double b = v.scale < 1.0 ? origin + (x + 1) / v.scale : a;
        first = static_cast<uint32_t>(std::clamp(std::floor(a), 0.0, static_cast<double>(extent)));
        last = static_cast<uint32_t>(std::clamp(std::ceil(b), 0.0, static_cast<double>(extent)));
        if (last <= first && first < extent && a < extent) last = first + 1;
    };
    std::vector<uint32_t> x0(static_cast<size_t>(v.width)), x1(static_cast<size_t>(v.width));
    for (int x = 0; x < v.width; ++x) span(x, v.originX, c.width, x0[static_cast<size_t>(x)], x1[static_cast<size_t>(x)]);
    for (int y = 0; y < v.height; ++y) {
        uint32_t y0 = 0, y1 = 0;
        span(y, v.originY, c.height, y0, y1);
        auto* out = reinterpret_cast<uint32_t*>(image->data + static_cast<size_t>(image->bytes_per_line) * static_cast<size_t>(y));
        for (int x = 0; x < v.width; ++x) {
            const uint32_t a = x0[static_cast<size_t>(x)], b = x1[static_cast<size_t>(x)];
            if (b <= a || y1 <= y0) continue;  // beyond the picture: black
            uint32_t rgb;
            if (b - a == 1 && y1 - y0 == 1) {
                rgb = c.at(a, y0);
            } else {
                uint64_t r = 0, g = 0, bl = 0;
                for (uint32_t py = y0; py < y1; ++py)
                    for (uint32_t px = a; px < b; ++px) {
                        const uint32_t p = c.at(px, py);
                        r += p >> 16 & 0xFF;
                        g += p >> 8 & 0xFF;
                        bl += p & 0xFF;
                    }
                const uint64_t n = uint64_t{b - a} * (y1 - y0);
                rgb = static_cast<uint32_t>((r + n / 2) / n << 16 | (g + n / 2) / n << 8 | (bl + n / 2) / n);
            }
            if (direct)
                out[x] = static_cast<uint32_t>(pixel(rgb));
            else
                XPutPixel(image.get(), x, y, pixel(rgb));
        }
    }
    return image.release();
}

// The title as UTF-8: bytes that are not UTF-8 (a name in another encoding) become U+FFFD.
std::string Utf8(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n > 1 && i + n <= text.size()) {
            for (size_t k = 1; k < n; ++k)
                if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) n = 0;
        } else if (n > 1) {
            n = 0;
        }
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

// Why the file cannot be shown before it is even read, in the system's words; empty when
// it can be opened.
std::string FileProblem(const char* fileName) {
    struct stat st {};
    if (::stat(fileName, &st) != 0) return std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
    const int fd = ::open(fileName, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    ::close(fd);
    return {};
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
    escgp::OwnedBuffer pixels = escgp::AdoptBuffer(EscGpLoadImageFileLimited(fileName, &header, kMaxPixels));
    EscGpSetNotifyHook(nullptr, nullptr);
    if (!pixels) {
        std::fprintf(stderr, "kvxview: cannot read a picture from %s\n", fileName);
        return kExitPicture;
    }
    const auto& info = header.bmiHeader;
    if ((info.cBitCount != 8 && info.cBitCount != 24) || info.cx == 0 || info.cy == 0) {
        std::fprintf(stderr, "kvxview: cannot show a %u x %u picture of %u bits per pixel\n",
                     info.cx, info.cy, unsigned{info.cBitCount});
        return kExitPicture;
    }
    Colours colours;
    if (!MakeColours(header, pixels.get(), colours)) {
        std::fprintf(stderr, "kvxview: not enough memory to show %s\n", fileName);
        return kExitPicture;
    }
    pixels.reset();

    // A picture larger than the screen starts scaled down to fit it.
    const int screenWidth = std::max(1, DisplayWidth(display, screen) - kScreenMargin);
    const int screenHeight = std::max(1, DisplayHeight(display, screen) - kScreenMargin);
    View view;
    view.scale = FitScale(colours, std::min<int>(screenWidth, kMaxSide), std::min<int>(screenHeight, kMaxSide));
    view.width = std::max(1, static_cast<int>(std::lround(colours.width * view.scale)));
    view.height = std::max(1, static_cast<int>(std::lround(colours.height * view.scale)));
    std::unique_ptr<XImage, ImageDestroyer> image{RenderView(display, visual, colours, view)};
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
        display, root, 0, 0, static_cast<unsigned>(view.width), static_cast<unsigned>(view.height), 0,
        visual.depth, InputOutput, visual.visual, CWColormap | CWBackPixel | CWBorderPixel | CWEventMask,
        &attributes);

    const std::string title = std::string{"kvxview: "} + fileName;
    XStoreName(display, window, title.c_str());
    // Desktops show _NET_WM_NAME, which is UTF-8 whatever the locale.
    const std::string utf8 = Utf8(title);
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                    XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(utf8.data()), static_cast<int>(utf8.size()));
    XClassHint classHint{const_cast<char*>("kvxview"), const_cast<char*>("Kvxview")};
    XSetClassHint(display, window, &classHint);
    XSizeHints sizeHints{};
    sizeHints.flags = PSize | PMinSize;
    sizeHints.width = view.width;
    sizeHints.height = view.height;
    sizeHints.min_width = sizeHints.min_height = 1;
    XSetWMNormalHints(display, window, &sizeHints);
    Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(display, window, &deleteWindow, 1);
    const GC gc = XCreateGC(display, window, 0, nullptr);
    XMapWindow(display, window);

    // Draws the view anew after a change of scale, place or window size.
    const auto redraw = [&](const View& next) {
        std::unique_ptr<XImage, ImageDestroyer> fresh{RenderView(display, visual, colours, next)};
        if (!fresh) return;  // memory short: keep showing what is there
        view = next;
        image = std::move(fresh);
        XPutImage(display, window, gc, image.get(), 0, 0, 0, 0, static_cast<unsigned>(view.width),
                  static_cast<unsigned>(view.height));
    };
    const auto scroll = [&](int dx, int dy) {
        View next = view;
        next.originX += dx / view.scale;
        next.originY += dy / view.scale;
        next.Clamp(colours);
        if (next.originX != view.originX || next.originY != view.originY) redraw(next);
    };
    const auto zoom = [&](double scale) {
        View next = view;
        next.Zoom(scale, colours);
        redraw(next);
    };

    for (bool running = true; running;) {
        XEvent event;
        XNextEvent(display, &event);
        switch (event.type) {
            case Expose: {
                const XExposeEvent& e = event.xexpose;
                const int w = std::min(e.width, view.width - e.x), h = std::min(e.height, view.height - e.y);
                if (w > 0 && h > 0)
                    XPutImage(display, window, gc, image.get(), e.x, e.y, e.x, e.y, static_cast<unsigned>(w),
                              static_cast<unsigned>(h));
                break;
            }
            case ConfigureNotify: {
                const XConfigureEvent& e = event.xconfigure;
                if (e.width != view.width || e.height != view.height) {
                    View next = view;
                    next.width = std::clamp(e.width, 1, static_cast<int>(kMaxSide));
                    next.height = std::clamp(e.height, 1, static_cast<int>(kMaxSide));
                    next.Clamp(colours);
                    redraw(next);
                }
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
                    case XK_1:
                    case XK_KP_1:
                        zoom(1.0);
                        break;
                    case XK_f:
                    case XK_0:
                    case XK_KP_0: {
                        View next = view;
                        next.scale = FitScale(colours, view.width, view.height);
                        next.originX = next.originY = 0;
                        redraw(next);
                        break;
                    }
                    case XK_plus:
                    case XK_equal:
                    case XK_KP_Add:
                        zoom(view.scale * 2);
                        break;
                    case XK_minus:
                    case XK_KP_Subtract:
                        zoom(view.scale / 2);
                        break;
                    case XK_Left:
                        scroll(-kScrollStep, 0);
                        break;
                    case XK_Right:
                        scroll(kScrollStep, 0);
                        break;
                    case XK_Up:
                        scroll(0, -kScrollStep);
                        break;
                    case XK_Down:
                        scroll(0, kScrollStep);
                        break;
                    case XK_Home: {
                        View next = view;
                        next.originX = next.originY = 0;
                        redraw(next);
                        break;
                    }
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

void Help() {
    std::fputs(
        "Usage: kvxview FILE\n"
        "Shows a picture in any format the EscGp library reads (KVX, KVZ, BMP, JPEG, GIF, PNG,\n"
        "TIFF, PNM, SGI) in an X11 window. A picture larger than the screen is scaled down to\n"
        "fit.\n"
        "\n"
        "Keys: 1 actual size, F or 0 fit the window, + and - zoom, arrow keys scroll,\n"
        "Home back to the top left, M move the window (arrow keys or mouse, Enter puts it\n"
        "down, Escape cancels), Q quit.\n"
        "\n"
        "Exit codes: 0 after quitting, 2 wrong use, 3 no X display, 4 the picture cannot be\n"
        "shown.\n"
        "\n"
        "Example:\n"
        "  kvxview photo.kvx\n",
        stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        Help();
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("kvxview %s\n", KVXVIEW_VERSION);
        return 0;
    }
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
    // A file that cannot be opened is told in plain words.
    if (const std::string problem = FileProblem(argv[1]); !problem.empty()) {
        std::fprintf(stderr, "kvxview: %s: %s\n", argv[1], problem.c_str());
        return kExitPicture;
    }
    return Show(display.get(), argv[1]);
}
