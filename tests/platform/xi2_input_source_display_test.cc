#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "platform/xi2_input_source.h"
#include "support/xvfb.h"
// After gtest: Xlib's macros (None, Bool, Status) would break its headers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace velgrove::platform {
namespace {

using namespace std::chrono_literals;

// A private X server (other suites' input must not reach these counts) with a listener on it.
class Xi2Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("DISPLAY", m_xvfb.display().c_str(), 1);
    m_thread = std::jthread([this](std::stop_token stop) {
      Xi2InputSource source(m_xvfb.display());
      auto result = source.run([this](InputKind k) { m_counts[static_cast<int>(k)]++; }, stop);
      m_failed = !result.ok();
    });
    // The selection is in place once a synthetic move is seen. (xdotool's absolute "mousemove"
    // warps the pointer, which is no input and raises no raw event; relative moves go through
    // the XTEST device like a real mouse.)
    for (int i = 0; i < 200 && m_counts[int(InputKind::Motion)].load() == 0; ++i) {
      xdotool({"mousemove_relative", "1", "1"});
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(m_counts[int(InputKind::Motion)].load(), 0) << "the listener never saw input";
    std::this_thread::sleep_for(50ms);
    for (auto& c : m_counts) c = 0;
  }
  void TearDown() override {
    m_thread.request_stop();
    m_thread.join();
    EXPECT_FALSE(m_failed);
  }

  static void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/xdotool");
    auto r = run_child(args, 10s);
    ASSERT_TRUE(r.ok()) << r.error().detail;
    ASSERT_EQ(r.value().exit_code, 0);
  }
  // Waits until the listener has handled everything the server sent so far.
  void settle() { std::this_thread::sleep_for(300ms); }
  int count(InputKind k) const { return m_counts[static_cast<int>(k)].load(); }

  testing::Xvfb m_xvfb{1920, 1080};
  std::atomic<int> m_counts[4] = {};
  std::atomic<bool> m_failed{false};
  std::jthread m_thread;
};

TEST_F(Xi2Listener, KeysClicksWheelAndMotionAreCountedOnce) {
  xdotool({"key", "a", "b", "shift+c"});  // shift and c: two keys down
  xdotool({"click", "1"});
  xdotool({"click", "3"});
  xdotool({"click", "2"});
  xdotool({"click", "8"});  // an extra button is a click too
  for (const char* wheel : {"4", "5", "6", "7"}) xdotool({"click", wheel});
  settle();
  EXPECT_EQ(count(InputKind::KeyDown), 4);
  EXPECT_EQ(count(InputKind::ButtonDown), 4);
  EXPECT_EQ(count(InputKind::Wheel), 4);
  EXPECT_EQ(count(InputKind::Motion), 0);  // clicks and keys do not move the pointer

  xdotool({"mousemove_relative", "30", "30", "mousemove_relative", "--", "-20", "15"});
  settle();
  EXPECT_GE(count(InputKind::Motion), 2);
  EXPECT_EQ(count(InputKind::ButtonDown), 4);
}

TEST_F(Xi2Listener, AHeldKeyRepeatsAtTheKeyboardsRate) {
  Display* d = XOpenDisplay(m_xvfb.display().c_str());
  ASSERT_NE(d, nullptr);
  unsigned int delay = 0, interval = 0;
  ASSERT_TRUE(XkbGetAutoRepeatRate(d, XkbUseCoreKbd, &delay, &interval));
  XCloseDisplay(d);

  auto start = std::chrono::steady_clock::now();
  xdotool({"keydown", "x", "sleep", "1", "keyup", "x"});
  auto held = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  settle();
  // The press itself, then one per interval after the delay, as long as the key was down.
  const double expected = 1 + std::max(0.0, (1000.0 - delay) / interval);
  const double most = 1 + std::max(0.0, (double(held.count()) - delay) / interval) + 1;
  EXPECT_GE(count(InputKind::KeyDown), int(expected) - 2) << "delay " << delay << " interval " << interval;
  EXPECT_LE(count(InputKind::KeyDown), int(most) + 1) << "held " << held.count() << " ms";

  // After the release the repeats stop.
  int after = count(InputKind::KeyDown);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count(InputKind::KeyDown), after);

  // A short tap never repeats.
  xdotool({"key", "y"});
  settle();
  EXPECT_EQ(count(InputKind::KeyDown), after + 1);
}

// What a desktop's keyboard settings (and `xset r off` / `xset r on`) do while the listener runs:
// switch the keyboard's repeat off and on as a whole. A held key then repeats exactly as it does
// for windows.
TEST_F(Xi2Listener, KeyRepeatSwitchedOffAndOnIsFollowed) {
  Display* d = XOpenDisplay(m_xvfb.display().c_str());
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(XkbSetAutoRepeatRate(d, XkbUseCoreKbd, 300, 20));
  XSync(d, False);
  auto switch_repeat = [&](bool on) {
    XKeyboardControl control{};
    control.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
    XChangeKeyboardControl(d, KBAutoRepeatMode, &control);
    XSync(d, False);
  };
  // Everything the server sent before the marker click has been handled once the click is counted.
  int markers = 0;
  auto handled = [&] {
    xdotool({"click", "8"});
    ++markers;
    for (int i = 0; i < 500 && count(InputKind::ButtonDown) < markers; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(count(InputKind::ButtonDown), markers);
  };
  auto hold = [&] {
    const int before = count(InputKind::KeyDown);
    auto start = std::chrono::steady_clock::now();
    xdotool({"keydown", "x", "sleep", "1", "keyup", "x"});
    auto held = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    handled();
    return std::make_pair(count(InputKind::KeyDown) - before, held.count());
  };

  handled();  // the new rate is known, with the repeat still on
  switch_repeat(false);
  auto [off_presses, off_ms] = hold();
  EXPECT_EQ(off_presses, 1) << "repeat switched off: the press alone (held " << off_ms << " ms)";

  switch_repeat(true);
  auto [on_presses, on_ms] = hold();
  // 300 ms delay, then one every 20 ms while the key was down.
  EXPECT_GE(on_presses, 1 + (1000 - 300) / 20 - 3) << "repeat switched on again";
  EXPECT_LE(on_presses, 1 + (on_ms - 300) / 20 + 2) << "held " << on_ms << " ms";
  XCloseDisplay(d);
}

TEST(Xi2InputSource, LosingTheServerIsAnErrorNotTheProcessEnd) {
  auto xvfb = std::make_unique<testing::Xvfb>(640, 480);
  Xi2InputSource source(xvfb->display());
  std::atomic<bool> running{false};
  std::atomic<bool> done{false};
  VoidResult<> result = Unit{};
  std::thread t([&] {
    running = true;
    result = source.run([](InputKind) {}, std::stop_token());
    done = true;
  });
  while (!running) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(200ms);
  xvfb.reset();  // the X server goes away under the listener
  for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(done.load());
  t.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, Error::Code::Io);
}

TEST(Xi2InputSource, NoDisplayIsAnError) {
  Xi2InputSource source(":987654");
  std::stop_source stop;
  auto r = source.run([](InputKind) {}, stop.get_token());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().detail.find(":987654"), std::string::npos);
}

}  // namespace
}  // namespace velgrove::platform
