#include "tracker/input_listener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/console.h"

namespace velgrove::tracker {
namespace {

using platform::InputKind;

struct Counts {
  uint32_t clicks, keys, active;
  uint64_t last;
  friend bool operator==(const Counts&, const Counts&) = default;
};

Counts counts_of(const ActivityCounters& c) {
  return {c.mouse_clicks.load(), c.key_presses.load(), c.active_seconds.load(), c.last_active_second.load()};
}

TEST(InputListener, EachEventKindCountsAndMarksOneSecondAtMost) {
  struct Step {
    InputKind kind;
    uint64_t second;
    Counts after;
  };
  const std::vector<Step> steps = {
      {InputKind::KeyDown, 100, {0, 1, 1, 100}},
      {InputKind::KeyDown, 100, {0, 2, 1, 100}},  // same second: a key, no second
      {InputKind::ButtonDown, 100, {1, 2, 1, 100}},
      {InputKind::Motion, 101, {1, 2, 2, 101}},  // moves count seconds only
      {InputKind::Wheel, 102, {1, 2, 3, 102}},   // the wheel is never a click
      {InputKind::Wheel, 102, {1, 2, 3, 102}},
      {InputKind::ButtonDown, 90, {2, 2, 4, 90}},  // clock set back: a different second counts
  };
  ActivityCounters c;
  for (size_t i = 0; i < steps.size(); ++i) {
    on_input_event(c, steps[i].kind, steps[i].second);
    EXPECT_EQ(counts_of(c), steps[i].after) << "step " << i;
  }
}

TEST(InputListener, SecondAlreadyCountedIsNotCountedAgainAfterATake) {
  ActivityCounters c;
  on_input_event(c, InputKind::KeyDown, 500);
  // A reader takes the counts (as the sampler does).
  c.mouse_clicks.exchange(0);
  c.key_presses.exchange(0);
  c.active_seconds.exchange(0);
  on_input_event(c, InputKind::ButtonDown, 500);
  EXPECT_EQ(counts_of(c), (Counts{1, 0, 0, 500}));
}

TEST(InputListener, ConcurrentEventsInOneSecondCountOneSecond) {
  ActivityCounters c;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c] {
      for (int i = 0; i < 10000; ++i) on_input_event(c, InputKind::KeyDown, 777);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counts_of(c), (Counts{0, 40000, 1, 777}));
}

// Delivers a fixed list of events, then waits until released; or fails at once.
class ScriptedSource final : public platform::InputSource {
 public:
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    bool delivered = false;
    int runs = 0;
  };
  ScriptedSource(std::shared_ptr<Shared> shared, std::vector<InputKind> events, bool fail)
      : m_shared(std::move(shared)), m_events(std::move(events)), m_fail(fail) {}

  VoidResult<> run(const platform::InputCallback& on_event, std::stop_token) override {
    for (auto k : m_events) on_event(k);
    std::unique_lock lock(m_shared->m);
    ++m_shared->runs;
    m_shared->delivered = true;
    m_shared->cv.notify_all();
    if (m_fail) return Error{Error::Code::Unavailable, "cannot open the X display :99"};
    m_shared->cv.wait(lock, [&] { return m_shared->release; });
    return Unit{};
  }

 private:
  std::shared_ptr<Shared> m_shared;
  std::vector<InputKind> m_events;
  bool m_fail;
};

class ListenerSpawn : public ::testing::Test {
 protected:
  void SetUp() override { IS_LISTENER_SPAWNED.store(false); }
  void TearDown() override {
    std::lock_guard lock(shared->m);
    shared->release = true;
    shared->cv.notify_all();
  }
  void wait_delivered() {
    std::unique_lock lock(shared->m);
    ASSERT_TRUE(shared->cv.wait_for(lock, std::chrono::seconds(5), [&] { return shared->delivered; }));
    shared->delivered = false;
  }
  InputSourceFactory factory(bool fail) {
    return [this, fail] {
      ++made;
      return std::make_unique<ScriptedSource>(
          shared, std::vector<InputKind>{InputKind::KeyDown, InputKind::ButtonDown, InputKind::Wheel}, fail);
    };
  }
  std::shared_ptr<ScriptedSource::Shared> shared = std::make_shared<ScriptedSource::Shared>();
  int made = 0;
};

TEST_F(ListenerSpawn, StartsOncePerProcessAndCountsWhatTheSourceDelivers) {
  auto counters = std::make_shared<ActivityCounters>();
  std::vector<std::string> lines;
  std::mutex lines_mutex;
  ConsoleCapture capture([&](Stream s, std::string_view l) {
    std::lock_guard lock(lines_mutex);
    lines.push_back((s == Stream::Out ? "out " : "err ") + std::string(l));
  });
  spawn_input_listener(counters, factory(false));
  wait_delivered();
  spawn_input_listener(counters, factory(false));

  EXPECT_EQ(made, 1);
  EXPECT_TRUE(IS_LISTENER_SPAWNED.load());
  EXPECT_EQ(counters->key_presses.load(), 1u);
  EXPECT_EQ(counters->mouse_clicks.load(), 1u);
  EXPECT_GE(counters->active_seconds.load(), 1u);
  std::lock_guard lock(lines_mutex);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "out [tracker-diag] spawn_input_listener called.",
                       "out [tracker-diag] spawn_input_listener called.",
                       "out [tracker-diag] IS_LISTENER_SPAWNED was true, returning early.",
                   }));
}

TEST_F(ListenerSpawn, FailureClearsTheFlagSoTheNextStartRetries) {
  auto counters = std::make_shared<ActivityCounters>();
  std::vector<std::string> errors;
  std::mutex lines_mutex;
  ConsoleCapture capture([&](Stream s, std::string_view l) {
    std::lock_guard lock(lines_mutex);
    if (s == Stream::Err) errors.emplace_back(l);
  });
  spawn_input_listener(counters, factory(true));
  wait_delivered();
  for (int i = 0; i < 500 && IS_LISTENER_SPAWNED.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_FALSE(IS_LISTENER_SPAWNED.load());
  {
    std::lock_guard lock(lines_mutex);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("[tracker] ", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find("cannot open the X display :99"), std::string::npos) << errors[0];
  }
  spawn_input_listener(counters, factory(false));
  wait_delivered();
  EXPECT_EQ(made, 2);
  EXPECT_TRUE(IS_LISTENER_SPAWNED.load());
}

}  // namespace
}  // namespace velgrove::tracker
