#include "tracker/activity_sampler.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "cache/cache_db.h"
#include "cache/held_items.h"
#include "common/console.h"
#include "support/loopback_http.h"
#include "support/temp_dir.h"

namespace velgrove::tracker {
namespace {

using namespace std::chrono_literals;

TEST(ActivityFigures, IdleAndPercentTable) {
  struct Case {
    uint32_t clicks, keys, active;
    int64_t interval_ms;
    bool idle;
    int32_t percent;
  };
  const Case cases[] = {
      {0, 0, 60, 60'000, true, 0},  // pointer moves only: idle although every second was active
      {1, 0, 0, 60'000, true, 0},   // one click in a second already counted
      {0, 1, 30, 60'000, false, 50},  {0, 1, 59, 60'000, false, 98}, {2, 0, 60, 60'000, false, 100},
      {0, 1, 63, 60'000, false, 100},                               // counts of a pause push A past S: capped
      {5, 5, 1, 60'000, false, 1},    {0, 1, 3, 59'999, false, 5},  // S = 59 (integer division): 3/59 = 5.08
                                                                    // %
      {0, 1, 7, 30'000, false, 23},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sample_is_idle(c.clicks, c.keys, c.active), c.idle) << c.active;
    EXPECT_EQ(activity_percent(c.clicks, c.keys, c.active, c.interval_ms), c.percent) << c.active;
  }
  // For the standard interval the single-precision figure is exactly floor(A × 100 / 60).
  for (uint32_t a = 0; a <= 60; ++a) EXPECT_EQ(activity_percent(0, 1, a, 60'000), int32_t(a * 100 / 60)) << a;
}

TEST(ActivityFigures, PlanGateIsExactAndCaseSensitive) {
  for (const char* yes : {"Trial", "Premium"}) EXPECT_TRUE(plan_records_windows(yes)) << yes;
  for (const char* no : {"Basic", "trial", "PREMIUM", "Premium ", "", "Free"})
    EXPECT_FALSE(plan_records_windows(no)) << no;
}

struct RecordingSink final : EventSink {
  void emit(std::string_view event, const OrderedJson& payload) override {
    std::lock_guard lock(m);
    events.emplace_back(std::string(event), payload);
    if (on_emit) on_emit();
  }
  std::mutex m;
  std::vector<std::pair<std::string, OrderedJson>> events;
  std::function<void()> on_emit;
};

class TempCache {
 public:
  TempCache() {
    auto db = cache::open_cache_db(m_dir.path() / "Velgrove" / "tracker_cache.sqlite",
                                   std::chrono::system_clock::now());
    EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().detail);
    handle = cache::make_cache_handle(std::move(db.value()));
  }
  ~TempCache() { handle.reset(); }  // closed before its folder goes
  std::vector<cache::CachedSample> rows() {
    auto guard = handle->lock();
    auto r = cache::get_unsynced(*guard);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : std::vector<cache::CachedSample>{};
  }
  cache::SharedCache handle;

 private:
  velgrove::testing::TempDir m_dir{"velgrove-sampler"};
};

// Runs one sampler on the test thread in virtual time: each sleep advances the clock by what
// was asked, and hooks keyed by the elapsed virtual second act on the world in between.
class VirtualSampler {
 public:
  VirtualSampler() {
    inputs.plan = "Premium";
    inputs.session_id = "sess-1";
    inputs.config = {"http://127.0.0.1:9", "anon"};
    inputs.tracking_active.set(true);
    inputs.counters = std::make_shared<ActivityCounters>();
    inputs.interval_ms = SAMPLE_INTERVAL_MS;
    inputs.generation = std::make_shared<SamplerGeneration>();

    services.events = sink;
    services.now = [this] { return now; };
    services.sleep = [this](std::chrono::milliseconds d) {
      now += d;
      elapsed += d;
      auto it = hooks.find(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
      if (it != hooks.end()) it->second();
    };
    services.active_window = [this] {
      ++window_probes;
      return window;
    };
    services.browser_domain = [this](const ActiveWindow& w) {
      ++domain_probes;
      return "dom:" + w.window_title;
    };
    services.sync_pass = [this] {
      ++syncs;
      if (on_sync) on_sync();
    };
    services.post_samples = [this](const std::string& body, const std::optional<std::string>& token) {
      posts.emplace_back(body, token);
    };
  }

  void add_input(uint32_t clicks, uint32_t keys, uint32_t active) {
    inputs.counters->mouse_clicks += clicks;
    inputs.counters->key_presses += keys;
    inputs.counters->active_seconds += active;
  }
  void at(int64_t second, std::function<void()> f) { hooks[second] = std::move(f); }
  void stop_at(int64_t second) {
    at(second, [this] { inputs.tracking_active.set(false); });
  }
  void run() { run_sample_loop(inputs, services, inputs.generation->begin()); }

  std::vector<OrderedJson> payloads() {
    std::vector<OrderedJson> out;
    for (auto& [e, p] : sink->events) {
      EXPECT_EQ(e, "tracking-sample");
      out.push_back(p);
    }
    return out;
  }

  const SystemTime start = SystemTime(std::chrono::seconds(1'765'000'000));
  SystemTime now = start;
  std::chrono::milliseconds elapsed{0};
  std::map<int64_t, std::function<void()>> hooks;
  SamplerInputs inputs;
  SamplerServices services;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  ActiveWindow window{"Chromium", "example.org - Chromium", 321};
  int window_probes = 0;
  int domain_probes = 0;
  int syncs = 0;
  std::function<void()> on_sync;
  std::vector<std::pair<std::string, std::optional<std::string>>> posts;
};

TEST(ActivitySampler, EmitsThenCachesThenSyncsOncePerInterval) {
  TempCache cache;
  VirtualSampler v;
  v.inputs.cache = cache.handle;
  std::vector<size_t> rows_at_emit, rows_at_sync;
  v.sink->on_emit = [&] { rows_at_emit.push_back(cache.rows().size()); };
  v.on_sync = [&] { rows_at_sync.push_back(cache.rows().size()); };
  v.at(10, [&] { v.add_input(2, 5, 30); });
  v.at(122, [&] { v.add_input(1, 1, 1); });  // a partial interval: left for the next reader
  v.stop_at(125);
  v.run();

  EXPECT_EQ(v.elapsed, 125s);  // seen within the second it was cleared
  auto payloads = v.payloads();
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0].dump(), OrderedJson({{"session_id", "sess-1"},
                                             {"recorded_at", "2025-12-06T05:47:40+00:00"},
                                             {"mouse_clicks", 2},
                                             {"key_presses", 5},
                                             {"app_name", "Chromium"},
                                             {"window_title", "example.org - Chromium"},
                                             {"domain", "dom:example.org - Chromium"},
                                             {"idle", false},
                                             {"activity_percent", 50},
                                             {"is_offline", false}})
                                    .dump());
  EXPECT_EQ(payloads[1]["recorded_at"], "2025-12-06T05:48:40+00:00");
  EXPECT_EQ(payloads[1]["idle"], true);
  EXPECT_EQ(payloads[1]["activity_percent"], 0);
  // The same window title twice: one domain probe, the memory serves the second sample.
  EXPECT_EQ(v.window_probes, 2);
  EXPECT_EQ(v.domain_probes, 1);
  EXPECT_EQ(payloads[1]["domain"], "dom:example.org - Chromium");

  // Emitted before the row exists; the row exists before the sync pass runs.
  EXPECT_EQ(rows_at_emit, (std::vector<size_t>{0, 1}));
  EXPECT_EQ(rows_at_sync, (std::vector<size_t>{1, 2}));
  auto rows = cache.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].sample.key_presses, 5u);
  EXPECT_EQ(rows[0].sample.activity_percent, 50);
  EXPECT_EQ(rows[0].sample.domain, "dom:example.org - Chromium");
  EXPECT_FALSE(rows[0].synced);
  EXPECT_TRUE(v.posts.empty());
  EXPECT_EQ(v.inputs.counters->key_presses.load(), 1u);  // the stopped interval's counts stay
}

TEST(ActivitySampler, PlansWithoutWindowsNeverProbe) {
  for (const char* plan : {"Basic", "trial", "Premium "}) {
    TempCache cache;
    VirtualSampler v;
    v.inputs.plan = plan;
    v.inputs.cache = cache.handle;
    v.at(1, [&] { v.add_input(0, 3, 3); });
    v.stop_at(61);
    v.run();
    auto payloads = v.payloads();
    ASSERT_EQ(payloads.size(), 1u) << plan;
    EXPECT_EQ(payloads[0]["app_name"], "") << plan;
    EXPECT_EQ(payloads[0]["window_title"], "") << plan;
    EXPECT_EQ(payloads[0]["domain"], "") << plan;
    EXPECT_EQ(payloads[0]["key_presses"], 3) << plan;
    EXPECT_EQ(v.window_probes + v.domain_probes, 0) << plan;
  }
}

TEST(ActivitySampler, DomainIsProbedAgainOnlyWhenTheTitleChanges) {
  TempCache cache;
  VirtualSampler v;
  v.inputs.plan = "Trial";
  v.inputs.cache = cache.handle;
  // Titles seen by the samples at 60, 120, 180 and 240 s.
  v.window = {"Firefox", "a.example", 1};
  v.at(90, [&] { v.window = {"Firefox", "b.example", 1}; });
  v.at(150, [&] { v.window = {"Terminal", "b.example", 2}; });  // new program, same title
  v.at(210, [&] { v.window = {"Unknown", "Unknown", 0}; });
  v.stop_at(241);
  v.run();
  auto p = v.payloads();
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0]["domain"], "dom:a.example");
  EXPECT_EQ(p[1]["domain"], "dom:b.example");
  EXPECT_EQ(p[2]["domain"], "dom:b.example");
  EXPECT_EQ(p[2]["app_name"], "Terminal");
  EXPECT_EQ(p[3]["domain"], "dom:Unknown");
  EXPECT_EQ(v.domain_probes, 3);
}

TEST(ActivitySampler, ShortIntervalStillSleepsOneTick) {
  VirtualSampler v;
  v.inputs.interval_ms = 400;
  v.inputs.plan = "Basic";
  v.at(1, [&] { v.add_input(1, 0, 1); });
  v.stop_at(3);
  v.run();
  auto p = v.payloads();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0]["activity_percent"], 100);  // S = 0: A / S is capped
}

TEST(ActivitySampler, CacheWriteErrorIsPrintedAndTheSyncPassStillRuns) {
  TempCache cache;
  {
    auto guard = cache.handle->lock();
    ASSERT_TRUE(guard->execute("DROP TABLE activity_samples").ok());
  }
  VirtualSampler v;
  v.inputs.cache = cache.handle;
  v.stop_at(61);
  std::vector<std::pair<Stream, std::string>> lines;
  {
    ConsoleCapture capture([&](Stream s, std::string_view l) { lines.emplace_back(s, std::string(l)); });
    v.run();
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].first, Stream::Err);
  EXPECT_EQ(lines[0].second, "[tracker] cache write error: no such table: activity_samples");
  // The sample the cache refused is held in memory for the sync passes to store or send.
  EXPECT_EQ(lines[1].first, Stream::Err);
  EXPECT_TRUE(lines[1].second.ends_with(" is held in memory until it is stored or sent.")) << lines[1].second;
  const auto held = cache::held_items().take_samples();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].sample.recorded_at, v.payloads().at(0)["recorded_at"]);
  EXPECT_EQ(v.syncs, 1);
  EXPECT_EQ(v.payloads().size(), 1u);
  EXPECT_TRUE(v.posts.empty());
}

TEST(ActivitySampler, WithoutACacheEachSampleIsPostedOnceAndForgotten) {
  std::mutex m;
  std::vector<httplib::Request> seen;
  httplib::Server server;
  server.Post(R"(/rest/v1/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(m);
    seen.push_back(req);
    res.status = seen.size() == 1 ? 201 : 500;
    res.set_content(seen.size() == 1 ? "" : R"({"message":"boom"})", "application/json");
  });
  std::optional<velgrove::testing::LoopbackHttp> serving(std::in_place, server);

  VirtualSampler v;
  v.inputs.cache = cache::make_cache_handle(std::nullopt);
  v.inputs.auth_token.set("tok-1");
  v.inputs.config = {serving->url(), "anon-key"};
  auto real = real_sampler_services(v.sink, v.inputs.config, [&] { ++v.syncs; });
  v.services.post_samples = real.post_samples;
  v.at(30, [&] { v.add_input(1, 2, 30); });
  v.at(90, [&] { v.inputs.auth_token.set(std::nullopt); });
  v.stop_at(121);
  std::vector<std::string> lines;
  {
    ConsoleCapture capture([&](Stream, std::string_view l) { lines.emplace_back(l); });
    v.run();
  }
  serving.reset();

  EXPECT_TRUE(lines.empty());  // a lost upload prints nothing
  EXPECT_EQ(v.syncs, 0);
  EXPECT_EQ(v.payloads().size(), 2u);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/rest/v1/activity_samples");
  EXPECT_EQ(seen[0].get_header_value("Prefer"), "resolution=ignore-duplicates");
  EXPECT_EQ(seen[0].get_header_value("apikey"), "anon-key");
  EXPECT_EQ(seen[0].get_header_value("Authorization"), "Bearer tok-1");
  EXPECT_EQ(
      seen[0].body,
      R"([{"activity_percent":50,"app_name":"Chromium","domain":"dom:example.org - Chromium","idle":false,)"
      R"("is_offline":false,"key_presses":2,"mouse_clicks":1,"recorded_at":"2025-12-06T05:47:40+00:00",)"
      R"("session_id":"sess-1","window_title":"example.org - Chromium"}])");
  EXPECT_FALSE(seen[1].has_header("Authorization"));  // no token held: none sent
}

TEST(ActivitySampler, ALaterSamplerEndsTheEarlierOneEvenIfTheFlagIsSetAgain) {
  // Sampler A waits at its tick; meanwhile a pause and a resume happen within the second and
  // sampler B starts. A must end at that tick instead of running beside B.
  VirtualSampler a;
  std::promise<void> in_sleep;
  std::promise<void> release;
  auto released = release.get_future().share();
  bool first = true;
  a.services.sleep = [&](std::chrono::milliseconds) {
    if (first) {
      first = false;
      in_sleep.set_value();
      released.wait();
    }
  };
  uint64_t generation = a.inputs.generation->begin();
  auto done = std::async(std::launch::async, [&] { run_sample_loop(a.inputs, a.services, generation); });
  in_sleep.get_future().wait();
  a.inputs.tracking_active.set(false);  // pause
  a.inputs.tracking_active.set(true);   // resume within the same second
  a.inputs.generation->begin();         // the resumed sampler becomes the current one
  release.set_value();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(a.payloads().empty());
}

TEST(ActivitySampler, StartedSamplersOfOneGenerationNeverOverlap) {
  // Real threads and a fast clock: a second start supersedes the first one, whose thread ends.
  auto generation = std::make_shared<SamplerGeneration>();
  auto sink = std::make_shared<RecordingSink>();
  std::atomic<int> a_ticks{0};
  std::atomic<int> b_ticks{0};
  auto make = [&](std::string session, std::atomic<int>& ticks) {
    SamplerInputs in;
    in.plan = "Basic";
    in.session_id = std::move(session);
    in.tracking_active.set(true);
    in.counters = std::make_shared<ActivityCounters>();
    in.interval_ms = 1000;
    in.generation = generation;
    SamplerServices sv;
    sv.events = sink;
    sv.now = [] { return std::chrono::system_clock::now(); };
    sv.sleep = [&ticks](std::chrono::milliseconds) {
      ++ticks;
      std::this_thread::sleep_for(2ms);
    };
    sv.sync_pass = [] {};
    sv.post_samples = [](const std::string&, const std::optional<std::string>&) {};
    return std::make_pair(in, sv);
  };
  auto [ain, asv] = make("a", a_ticks);
  FlagCell active = ain.tracking_active;
  start_sample_loop(ain, asv);
  while (a_ticks.load() < 5) std::this_thread::sleep_for(1ms);
  auto [bin, bsv] = make("b", b_ticks);
  bin.tracking_active = active;
  start_sample_loop(bin, bsv);
  std::this_thread::sleep_for(100ms);
  int a_after = a_ticks.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(a_ticks.load(), a_after);  // A's thread has ended
  EXPECT_GT(b_ticks.load(), 20);
  active.set(false);
  std::this_thread::sleep_for(50ms);
}

}  // namespace
}  // namespace velgrove::tracker
