#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "platform/child_process.h"
#include "support/xvfb.h"
#include "tracker/input_listener.h"

namespace velgrove::tracker {
namespace {

using namespace std::chrono_literals;

void xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/xdotool");
  auto r = platform::run_child(args, 10s);
  ASSERT_TRUE(r.ok()) << r.error().detail;
}

TEST(InputListenerOnX, TheSpawnedListenerCountsRealInput) {
  testing::Xvfb xvfb(1280, 800);  // private: other suites' input must not reach these counts
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  IS_LISTENER_SPAWNED.store(false);
  auto counters = std::make_shared<ActivityCounters>();
  spawn_input_listener(counters);

  for (int i = 0; i < 200 && counters->active_seconds.load() == 0; ++i) {
    xdotool({"mousemove_relative", "1", "0"});
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(counters->active_seconds.load(), 0u) << "the listener never saw input";
  std::this_thread::sleep_for(100ms);
  counters->mouse_clicks.store(0);
  counters->key_presses.store(0);
  counters->active_seconds.store(0);
  std::this_thread::sleep_for(1100ms);  // a new wall-clock second: the next input marks it

  xdotool({"type", "--delay", "50", "hello"});
  xdotool({"click", "1", "click", "3", "click", "4", "click", "5"});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(counters->key_presses.load(), 5u);
  EXPECT_EQ(counters->mouse_clicks.load(), 2u);  // the wheel turns are no clicks
  EXPECT_GE(counters->active_seconds.load(), 1u);
  EXPECT_LE(counters->active_seconds.load(), 3u);
  EXPECT_TRUE(IS_LISTENER_SPAWNED.load());
  // The listener thread lives for the rest of the process, as in the program.
}

}  // namespace
}  // namespace velgrove::tracker
