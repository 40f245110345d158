// bench/cache_bench.cc — timings of the offline cache: one sample insert, one read-and-mark cycle
// of a full batch, and opening (with pruning) a cache of 100,000 rows. Fixed input, printed figures.
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

#include "cache/cache_db.h"

namespace {

using namespace std::chrono_literals;
using velgrove::SystemTime;
using namespace velgrove::cache;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const SystemTime kNow = std::chrono::sys_days{std::chrono::December / 17 / 2026} + 12h;

ActivitySample sample_at(SystemTime at, uint32_t i) {
  ActivitySample s;
  s.session_id = "3f1c2a9e-5b7d-4c1e-9a0f-1d2e3f4a5b6c";
  s.recorded_at = velgrove::rfc3339_utc(at);
  s.mouse_clicks = i % 97;
  s.key_presses = i % 389;
  s.app_name = "Code";
  s.window_title = fmt::format("main.cc — velgrove — window {}", i % 13);
  s.domain = i % 3 == 0 ? "github.com" : "";
  s.idle = i % 11 == 0;
  s.activity_percent = static_cast<int32_t>(i % 101);
  return s;
}

CacheDb open_or_die(const fs::path& file, SystemTime now) {
  auto db = open_cache_db(file, now);
  if (!db) {
    fmt::print(stderr, "open failed: {}\n", db.error().detail);
    std::exit(1);
  }
  return std::move(db).value();
}

// Median of `runs` timings of `fn`, in microseconds.
double median_us(int runs, const std::function<void()>& setup, const std::function<void()>& fn) {
  std::vector<double> us;
  for (int i = 0; i < runs; ++i) {
    if (setup) setup();
    auto t0 = Clock::now();
    fn();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

// A cache of `rows` samples one minute apart ending at kNow - 1 min, of which the oldest `stale`
// are unsynced and older than a day, and every fourth of the rest is synced.
void build_cache(const fs::path& file, int rows, int stale) {
  CacheDb db = open_or_die(file, kNow - 1000h);  // "now" far back so nothing is pruned while building
  (void)db.execute("BEGIN");
  for (int i = 0; i < rows; ++i) {
    SystemTime at =
        i < stale ? kNow - 25h - std::chrono::minutes(stale - i) : kNow - std::chrono::seconds(rows - i);
    (void)insert_sample(db, sample_at(at, static_cast<uint32_t>(i)));
  }
  (void)db.execute("UPDATE activity_samples SET synced = 1 WHERE id > ?1 AND id % 4 = 0", {int64_t{stale}});
  (void)db.execute("COMMIT");
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/velgrove-cache-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = fs::path(tmpl) / "Velgrove";
  const fs::path file = dir / "tracker_cache.sqlite";
  fmt::print("cache benchmark (SQLite {}, file under {})\n", sqlite3_libversion(), tmpl);

  {
    CacheDb db = open_or_die(file, kNow);
    uint32_t i = 0;
    const double insert =
        median_us(2000, nullptr, [&] { (void)insert_sample(db, sample_at(kNow - 1h, i++)); });
    fmt::print("insert one sample (own transaction):           {:9.1f} us  (median of 2000)\n", insert);

    CacheDb db2 = open_or_die(dir / "cycle.sqlite", kNow);
    (void)db2.execute("BEGIN");
    for (uint32_t k = 0; k < 50 * 400; ++k) (void)insert_sample(db2, sample_at(kNow - 1h, k));
    (void)db2.execute("COMMIT");
    const double cycle = median_us(400, nullptr, [&] {
      auto batch = get_unsynced(db2);
      std::vector<int64_t> ids;
      for (const auto& c : batch.value()) ids.push_back(c.id);
      if (ids.size() != 50 || !mark_synced(db2, ids, kNow)) std::abort();
    });
    fmt::print("get_unsynced + mark_synced of 50 rows:        {:9.1f} us  (median of 400)\n", cycle);
  }

  for (int stale : {0, 10'000}) {
    const fs::path master = dir / fmt::format("master-{}.sqlite", stale);
    build_cache(master, 100'000, stale);
    const fs::path copy = dir / "open.sqlite";
    const double open = median_us(
        9,
        [&] {
          fs::remove(copy);
          fs::copy_file(master, copy);
        },
        [&] { CacheDb db = open_or_die(copy, kNow); });
    fmt::print("open a cache of 100,000 rows, {:>6} to prune: {:9.1f} us  (median of 9)\n", stale, open);
  }
  fs::remove_all(tmpl);
  return 0;
}
