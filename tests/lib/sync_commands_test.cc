#include "lib/sync_commands.h"

#include "cache/cache_db.h"
#include "common/console.h"
#include "common/time_text.h"
#include "net/loopback_server.h"
#include "support/console_lines.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

namespace velgrove::lib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the fake sync engine was asked to do, from whichever thread asked.
struct EngineCalls {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<net::SupabaseConfig> pass_configs;
  std::vector<TokenCell> pass_tokens;
  std::vector<cache::SharedCache> pass_caches;
  std::vector<net::SupabaseConfig> loop_configs;
  std::vector<FlagCell> loop_flags;
  std::vector<TokenCell> loop_tokens;

  // Waits until at least this many passes and loops have been started (2 s at most).
  bool wait_for(std::size_t passes, std::size_t loops) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 2s, [&] { return pass_configs.size() >= passes && loop_configs.size() >= loops; });
  }
};

SyncEngine recording_engine(const std::shared_ptr<EngineCalls>& calls) {
  SyncEngine engine;
  engine.sync_offline_data = [calls](const cache::SharedCache& c, const net::SupabaseConfig& config, const TokenCell& token) {
    std::lock_guard lock(calls->mutex);
    calls->pass_configs.push_back(config);
    calls->pass_tokens.push_back(token);
    calls->pass_caches.push_back(c);
    calls->changed.notify_all();
  };
  engine.run_sync_loop = [calls](net::SupabaseConfig config, FlagCell running, TokenCell token) {
    std::lock_guard lock(calls->mutex);
    calls->loop_configs.push_back(config);
    calls->loop_flags.push_back(running);
    calls->loop_tokens.push_back(token);
    calls->changed.notify_all();
  };
  return engine;
}

ManagedState state_with(std::string url, std::string key) {
  AppState s;
  s.supabase_url = std::move(url);
  s.supabase_anon_key = std::move(key);
  return ManagedState(std::move(s));
}

// Console lines of the test, from every thread.
using Lines = velgrove::testing::ConsoleLines;

constexpr std::string_view kLoopLine = "[lib] 🔄 Starting always-on sync loop (app lifetime).";
constexpr std::string_view kStartupLine = "[lib] 🔄 Startup sync: flushing any leftover offline samples...";

TEST(SetAuthToken, StoresTheTokenAndOnlyNonEmptySettings) {
  struct Case {
    std::string name;
    std::string token;
    std::optional<std::string> url, key;
    std::string want_url, want_key;
  };
  const std::vector<Case> cases = {
      {"both given", "t", "https://new.co", "newkey", "https://new.co", "newkey"},
      {"empty texts keep the stored ones", "t", "", "", "https://env.co", "envkey"},
      {"absent keeps the stored ones", "t", std::nullopt, std::nullopt, "https://env.co", "envkey"},
      {"url only", "t", "https://new.co", "", "https://new.co", "envkey"},
      {"empty token is stored as empty", "", "", "", "https://env.co", "envkey"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    auto calls = std::make_shared<EngineCalls>();
    ManagedState state = state_with("https://env.co", "envkey");
    set_auth_token(state, c.token, c.url, c.key, recording_engine(calls));
    ASSERT_TRUE(calls->wait_for(1, 1));
    {
      auto s = state.lock();
      EXPECT_EQ(s->supabase_url, c.want_url);
      EXPECT_EQ(s->supabase_anon_key, c.want_key);
      EXPECT_EQ(s->auth_token.get(), std::optional<std::string>(c.token));
    }
    std::lock_guard lock(calls->mutex);
    EXPECT_EQ(calls->pass_configs[0], (net::SupabaseConfig{c.want_url, c.want_key}));
    EXPECT_EQ(calls->loop_configs[0], (net::SupabaseConfig{c.want_url, c.want_key}));
  }
}

TEST(SetAuthToken, FirstCallStartsTheLoopLaterCallsOnlyStartupSyncs) {
  Lines lines;
  auto calls = std::make_shared<EngineCalls>();
  const SyncEngine engine = recording_engine(calls);
  ManagedState state = state_with("", "");

  set_auth_token(state, "t1", "https://first.co", "k1", engine);
  ASSERT_TRUE(calls->wait_for(1, 1));
  EXPECT_EQ(lines.count(Stream::Out, kLoopLine), 1u);
  EXPECT_TRUE(state.lock()->sync_loop_running.get());

  set_auth_token(state, "t2", "https://second.co", "", engine);
  ASSERT_TRUE(calls->wait_for(2, 1));
  std::this_thread::sleep_for(100ms);  // a second loop, if one were started, would show by now

  std::lock_guard lock(calls->mutex);
  EXPECT_EQ(lines.count(Stream::Out, kLoopLine), 1u);
  EXPECT_EQ(lines.count(Stream::Out, kStartupLine), 2u);
  ASSERT_EQ(calls->loop_configs.size(), 1u);
  // The loop keeps the settings of the first call; the later start-up sync gets the new URL.
  EXPECT_EQ(calls->loop_configs[0], (net::SupabaseConfig{"https://first.co", "k1"}));
  ASSERT_EQ(calls->pass_configs.size(), 2u);
  EXPECT_NE(std::find(calls->pass_configs.begin(), calls->pass_configs.end(), net::SupabaseConfig{"https://second.co", "k1"}),
            calls->pass_configs.end());
  // Every thread shares the state's own cells, so the loop sees the newest token.
  auto s = state.lock();
  EXPECT_TRUE(calls->loop_tokens[0].same_cell(s->auth_token));
  EXPECT_EQ(calls->loop_tokens[0].get(), "t2");
  EXPECT_TRUE(calls->loop_flags[0].same_cell(s->sync_loop_running));
  for (const auto& t : calls->pass_tokens) EXPECT_TRUE(t.same_cell(s->auth_token));
  for (const auto& c : calls->pass_caches) EXPECT_EQ(c.get(), s->cache.get());
}

TEST(SetAuthToken, CallsFromManyThreadsStartOneLoop) {
  Lines lines;
  auto calls = std::make_shared<EngineCalls>();
  const SyncEngine engine = recording_engine(calls);
  ManagedState state = state_with("https://x.co", "k");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { set_auth_token(state, "t" + std::to_string(i), std::nullopt, std::nullopt, engine); });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(calls->wait_for(8, 1));
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(calls->mutex);
  EXPECT_EQ(calls->loop_configs.size(), 1u);
  EXPECT_EQ(calls->pass_configs.size(), 8u);
  EXPECT_EQ(lines.count(Stream::Out, kLoopLine), 1u);
}

TEST(SyncNow, RunsOnePassHoldingTheStateLockAndAlwaysTriggers) {
  ManagedState state = state_with("https://x.co", "k");
  state.lock()->auth_token.set("tok");
  std::atomic<bool> other_got_lock{false};
  std::thread other;
  bool lock_free_during_pass = true;
  net::SupabaseConfig seen;

  SyncEngine engine;
  engine.sync_offline_data = [&](const cache::SharedCache&, const net::SupabaseConfig& config, const TokenCell& token) {
    seen = config;
    EXPECT_EQ(token.get(), "tok");
    other = std::thread([&] {
      auto s = state.lock();
      other_got_lock = true;
    });
    std::this_thread::sleep_for(200ms);
    lock_free_during_pass = other_got_lock;
  };
  EXPECT_EQ(sync_now(state, engine), "Sync triggered");
  other.join();
  EXPECT_FALSE(lock_free_during_pass);
  EXPECT_TRUE(other_got_lock);
  EXPECT_EQ(seen, (net::SupabaseConfig{"https://x.co", "k"}));

  // Whatever the pass meets, the answer is the same.
  SyncEngine failing;
  failing.sync_offline_data = [](const cache::SharedCache&, const net::SupabaseConfig&, const TokenCell&) {
    throw std::runtime_error("database is locked");
  };
  Lines lines;
  EXPECT_EQ(sync_now(state, failing), "Sync triggered");
}

// --- discard_idle_cache against a real cache file ------------------------------------------------

// "YYYY-MM-DDTHH:MM:SSZ" as a clock reading (test inputs are always well formed).
SystemTime at(const char* iso) {
  std::tm tm{};
  std::sscanf(iso, "%d-%d-%dT%d:%d:%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec);
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

class DiscardIdleCache : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir.emplace("velgrove-discard");
    auto db = cache::open_cache_db(m_dir->path() / "Velgrove" / "tracker_cache.sqlite", at("2026-03-01T12:00:00Z"));
    ASSERT_TRUE(db.ok()) << db.error().detail;
    AppState s;
    s.cache = cache::make_cache_handle(std::move(db).value());
    m_state = std::make_unique<ManagedState>(std::move(s));
  }
  void TearDown() override { m_dir.reset(); }

  void insert(std::string session, std::string recorded_at, bool idle = false) {
    cache::ActivitySample sample;
    sample.session_id = std::move(session);
    sample.recorded_at = std::move(recorded_at);
    sample.idle = idle;
    auto g = m_state->lock()->cache->lock();
    ASSERT_TRUE(cache::insert_sample(*g, sample).ok());
  }

  // recorded_at of the session's rows, in insertion order.
  std::vector<std::string> remaining(std::string_view session) {
    auto s = m_state->lock();
    auto g = s->cache->lock();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(g->raw(), "SELECT recorded_at FROM activity_samples WHERE session_id = ?1 ORDER BY id", -1, &st,
                       nullptr);
    sqlite3_bind_text(st, 1, session.data(), static_cast<int>(session.size()), SQLITE_TRANSIENT);
    std::vector<std::string> out;
    while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    return out;
  }

  std::optional<velgrove::testing::TempDir> m_dir;
  std::unique_ptr<ManagedState> m_state;
};

TEST_F(DiscardIdleCache, DeletesTheSessionsRowsFromTheCutOffAsTimesSay) {
  // The page writes the cut-off with milliseconds and "Z"; the cache stores its own form.
  const std::vector<std::string> rows = {
      "2026-03-01T09:59:00+00:00",            // 0 earlier second
      "2026-03-01T09:59:59.999+00:00",        // 1 a millisecond before 10:00
      "2026-03-01T10:00:00+00:00",            // 2 exactly 10:00
      "2026-03-01T10:00:00.000123456+00:00",  // 3 inside 10:00's first millisecond
      "2026-03-01T10:00:00.500+00:00",        // 4 half a second after
      "2026-03-01T10:01:00+00:00",            // 5 later minute
  };
  struct Case {
    std::string name;
    std::string after_iso;
    std::vector<int> kept;  // indexes into rows
  };
  const std::vector<Case> cases = {
      {"cut-off on the second", "2026-03-01T10:00:00.000Z", {0, 1}},
      {"the same moment with an offset", "2026-03-01T12:00:00.000+02:00", {0, 1}},
      {"cut-off inside the second", "2026-03-01T10:00:00.500Z", {0, 1, 2, 3}},
      {"cut-off between rows", "2026-03-01T09:59:59.9995Z", {0, 1}},
      {"the epoch removes every row", "1970-01-01T00:00:00.000Z", {}},
      {"a cut-off that is not a time is compared as given", "not a time", {0, 1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();  // a fresh cache file for each case
    SetUp();
    for (std::size_t i = 0; i < rows.size(); ++i) insert("s1", rows[i], i % 2 == 0);
    insert("s2", "2026-03-01T10:30:00+00:00");
    {
      // Synced rows go too.
      auto g = m_state->lock()->cache->lock();
      const std::vector<int64_t> ids = {1, 6, 7};
      ASSERT_TRUE(cache::mark_synced(*g, ids, at("2026-03-01T12:00:00Z")).ok());
    }

    const Result<int64_t> r = discard_idle_cache(*m_state, "s1", c.after_iso);
    ASSERT_TRUE(r.ok()) << r.error().detail;
    std::vector<std::string> want;
    for (int i : c.kept) want.push_back(rows[static_cast<std::size_t>(i)]);
    EXPECT_EQ(remaining("s1"), want);
    EXPECT_EQ(r.value(), static_cast<int64_t>(rows.size() - c.kept.size()));
    EXPECT_EQ(remaining("s2").size(), 1u);  // other sessions are never touched
  }
}

TEST_F(DiscardIdleCache, WithoutACacheNothingIsDeleted) {
  ManagedState state = state_with("", "");
  const Result<int64_t> r = discard_idle_cache(state, "s1", "1970-01-01T00:00:00.000Z");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), 0);
}

TEST_F(DiscardIdleCache, ReportsTheDatabaseErrorText) {
  {
    auto g = m_state->lock()->cache->lock();
    ASSERT_TRUE(g->execute("DROP TABLE activity_samples").ok());
  }
  const Result<int64_t> r = discard_idle_cache(*m_state, "s1", "2026-03-01T10:00:00.000Z");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().detail.find("no such table: activity_samples"), std::string::npos) << r.error().detail;
}

// --- with the real sync engine ---------------------------------------------------------------------

class WithSyncEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("APPDATA", m_dir.path().c_str(), 1);  // where the loop opens its own connection
  }
  void TearDown() override { ::unsetenv("APPDATA"); }

  // A state whose cache holds `n` unsynced samples of the last minute.
  std::unique_ptr<ManagedState> state_with_samples(const std::string& url, int n) {
    auto db = cache::open_cache_db();
    EXPECT_TRUE(db.ok());
    for (int i = 0; i < n; ++i) {
      cache::ActivitySample sample;
      sample.session_id = "s1";
      sample.recorded_at = rfc3339_utc(std::chrono::system_clock::now() - std::chrono::seconds(i));
      EXPECT_TRUE(cache::insert_sample(db.value(), sample).ok());
    }
    AppState s;
    s.supabase_url = url;
    s.supabase_anon_key = "anon";
    s.cache = cache::make_cache_handle(std::move(db).value());
    return std::make_unique<ManagedState>(std::move(s));
  }

  int64_t unsynced(ManagedState& state) {
    auto g = state.lock()->cache->lock();
    auto rows = cache::get_unsynced(*g);
    return rows.ok() ? static_cast<int64_t>(rows.value().size()) : -1;
  }

  velgrove::testing::TempDir m_dir{"velgrove-sync"};
};

TEST_F(WithSyncEngine, SyncNowDeliversWithTheStatesSettingsAndToken) {
  testing::LoopbackServer backend([](const testing::RecordedRequest&) {
    return testing::ScriptedReply{testing::http_reply(201, "")};
  });
  auto state = state_with_samples(backend.base_url(), 3);
  state->lock()->auth_token.set("tok");
  Lines lines;
  EXPECT_EQ(sync_now(*state), "Sync triggered");
  const auto reqs = backend.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].request_line, "POST /rest/v1/activity_samples HTTP/1.1");
  ASSERT_NE(reqs[0].header("Authorization"), nullptr);
  EXPECT_EQ(*reqs[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(unsynced(*state), 0);
}

TEST_F(WithSyncEngine, SyncNowTriggersWithoutCacheOrNetwork) {
  Lines lines;
  ManagedState no_cache = state_with("http://velgrove-backend.invalid", "k");
  EXPECT_EQ(sync_now(no_cache), "Sync triggered");
  auto offline = state_with_samples("http://velgrove-backend.invalid", 1);
  EXPECT_EQ(sync_now(*offline), "Sync triggered");
  EXPECT_EQ(unsynced(*offline), 1);
}

TEST_F(WithSyncEngine, SetAuthTokenFlushesTheCacheAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  int posts = 0;
  testing::LoopbackServer backend([&](const testing::RecordedRequest&) {
    {
      std::lock_guard lock(mu);
      ++posts;
    }
    cv.notify_all();
    return testing::ScriptedReply{testing::http_reply(201, "")};
  });
  auto state = state_with_samples("", 2);
  Lines lines;
  set_auth_token(*state, "tok", backend.base_url(), "anon");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return posts >= 1; }));
  }
  // The start-up sync marks the batch right after the answer.
  for (int i = 0; i < 100 && unsynced(*state) != 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(unsynced(*state), 0);
  EXPECT_EQ(lines.count(Stream::Out, kLoopLine), 1u);
  EXPECT_EQ(lines.count(Stream::Out, kStartupLine), 1u);
  EXPECT_EQ(lines.count(Stream::Out, "[cache] ✅ Synced 2 samples to Supabase"), 1u);
  // The loop thread lives on until its first wake-up; let it end there.
  state->lock()->sync_loop_running.set(false);
}

TEST(CacheTimeText, RewritesIsoTimesInTheCacheForm) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"2026-03-01T10:00:00.000Z", "2026-03-01T10:00:00+00:00"},
      {"2026-03-01T10:00:00.120Z", "2026-03-01T10:00:00.120+00:00"},
      {"2026-03-01T10:00:00.1234Z", "2026-03-01T10:00:00.123400+00:00"},
      {"2026-03-01T10:00:00Z", "2026-03-01T10:00:00+00:00"},
      {"2026-03-01T10:00:00+00:00", "2026-03-01T10:00:00+00:00"},
      {"2026-03-01T00:30:00.000+01:00", "2026-02-28T23:30:00+00:00"},
      {"2026-03-01T23:30:00-01:00", "2026-03-02T00:30:00+00:00"},
      {"2026-02-30T10:00:00Z", std::nullopt},
      {"2026-03-01T10:00:00", std::nullopt},
      {"2026-03-01 10:00:00Z", std::nullopt},
      {"2026-03-01T10:00:00.1234567890Z", std::nullopt},
      {"2026-03-01T10:00:00.Z", std::nullopt},
      {"2026-03-01T10:00:00Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(to_cache_time_text(in), want) << in;
}

}  // namespace
}  // namespace velgrove::lib
