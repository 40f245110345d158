// bench/sync_bench.cc — how fast the sync engine drains a backlog into the local stand-in backend:
// a day's (1,440 samples) and a week offline's worth of tracked minutes (3,000 samples), with passes
// back to back and as the always-on loop delivers it while nothing is tracked (one pass every 30 s);
// and what one pass with nothing to do costs.
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "cache/cache_handle.h"
#include "cache/sync_engine.h"
#include "common/console.h"
#include "support/standin.h"

namespace {

using namespace std::chrono_literals;
using namespace velgrove;
using namespace velgrove::cache;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

ActivitySample sample_at(const std::string& session, SystemTime at, uint32_t i) {
  ActivitySample s;
  s.session_id = session;
  s.recorded_at = rfc3339_utc(at);
  s.mouse_clicks = i % 97;
  s.key_presses = i % 389;
  s.app_name = "Code";
  s.window_title = fmt::format("main.cc — velgrove — window {}", i % 13);
  s.activity_percent = static_cast<int32_t>(i % 101);
  return s;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/velgrove-sync-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;
  ConsoleCapture quiet([](Stream, std::string_view) {});

  auto t0 = Clock::now();
  auto started = testing::Standin::start(VELGROVE_SOURCE_DIR, dir / "backend");
  if (!started) {
    fmt::print(stderr, "cannot start the stand-in: {}\n", started.error().detail);
    return 1;
  }
  auto& standin = *started.value();
  fmt::print("sync benchmark against the stand-in at {} (started in {:.0f} ms)\n", standin.url, ms_since(t0));

  const std::string member = "basic.member@demo.velgrove.test";
  const auto now = std::chrono::system_clock::now();
  TokenCell token(std::optional<std::string>(standin.sign_in(member)));
  const net::SupabaseConfig config{standin.url, standin.anon_key};

  auto db = open_cache_db(dir / "Velgrove" / "tracker_cache.sqlite", now);
  if (!db) return 1;
  SharedCache cache = make_cache_handle(std::move(db).value());
  auto unsynced = [&] {
    auto guard = cache->lock();
    auto batch = get_unsynced(*guard);
    return batch.ok() && !batch.value().empty();
  };

  // `count` samples of a new session spread over the last `span`, drained by passes back to back.
  // The always-on loop runs one pass 30 s after its start and every 30 s after that, so while
  // nothing is tracked the backlog is delivered `passes` × 30 s (plus the passes' own work) after
  // the program starts.
  auto drain = [&](uint32_t count, std::chrono::seconds spacing) {
    const std::string session = standin.open_session(member, rfc3339_utc(now - 25h));
    {
      auto guard = cache->lock();
      (void)guard->execute("BEGIN");
      for (uint32_t i = 0; i < count; ++i) {
        (void)insert_sample(*guard, sample_at(session, now - 1min - (count - 1 - i) * spacing, i));
      }
      (void)guard->execute("COMMIT");
    }
    int passes = 0;
    const auto start = Clock::now();
    while (unsynced() && passes < 1000) {
      sync_offline_data(cache, config, token);
      ++passes;
    }
    const double took = ms_since(start);
    const Json rows = standin.sql("select count(*)::int as n from public.activity_samples where session_id = $1",
                                  Json::array({session}));
    fmt::print(
        "drain {:5} cached samples:            {:8.1f} ms  ({} passes, {:.1f} ms per pass, {:.0f} samples/s; "
        "backend holds {})\n",
        count, took, passes, took / passes, count / (took / 1000), rows.at(0).at("n").get<int>());
    fmt::print("  by the always-on loop, not tracking:  {:8.1f} s   after the program starts ({} passes 30 s apart)\n",
               passes * 30.0 + took / 1000, passes);
  };
  drain(1440, 57s);
  drain(3000, 28s);

  std::vector<double> empty;
  for (int i = 0; i < 500; ++i) {
    t0 = Clock::now();
    sync_offline_data(cache, config, token);
    empty.push_back(ms_since(t0) * 1000);
  }
  std::sort(empty.begin(), empty.end());
  fmt::print("one empty pass (nothing cached):       {:8.1f} us  (median of 500, p95 {:.1f} us)\n",
             empty[250], empty[475]);

  started.value().reset();
  fs::remove_all(dir);
  return 0;
}
