/*
 * Plays keyboard and mouse input through xdotool while TrackMoveFrame or EscGpTrackRect runs, then
 * checks where the window or rectangle ended up. The tracking blocks until it is accepted or
 * cancelled, so it runs in a std::async thread with its own X connection. The test thread waits
 * for the keyboard grab, sends the input and collects the return value, 1 for an accepted place
 * and 0 for a cancel or refusal. The window's place is then read through the fixture's own
 * session.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "escgp/frame_move.h"
#include "x_session.h"

namespace {

using escgp::test::Point;
using escgp::test::ToString;
using escgp::test::Xdotool;
using escgp::test::XSession;
using Input = std::vector<std::vector<std::string>>;  // xdotool command lines

constexpr int kStartPointerX = 400;
constexpr int kStartPointerY = 300;

class FrameMove : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x.ok()) << x.why();
        // Every tracking counts mouse moves from here.
        ASSERT_TRUE(Xdotool({"mousemove", std::to_string(kStartPointerX), std::to_string(kStartPointerY)}));
    }

    // Runs track on a connection of its own while the input is played once it holds the
    // keyboard; returns its result.
    template <typename Track>
    uint32_t WhileTracking(Track track, const Input& input) {
        // A second connection keeps the tracking's requests and events apart from those of x,
        // which this thread goes on using.
        auto tracking = std::async(std::launch::async, [track] {
            Display* display = XOpenDisplay(nullptr);
            // No test expects 99, so a failed open cannot pass for a cancel (0) or an accept (1).
            if (!display) return uint32_t{99};
            const uint32_t result = track(display);
            XCloseDisplay(display);
            return result;
        });
        // Input sent before the grab would miss the tracking. A timeout does not return here,
        // since the tracking thread still has to be brought to its end.
        EXPECT_TRUE(x.WaitForKeyboardGrab(5000)) << "the tracking never grabbed the keyboard";
        for (const auto& command : input) EXPECT_TRUE(Xdotool(command)) << command.front();
        if (tracking.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the tracking did not end after the input; sending Escape";
            Xdotool({"key", "Escape"});
            if (tracking.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
                std::fprintf(stderr, "the tracking does not end even on Escape\n");
                // The future's destructor waits for its thread, so returning from here would hang
                // the test run for good.
                std::abort();
            }
        }
        return tracking.get();
    }

    uint32_t MoveFrame(Window window, const Input& input) {
        return WhileTracking([window](Display* display) { return TrackMoveFrame(display, window); },
                             input);
    }

    XSession x;
};

std::vector<std::string> Keys(std::initializer_list<const char*> keys) {
    std::vector<std::string> command{"key"};
    command.insert(command.end(), keys.begin(), keys.end());
    return command;
}

// The position is absolute, so of two moves in a row the last one counts and they do not add up.
std::vector<std::string> MouseTo(int x, int y) {
    return {"mousemove", std::to_string(x), std::to_string(y)};
}

TEST_F(FrameMove, EnterWithoutMovingSetsTheSamePlace) {
    const Window w = x.CreateWindow(100, 120, 200, 150);
    EXPECT_EQ(MoveFrame(w, {Keys({"Return"})}), 1u);
    EXPECT_EQ(x.Position(w), (Point{100, 120})) << "have " << ToString(x.Position(w));
}

TEST_F(FrameMove, EscapeCancelsAndTheWindowStays) {
    const Window w = x.CreateWindow(100, 120, 200, 150);
    EXPECT_EQ(MoveFrame(w, {Keys({"Right", "Down", "Right"}), MouseTo(450, 350), Keys({"Escape"})}), 0u);
    EXPECT_EQ(x.Position(w), (Point{100, 120})) << "have " << ToString(x.Position(w));
}

struct KeyCase {
    const char* name;
    std::vector<std::string> keys;
    Point want;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class ArrowKeys : public FrameMove, public ::testing::WithParamInterface<KeyCase> {};

// All presses and the closing Return go into one xdotool call. With 8 pixels a press, Right three
// times gives x = 100 + 24 = 124 and Down twice gives y = 120 + 16 = 136.
TEST_P(ArrowKeys, MoveEightPixelsPerPress) {
    const KeyCase& c = GetParam();
    const Window w = x.CreateWindow(100, 120, 200, 150);
    std::vector<std::string> command{"key"};
    command.insert(command.end(), c.keys.begin(), c.keys.end());
    command.push_back("Return");
    EXPECT_EQ(MoveFrame(w, {command}), 1u);
    EXPECT_EQ(x.Position(w), c.want)
        << "have " << ToString(x.Position(w)) << ", want " << ToString(c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Presses, ArrowKeys,
    ::testing::Values(KeyCase{"RightThrice", {"Right", "Right", "Right"}, {124, 120}},
                      KeyCase{"DownTwice", {"Down", "Down"}, {100, 136}},
                      KeyCase{"LeftAndUp", {"Left", "Up"}, {92, 112}},
                      KeyCase{"BackAndForth", {"Right", "Left", "Down", "Up", "Up"}, {100, 112}}),
    [](const auto& param) { return std::string{param.param.name}; });

TEST_F(FrameMove, MouseMovesPixelByPixelAndEnterAccepts) {
    const Window w = x.CreateWindow(100, 120, 200, 150);
    EXPECT_EQ(MoveFrame(w, {MouseTo(kStartPointerX + 7, kStartPointerY + 3), Keys({"Return"})}), 1u);
    EXPECT_EQ(x.Position(w), (Point{107, 123})) << "have " << ToString(x.Position(w));
}

// No Return is sent: the release of button 1 accepts. The second move replaces the first, so the
// window ends at 100 + 37 and 120 + 23.
TEST_F(FrameMove, DragAcceptsWhereTheButtonIsReleased) {
    const Window w = x.CreateWindow(100, 120, 200, 150);
    EXPECT_EQ(MoveFrame(w, {{"mousedown", "1"},
                            MouseTo(kStartPointerX + 20, kStartPointerY + 11),
                            MouseTo(kStartPointerX + 37, kStartPointerY + 23),
                            {"mouseup", "1"}}),
              1u);
    EXPECT_EQ(x.Position(w), (Point{137, 143})) << "have " << ToString(x.Position(w));
}

TEST_F(FrameMove, ClickWithoutMovingAccepts) {
    const Window w = x.CreateWindow(60, 70, 80, 90);
    EXPECT_EQ(MoveFrame(w, {Keys({"Left"}), {"click", "1"}}), 1u);
    EXPECT_EQ(x.Position(w), (Point{52, 70})) << "have " << ToString(x.Position(w));
}

// Upwards, five presses ask for 40 pixels where 30 are left, so y stops at 0. In x the overshoot
// is dropped at 0 and the press to the right gives 8; kept, it would leave 20 - 32 + 8 = -4.
TEST_F(FrameMove, KeysStopAtTheDesktopEdgeWithoutPilingUp) {
    const Window w = x.CreateWindow(20, 30, 200, 150);
    // Four presses would go 12 pixels past the left edge; one back moves at once.
    EXPECT_EQ(MoveFrame(w, {Keys({"Left", "Left", "Left", "Left", "Right", "Up", "Up", "Up", "Up",
                                  "Up", "Return"})}),
              1u);
    EXPECT_EQ(x.Position(w), (Point{8, 0})) << "have " << ToString(x.Position(w));
}

TEST_F(FrameMove, MouseStopsAtTheDesktopEdge) {
    const int width = x.screenWidth();
    const int height = x.screenHeight();
    const Window w = x.CreateWindow(width - 250, height - 200, 200, 150);
    EXPECT_EQ(MoveFrame(w, {MouseTo(width - 1, height - 1), Keys({"Return"})}), 1u);
    const Point want{width - 200, height - 150};
    EXPECT_EQ(x.Position(w), want) << "have " << ToString(x.Position(w)) << ", want " << ToString(want);
}

TEST_F(FrameMove, BorderIsCountedInTheWindowsRectangle) {
    const Window w = x.CreateWindow(0, 0, 100, 80);
    XSetWindowBorderWidth(x.display(), w, 5);
    XMoveWindow(x.display(), w, 40, 50);
    // The tracking looks at the window over another connection and could see the old border and
    // place if these requests were still in the buffer.
    XSync(x.display(), False);
    // Eight presses up ask for 64 pixels and only 50 are there, so the outer corner of the border
    // stops at 0.
    EXPECT_EQ(MoveFrame(w, {Keys({"Right", "Up", "Up", "Up", "Up", "Up", "Up", "Up", "Up", "Return"})}), 1u);
    EXPECT_EQ(x.Position(w), (Point{48, 0})) << "have " << ToString(x.Position(w));
}

// The tracking rectangle is an outline 4 pixels wide around the window's rectangle, drawn by
// inverting the screen; it is gone again once the tracking ends.
TEST_F(FrameMove, OutlineOfBorderFourIsInvertedOnTheScreenAndTakenOffAgain) {
    // The margin puts a strip of screen round the window into the capture, 80 by 60 pixels in all,
    // so drawing outside the window is noticed too.
    constexpr int kX = 300, kY = 200, kW = 60, kH = 40, kMargin = 10;
    const Window w = x.CreateWindow(kX, kY, kW, kH, 0x204060);
    const auto area = [&] { return x.Capture(x.root(), kX - kMargin, kY - kMargin, kW + 2 * kMargin, kH + 2 * kMargin); };
    const auto before = area();
    ASSERT_EQ(before.size(), size_t{(kW + 2 * kMargin) * (kH + 2 * kMargin)});

    // WhileTracking does not fit here, because the screen has to be captured between the grab and
    // the Escape.
    auto tracking = std::async(std::launch::async, [w] {
        Display* display = XOpenDisplay(nullptr);
        const uint32_t result = TrackMoveFrame(display, w);
        XCloseDisplay(display);
        return result;
    });
    ASSERT_TRUE(x.WaitForKeyboardGrab(5000));
    // This counts on the outline being drawn by the time the grab can be noticed.
    const auto during = area();
    ASSERT_TRUE(Xdotool({"key", "Escape"}));
    ASSERT_EQ(tracking.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(tracking.get(), 0u);
    const auto after = area();

    int wrong = 0;
    for (int row = 0; row < kH + 2 * kMargin; ++row) {
        for (int col = 0; col < kW + 2 * kMargin; ++col) {
            const int sx = col - kMargin, sy = row - kMargin;  // relative to the window
            const bool inside = sx >= 0 && sx < kW && sy >= 0 && sy < kH;
            // The outline lies within the window's 60 by 40 pixels: columns 0 to 3 and 56 to 59,
            // rows 0 to 3 and 36 to 39.
            const bool edge = inside && (sx < 4 || sx >= kW - 4 || sy < 4 || sy >= kH - 4);
            const size_t i = static_cast<size_t>(row * (kW + 2 * kMargin) + col);
            // The XOR flips all 24 colour bits, so 0x204060 turns into 0xDFBF9F.
            const uint32_t want = edge ? (before[i] ^ 0xFFFFFFu) : before[i];
            if (during[i] != want && ++wrong <= 5)
                ADD_FAILURE() << "during tracking at window offset (" << sx << ", " << sy
                              << "): have " << std::hex << during[i] << ", want " << want;
        }
    }
    EXPECT_EQ(after, before) << "the outline was left on the screen";
}

TEST_F(FrameMove, TrackRectHonoursGridKeyboardStepAndBoundary) {
    TRACKINFO info{};
    info.cxBorder = info.cyBorder = 2;
    info.cxGrid = info.cyGrid = 10;
    info.cxKeyboard = info.cyKeyboard = 3;
    info.rclTrack = RECTL{100, 100, 150, 150};
    info.rclBoundary = RECTL{50, 50, 400, 400};
    info.fs = TF_MOVE;
    // A key 3 right, then the mouse 27 right and 14 down: snapped to 20 right and 10 down.
    const uint32_t result = WhileTracking(
        [&info](Display* display) { return EscGpTrackRect(display, &info); },
        {Keys({"Right"}), MouseTo(kStartPointerX + 27, kStartPointerY + 14), Keys({"Return"})});
    EXPECT_EQ(result, 1u);
    // 100 + 3 by key + 20 by mouse = 123. In a RECTL y grows upwards, so 10 down lowers yBottom
    // from 100 to 90.
    EXPECT_EQ(info.rclTrack.xLeft, 123);
    EXPECT_EQ(info.rclTrack.yBottom, 90);
    EXPECT_EQ(info.rclTrack.xRight, 173);
    EXPECT_EQ(info.rclTrack.yTop, 140);

    // info still holds the last result, so this tracking starts at (123, 90). Forty steps of 3
    // would lead to (3, -30); the boundary stops the rectangle at (50, 50) with its size of 50 by
    // 50 kept.
    std::vector<std::string> far{"key"};
    for (int i = 0; i < 40; ++i) far.push_back("Left");
    for (int i = 0; i < 40; ++i) far.push_back("Down");
    far.push_back("Return");
    EXPECT_EQ(WhileTracking([&info](Display* display) { return EscGpTrackRect(display, &info); }, {far}), 1u);
    EXPECT_EQ(info.rclTrack.xLeft, 50);
    EXPECT_EQ(info.rclTrack.yBottom, 50);
    EXPECT_EQ(info.rclTrack.xRight, 100);
    EXPECT_EQ(info.rclTrack.yTop, 100);
}

TEST_F(FrameMove, RefusesWhatItCannotTrackWithoutEndingTheProcess) {
    EXPECT_EQ(TrackMoveFrame(nullptr, x.root()), 0u);
    EXPECT_EQ(TrackMoveFrame(x.display(), 0), 0u);
    // A window id that names no window: an X error that must not end the process.
    EXPECT_EQ(TrackMoveFrame(x.display(), 0x3FFFFFF), 0u);
    TRACKINFO info{};
    info.rclTrack = RECTL{0, 0, 10, 10};
    // No input is played here, so a call that started tracking would not come back; sizing by one
    // side has to be refused at once.
    info.fs = TF_LEFT;
    EXPECT_EQ(EscGpTrackRect(x.display(), &info), 0u);
    EXPECT_EQ(EscGpTrackRect(x.display(), nullptr), 0u);
    // Nothing is left grabbed.
    EXPECT_EQ(XGrabKeyboard(x.display(), x.root(), False, GrabModeAsync, GrabModeAsync, CurrentTime),
              GrabSuccess);
    XUngrabKeyboard(x.display(), CurrentTime);
    XSync(x.display(), False);
}

}  // namespace
