/*
 * Runs the kvxview program as a separate process and checks its window, messages and exit code
 * from outside. Picture tests write a file and keep the pixels that it must show; Start launches
 * the viewer in a std::async thread and looks for its window by title, Shown captures the window
 * until it matches, and Ended collects the exit code. viewer_ and window_ carry the running viewer
 * between these steps, so each start needs its own Ended before the next one. Tests that expect no
 * window call RunProcess directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "escgp/output.h"
#include "fixtures/kvx_builder.h"
#include "support/man_examples.h"
#include "support/test_files.h"
#include "x_session.h"

namespace {

using escgp::test::Point;
using escgp::test::ProcessResult;
using escgp::test::Rgb;
using escgp::test::RunProcess;
using escgp::test::SleepMs;
using escgp::test::TempDir;
using escgp::test::TestImage;
using escgp::test::ToString;
using escgp::test::Xdotool;
using escgp::test::XSession;

const FOURCC kBitmapProcedure = ESCGP_FOURCC('O', 'S', '1', '3');

// A picture made in code, with the colours its pixels must show on the screen (top row first).
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<Rgb> screen;
};

// An 8-bit picture of odd width (rows padded) whose pixels run through the palette.
Picture WriteEightBitPicture(const std::string& path) {
    // 37 bytes a row are padded to 40, so a reader that forgets the padding shows slanted rows.
    TestImage image{37, 23, 8};
    for (int i = 0; i < 256; ++i) {
        // Three different ramps in the order blue, green, red, cut to 8 bits: entry 10 has blue
        // 370 - 256 = 114, green 245 and red 10, which is 0x0AF572 on the screen. Swapped channels
        // thus show up as wrong pixels.
        image.header.bmiColors[i] = RGB2{static_cast<uint8_t>(i * 37), static_cast<uint8_t>(255 - i),
                                         static_cast<uint8_t>(i), 0};
    }
    Picture picture{37, 23, {}};
    for (int y = 0; y < picture.height; ++y) {
        uint8_t* row = image.row(static_cast<uint32_t>(picture.height - 1 - y));  // bottom-up rows
        for (int x = 0; x < picture.width; ++x) {
            const auto index = static_cast<uint8_t>(x * 7 + y * 13);
            row[x] = index;
            const RGB2& c = image.header.bmiColors[index];
            picture.screen.push_back(Rgb{c.bRed} << 16 | Rgb{c.bGreen} << 8 | c.bBlue);
        }
    }
    // ASSERT macros need a function that returns void, so a failed write is only recorded here.
    if (EscGpWriteImageMmio(image.pixels, &image.header, path.c_str(), kBitmapProcedure) != 0)
        ADD_FAILURE() << "cannot write the test picture " << path;
    return picture;
}

Picture WriteTrueColourPicture(const std::string& path) {
    TestImage image{41, 19, 24};
    Picture picture{41, 19, {}};
    for (int y = 0; y < picture.height; ++y) {
        uint8_t* row = image.row(static_cast<uint32_t>(picture.height - 1 - y));
        for (int x = 0; x < picture.width; ++x) {
            const auto red = static_cast<uint8_t>(x * 6);
            const auto green = static_cast<uint8_t>(y * 13);
            const auto blue = static_cast<uint8_t>((x * y) ^ 0x5A);
            // A 24-bit bitmap holds blue, green, red in this order, the reverse of the Rgb value.
            row[3 * x] = blue;
            row[3 * x + 1] = green;
            row[3 * x + 2] = red;
            picture.screen.push_back(Rgb{red} << 16 | Rgb{green} << 8 | blue);
        }
    }
    if (EscGpWriteImageMmio(image.pixels, &image.header, path.c_str(), kBitmapProcedure) != 0)
        ADD_FAILURE() << "cannot write the test picture " << path;
    return picture;
}

class Kvxview : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(x.ok()) << x.why(); }
    // Runs even after a failed ASSERT in the test, when the viewer may still be open; without Stop
    // the future's destructor would wait for it.
    void TearDown() override { Stop(); }

    // Starts the viewer on path and waits for its window; None when it does not appear.
    Window Start(const std::string& path) {
        // RunProcess returns only when the viewer has ended. path is captured by value, since the
        // thread goes on after Start has returned.
        viewer_ = std::async(std::launch::async, [path] { return RunProcess({KVXVIEW_PATH, path}); });
        for (int waited = 0; waited < 10000; waited += 20) {
            window_ = x.FindWindow("kvxview: " + path, 0);
            if (window_ != None) return window_;
            // This wait is also the 20 ms pause of the loop, and it notices a viewer that ended
            // without showing a window, so that its error text is reported at once.
            if (viewer_.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) {
                const ProcessResult early = viewer_.get();
                ADD_FAILURE() << "kvxview ended with exit code " << early.exitCode << ": " << early.errors;
                return None;
            }
        }
        return None;
    }
    // The viewer's result once it has ended by itself (within 10 s).
    ProcessResult Ended() {
        if (viewer_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "kvxview did not end";
            // Once Stop has ended the viewer, get() below has a result, so the caller gets one
            // even after this failure.
            Stop();
        }
        return viewer_.get();
    }
    // Ends a viewer that is still running, by force if it must be.
    void Stop() {
        // Invalid means never started or already collected by get(); waiting on such a future is
        // undefined.
        if (!viewer_.valid()) return;
        if (viewer_.wait_for(std::chrono::seconds(0)) != std::future_status::ready && window_ != None) {
            // Has the X server cut the viewer's connection, which does not need the viewer to
            // answer a close request. The sync has to come before the wait below, or the request
            // could stay in the buffer while this thread blocks.
            XKillClient(x.display(), window_);
            XSync(x.display(), False);
        }
        viewer_.wait();
    }
    // Waits until the window shows the picture, up to 5 s; the pixels last seen.
    std::vector<Rgb> Shown(Window window, const Picture& picture) {
        // The window can exist before its picture is painted, so one capture may come too early.
        // On a timeout the last capture is returned and the caller's comparison names the wrong
        // pixels.
        std::vector<Rgb> seen;
        for (int waited = 0; waited < 5000; waited += 50) {
            seen = x.Capture(window, 0, 0, picture.width, picture.height);
            if (seen == picture.screen) break;
            SleepMs(50);
        }
        return seen;
    }

    XSession x;
    std::future<ProcessResult> viewer_;
    Window window_ = None;
};

void ExpectSamePixels(const std::vector<Rgb>& have, const Picture& want) {
    ASSERT_EQ(have.size(), want.screen.size());
    int wrong = 0;
    // Stops after five differences. i is turned back into a position for the message: at width 37,
    // pixel 40 is (3, 1).
    for (size_t i = 0; i < have.size() && wrong < 5; ++i) {
        if (have[i] != want.screen[i]) {
            ++wrong;
            ADD_FAILURE() << "pixel (" << i % static_cast<size_t>(want.width) << ", "
                          << i / static_cast<size_t>(want.width) << "): have " << std::hex << have[i]
                          << ", want " << want.screen[i];
        }
    }
}

TEST_F(Kvxview, ShowsAnEightBitPictureThroughItsPaletteAndQuitsOnQ) {
    TempDir dir;
    const std::string path = dir / "palette.bmp";
    const Picture picture = WriteEightBitPicture(path);
    const Window window = Start(path);
    ASSERT_NE(window, None) << "no kvxview window appeared";
    XWindowAttributes attributes{};
    XGetWindowAttributes(x.display(), window, &attributes);
    EXPECT_EQ(attributes.width, picture.width);
    EXPECT_EQ(attributes.height, picture.height);
    ExpectSamePixels(Shown(window, picture), picture);

    // Keys go to the window under the pointer.
    const Point at = x.Position(window);
    ASSERT_TRUE(Xdotool({"mousemove", std::to_string(at.x + 5), std::to_string(at.y + 5)}));
    ASSERT_TRUE(Xdotool({"key", "q"}));
    const ProcessResult result = Ended();
    EXPECT_EQ(result.exitCode, 0) << result.errors;
}

TEST_F(Kvxview, ShowsATrueColourPictureAndEndsWhenTheWindowIsClosed) {
    TempDir dir;
    const std::string path = dir / "true colour.bmp";
    const Picture picture = WriteTrueColourPicture(path);
    const Window window = Start(path);
    ASSERT_NE(window, None) << "no kvxview window appeared";
    ExpectSamePixels(Shown(window, picture), picture);
    x.RequestClose(window);
    const ProcessResult result = Ended();
    EXPECT_EQ(result.exitCode, 0) << result.errors;
}

TEST_F(Kvxview, MMovesTheWindowByTrackingItsFrame) {
    TempDir dir;
    const std::string path = dir / "move.bmp";
    const Picture picture = WriteEightBitPicture(path);
    const Window window = Start(path);
    ASSERT_NE(window, None) << "no kvxview window appeared";
    const Point start = x.Position(window);
    ASSERT_TRUE(Xdotool({"mousemove", std::to_string(start.x + 5), std::to_string(start.y + 5)}));
    ASSERT_TRUE(Xdotool({"key", "m"}));
    // Without a grab the arrows would go to the viewer itself, where they scroll the picture
    // instead of moving the window.
    ASSERT_TRUE(x.WaitForKeyboardGrab(5000)) << "pressing M started no tracking";
    ASSERT_TRUE(Xdotool({"key", "Right", "Right", "Down", "Return"}));
    const Point want{start.x + 16, start.y + 8};
    Point have;
    // The viewer moves the window in its own process some time after Return, so the place is
    // polled.
    for (int waited = 0; waited < 5000 && !(have == want); waited += 50) {
        have = x.Position(window);
        SleepMs(50);
    }
    EXPECT_EQ(have, want) << "have " << ToString(have) << ", want " << ToString(want);
    ExpectSamePixels(Shown(window, picture), picture);
    x.RequestClose(window);
    EXPECT_EQ(Ended().exitCode, 0);
}

TEST_F(Kvxview, FileThatIsNoPictureEndsWithAnError) {
    TempDir dir;
    const std::string path = dir / "notes.txt";
    escgp::test::WriteFile(path, {'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c'});
    // Exit code 4 stands for a file that does not open as well as for one without a picture; the
    // message tells them apart.
    const ProcessResult result = RunProcess({KVXVIEW_PATH, path});
    EXPECT_EQ(result.exitCode, 4);
    EXPECT_NE(result.errors.find("cannot read a picture from " + path), std::string::npos)
        << result.errors;
    const ProcessResult missing = RunProcess({KVXVIEW_PATH, dir / "missing.kvx"});
    EXPECT_EQ(missing.exitCode, 4);
}

// any.kvx is never created, so exit code 3 and not 4 also shows that the display is tried first.
// One case has no DISPLAY at all, the other names a display that should not exist.
TEST(KvxviewWithoutDisplay, SaysSoInOneLineAndFails) {
    TempDir dir;
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"env", "-u", "DISPLAY", KVXVIEW_PATH, dir / "any.kvx"},
          std::vector<std::string>{"env", "DISPLAY=:4077", KVXVIEW_PATH, dir / "any.kvx"}}) {
        const ProcessResult result = RunProcess(command);
        EXPECT_EQ(result.exitCode, 3) << command[1];
        EXPECT_EQ(std::count(result.errors.begin(), result.errors.end(), '\n'), 1) << result.errors;
        EXPECT_NE(result.errors.find("display"), std::string::npos) << result.errors;
        EXPECT_TRUE(result.output.empty()) << result.output;
    }
}

// A wrong call prints its usage on the error stream and gives 2; --help prints to standard output
// and gives 0.
TEST(KvxviewUsage, WithoutAFileNameShowsUsage) {
    const ProcessResult result = RunProcess({KVXVIEW_PATH});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.errors, "usage: kvxview FILE\n");
}

// ---- help, plain reasons, pictures larger than the screen, the UTF-8 title ----------------

TEST(KvxviewHelp, WorksWithoutADisplay) {
    const ProcessResult result = RunProcess({"env", "-u", "DISPLAY", KVXVIEW_PATH, "--help"});
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_EQ(result.output.rfind("Usage: kvxview FILE\n", 0), 0u) << result.output;
    EXPECT_NE(result.output.find("\n  kvxview "), std::string::npos) << "no example:\n" << result.output;
    EXPECT_EQ(result.errors, "");
    // Every format the library reads is named (TIFF and PNM used to be missing).
    for (const char* format : {"KVX", "KVZ", "BMP", "JPEG", "GIF", "PNG", "TIFF", "PNM", "SGI"})
        EXPECT_NE(result.output.find(format), std::string::npos) << format << " is not named:\n" << result.output;
    const ProcessResult version = RunProcess({"env", "-u", "DISPLAY", KVXVIEW_PATH, "--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.output.rfind("kvxview ", 0), 0u) << version.output;
}

TEST_F(Kvxview, MissingAndUnopenableFilesSaySoPlainly) {
    TempDir dir;
    std::filesystem::create_directory(dir / "folder.bmp");
    struct FileCase {
        std::string path;
        const char* reason;
    };
    for (const FileCase& c : {FileCase{dir / "missing.kvx", "No such file or directory"},
                              FileCase{dir / "folder.bmp", "Is a directory"}}) {
        const ProcessResult result = RunProcess({KVXVIEW_PATH, c.path});
        EXPECT_EQ(result.exitCode, 4);
        // The reasons are the C library's texts for ENOENT and EISDIR, so the whole line matches
        // only in an untranslated locale.
        EXPECT_EQ(result.errors, "kvxview: " + c.path + ": " + c.reason + "\n");
    }
}

// A picture wider than the screen: every column an index pattern, the last 64 solid blue.
Picture WriteWidePicture(const std::string& path, int width, int height) {
    TestImage image{static_cast<uint16_t>(width), static_cast<uint16_t>(height), 24};
    Picture picture{width, height, {}};
    for (int y = 0; y < height; ++y) {
        uint8_t* row = image.row(static_cast<uint32_t>(height - 1 - y));
        for (int x = 0; x < width; ++x) {
            // Blue is at most 127 outside the stripe, so 0x0000FF can only come from the picture's
            // right end.
            const bool stripe = x >= width - 64;
            const auto red = static_cast<uint8_t>(stripe ? 0 : x * 3);
            // Red and blue repeat every 256 columns; x / 256 makes green differ, so a view shifted
            // by 256 columns does not match.
            const auto green = static_cast<uint8_t>(stripe ? 0 : y * 11 + x / 256);
            const auto blue = static_cast<uint8_t>(stripe ? 255 : (x * y) & 0x7F);
            row[3 * x] = blue;
            row[3 * x + 1] = green;
            row[3 * x + 2] = red;
            picture.screen.push_back(Rgb{red} << 16 | Rgb{green} << 8 | blue);
        }
    }
    if (EscGpWriteImageMmio(image.pixels, &image.header, path.c_str(), kBitmapProcedure) != 0)
        ADD_FAILURE() << "cannot write the test picture " << path;
    return picture;
}

// The picture's area from (left, top), as the window would show it at 1:1.
std::vector<Rgb> Region(const Picture& p, int left, int top, int width, int height) {
    std::vector<Rgb> out;
    // Nothing is clipped: past p.width the index would run into the next row. The picture is 300
    // columns wider than the screen and the window narrower than it, so offsets up to 64 stay
    // inside.
    for (int y = top; y < top + height; ++y)
        for (int x = left; x < left + width; ++x) out.push_back(p.screen[static_cast<size_t>(y * p.width + x)]);
    return out;
}

TEST_F(Kvxview, FitsAPictureLargerThanTheScreenAndScrollsAtActualSize) {
    TempDir dir;
    const std::string path = dir / "wide.bmp";
    const Picture picture = WriteWidePicture(path, x.screenWidth() + 300, 48);
    const Window window = Start(path);
    ASSERT_NE(window, None) << "no kvxview window appeared";
    XWindowAttributes a{};
    XGetWindowAttributes(x.display(), window, &a);
    EXPECT_LT(a.width, x.screenWidth()) << "the window must fit on the screen";
    EXPECT_LT(a.height, picture.height) << "scaled down by the same factor both ways";
    // The blue stripe at the picture's right edge is at the window's right edge.
    std::vector<Rgb> edge;
    for (int waited = 0; waited < 5000; waited += 50) {
        // The stripe survives scaling: on a screen 1000 wide, 1300 columns shrink to fewer than
        // 1000 and the 64 blue ones to about 49 at most. A view cut off at the right would show
        // the pattern here instead.
        edge = x.Capture(window, a.width - 2, 1, 1, 1);
        if (edge == std::vector<Rgb>{0x0000FF}) break;
        SleepMs(50);
    }
    EXPECT_EQ(edge, std::vector<Rgb>{0x0000FF}) << "the fitted view does not reach the picture's right edge";

    const Point at = x.Position(window);
    ASSERT_TRUE(Xdotool({"mousemove", std::to_string(at.x + 5), std::to_string(at.y + 5)}));
    const auto expectShows = [&](int left, const char* what) {
        const std::vector<Rgb> want = Region(picture, left, 0, a.width, a.height);
        std::vector<Rgb> have;
        for (int waited = 0; waited < 5000; waited += 50) {
            have = x.Capture(window, 0, 0, a.width, a.height);
            if (have == want) break;
            SleepMs(50);
        }
        EXPECT_TRUE(have == want) << what << ": the window does not show the picture from column " << left;
    };
    // 1 keeps the middle of the view in place; Home goes to the top left.
    ASSERT_TRUE(Xdotool({"key", "1", "Home"}));
    expectShows(0, "1 (actual size)");
    // A press scrolls by 32 columns, so two lead to column 64 and one back to 32.
    ASSERT_TRUE(Xdotool({"key", "Right", "Right"}));
    expectShows(64, "two steps right");
    ASSERT_TRUE(Xdotool({"key", "Left"}));
    expectShows(32, "one step back");
    // Zooming in and out again at the top left comes back to the same pixels.
    ASSERT_TRUE(Xdotool({"key", "Home", "plus", "minus", "Home"}));
    expectShows(0, "zoomed in and out");
    ASSERT_TRUE(Xdotool({"key", "f"}));
    // At actual size from column 0 this pixel shows the pattern, since the stripe begins 236
    // columns beyond the screen's width; blue means that the view is fitted again.
    for (int waited = 0; waited < 5000; waited += 50) {
        edge = x.Capture(window, a.width - 2, 1, 1, 1);
        if (edge == std::vector<Rgb>{0x0000FF}) break;
        SleepMs(50);
    }
    EXPECT_EQ(edge, std::vector<Rgb>{0x0000FF}) << "F does not fit the picture again";
    x.RequestClose(window);
    EXPECT_EQ(Ended().exitCode, 0);
}

TEST_F(Kvxview, TheTitleIsUtf8) {
    TempDir dir;
    struct TitleCase {
        std::string name;
        std::string shown;  // the name as _NET_WM_NAME holds it
    };
    // The first name is valid UTF-8 and must pass unchanged. The byte 0xFC alone is not, so the
    // title must hold U+FFFD, the bytes EF BF BD, in its place.
    for (const TitleCase& c : {TitleCase{"bild-\xC3\xBC-\xE6\x9D\xB1.bmp", "bild-\xC3\xBC-\xE6\x9D\xB1.bmp"},
                               TitleCase{"latin1-\xFC.bmp", "latin1-\xEF\xBF\xBD.bmp"}}) {
        const std::string path = dir / c.name;
        WriteEightBitPicture(path);
        const Window window = Start(path);
        ASSERT_NE(window, None) << "no kvxview window appeared";
        const Atom netName = XInternAtom(x.display(), "_NET_WM_NAME", False);
        const Atom utf8 = XInternAtom(x.display(), "UTF8_STRING", False);
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        ASSERT_EQ(XGetWindowProperty(x.display(), window, netName, 0, 1024, False, AnyPropertyType, &type, &format,
                                     &count, &after, &data),
                  Success);
        // count is in items, which are bytes at format 8. The buffer was allocated by Xlib and is
        // freed with XFree after the copy.
        const std::string title = data ? std::string(reinterpret_cast<char*>(data), count) : std::string{};
        if (data) XFree(data);
        EXPECT_EQ(type, utf8);
        EXPECT_EQ(format, 8);
        EXPECT_EQ(title, "kvxview: " + (dir / "") + c.shown);
        x.RequestClose(window);
        EXPECT_EQ(Ended().exitCode, 0);
    }
}

// The examples of the manual page, run as printed through the shell in a folder that holds
// the picture they name: the window shows up, and closing it ends the viewer with 0.
TEST_F(Kvxview, EveryManPageExampleRunsAsShown) {
    const std::vector<std::string> lines = escgp::test::ManPageExamples("kvxview");
    // An empty list would let the loop below pass without running anything.
    EXPECT_FALSE(lines.empty());
    const std::string folder = std::filesystem::path{KVXVIEW_PATH}.parent_path().string();
    for (const std::string& line : lines) {
        TempDir dir;
        // Takes the last word of the line as the file name; without a space rfind gives npos, and
        // npos + 1 is 0, the whole line.
        const std::string picture = line.substr(line.rfind(' ') + 1);  // the file the example names
        escgp::fixtures::Bytes pixels;
        for (uint32_t i = 0; i < 30u * 20; ++i) pixels.push_back(static_cast<uint8_t>(16 + i % 200));
        escgp::test::WriteFile(dir / picture,
                               escgp::fixtures::KvxBuilder{}.Bitmap(30, 20, escgp::fixtures::LiteralStream(pixels)).Build());
        viewer_ = std::async(std::launch::async, [line, folder, where = dir.path().string()] {
            // The argument after the script becomes $0 in sh -c, so the folder reaches PATH
            // without being quoted into the script, and the example finds the program by its plain
            // name.
            return RunProcess({"/bin/sh", "-c", "PATH=\"$0:$PATH\"; " + line, folder}, where);
        });
        for (int waited = 0; waited < 10000 && window_ == None; waited += 20) {
            window_ = x.FindWindow("kvxview: " + picture, 0);
            if (viewer_.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) break;
        }
        ASSERT_NE(window_, None) << line << ": no window appeared";
        x.RequestClose(window_);
        const ProcessResult result = Ended();
        EXPECT_EQ(result.exitCode, 0) << line << "\n" << result.errors;
        // The search loop runs only while window_ is None, so a leftover id would skip it in the
        // next round.
        window_ = None;
    }
}

}  // namespace
