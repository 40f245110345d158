// bench/sync_bench.cc — how fast the sync engine drains a day's backlog (1,440 samples) into the
// local stand-in backend with passes back to back, and what one pass with nothing to do costs.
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
  const std::string session = standin.open_session(member, rfc3339_utc(now - 25h));
  TokenCell token(std::optional<std::string>(standin.sign_in(member)));
  const net::SupabaseConfig config{standin.url, standin.anon_key};

  auto db = open_cache_db(dir / "Velgrove" / "tracker_cache.sqlite", now);
  if (!db) return 1;
  SharedCache cache = make_cache_handle(std::move(db).value());
  {
    auto guard = cache->lock();
    (void)guard->execute("BEGIN");
    for (uint32_t i = 0; i < 1440; ++i) {
      (void)insert_sample(*guard, sample_at(session, now - 1min - (1439 - i) * 57s, i));
    }
    (void)guard->execute("COMMIT");
  }
  auto unsynced = [&] {
    auto guard = cache->lock();
    auto batch = get_unsynced(*guard);
    return batch.ok() && !batch.value().empty();
  };

  int passes = 0;
  t0 = Clock::now();
  while (unsynced() && passes < 100) {
    sync_offline_data(cache, config, token);
    ++passes;
  }
  const double drain = ms_since(t0);
  const Json rows = standin.sql(
      "select count(*)::int as n from public.activity_samples where session_id = $1", Json::array({session}));
  fmt::print(
      "drain 1,440 cached samples:            {:8.1f} ms  ({} passes, {:.1f} ms per pass, {:.0f} samples/s; "
      "backend holds {})\n",
      drain, passes, drain / passes, 1440 / (drain / 1000), rows.at(0).at("n").get<int>());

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
