#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "escgp/output.h"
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
    TestImage image{37, 23, 8};
    for (int i = 0; i < 256; ++i) {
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
    void TearDown() override { Stop(); }

    // Starts the viewer on path and waits for its window; None when it does not appear.
    Window Start(const std::string& path) {
        viewer_ = std::async(std::launch::async, [path] { return RunProcess({KVXVIEW_PATH, path}); });
        for (int waited = 0; waited < 10000; waited += 20) {
            window_ = x.FindWindow("kvxview: " + path, 0);
            if (window_ != None) return window_;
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
            Stop();
        }
        return viewer_.get();
    }
    // Ends a viewer that is still running, by force if it must be.
    void Stop() {
        if (!viewer_.valid()) return;
        if (viewer_.wait_for(std::chrono::seconds(0)) != std::future_status::ready && window_ != None) {
            XKillClient(x.display(), window_);
            XSync(x.display(), False);
        }
        viewer_.wait();
    }
    // Waits until the window shows the picture, up to 5 s; the pixels last seen.
    std::vector<Rgb> Shown(Window window, const Picture& picture) {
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
    ASSERT_TRUE(x.WaitForKeyboardGrab(5000)) << "pressing M started no tracking";
    ASSERT_TRUE(Xdotool({"key", "Right", "Right", "Down", "Return"}));
    const Point want{start.x + 16, start.y + 8};
    Point have;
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
    const ProcessResult result = RunProcess({KVXVIEW_PATH, path});
    EXPECT_EQ(result.exitCode, 4);
    EXPECT_NE(result.errors.find("cannot read a picture from " + path), std::string::npos)
        << result.errors;
    const ProcessResult missing = RunProcess({KVXVIEW_PATH, dir / "missing.kvx"});
    EXPECT_EQ(missing.exitCode, 4);
}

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

TEST(KvxviewUsage, WithoutAFileNameShowsUsage) {
    const ProcessResult result = RunProcess({KVXVIEW_PATH});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.errors, "usage: kvxview FILE\n");
}

}  // namespace
