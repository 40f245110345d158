#include "lib/app_state.h"

#include "common/console.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace velgrove::lib {
namespace {

namespace fs = std::filesystem;

// A fresh folder used as APPDATA, and the two backend variables cleared, for one test.
class AppStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("APPDATA", m_dir.path().c_str(), 1);
    ::unsetenv("VITE_SUPABASE_URL");
    ::unsetenv("VITE_SUPABASE_ANON_KEY");
  }
  void TearDown() override {
    ::unsetenv("APPDATA");
    ::unsetenv("VITE_SUPABASE_URL");
    ::unsetenv("VITE_SUPABASE_ANON_KEY");
  }

  // Runs AppState::create() and gives the state and the console lines it printed.
  std::pair<AppState, std::vector<std::pair<Stream, std::string>>> create_captured() {
    std::vector<std::pair<Stream, std::string>> lines;
    ConsoleCapture capture([&](Stream s, std::string_view l) { lines.emplace_back(s, std::string(l)); });
    AppState state = AppState::create();
    return {std::move(state), lines};
  }

  velgrove::testing::TempDir m_dir{"velgrove-state"};
};

TEST_F(AppStateTest, StartsWithTheInitialValuesAndAnOpenCache) {
  auto [state, lines] = create_captured();
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(state.supabase_url, "");
  EXPECT_EQ(state.supabase_anon_key, "");
  EXPECT_EQ(state.session_id, std::nullopt);
  EXPECT_EQ(state.user_id, std::nullopt);
  EXPECT_EQ(state.organization_id, std::nullopt);
  EXPECT_EQ(state.auth_token.get(), std::nullopt);
  EXPECT_FALSE(state.tracking_active.get());
  EXPECT_FALSE(state.sync_loop_running.get());
  EXPECT_FALSE(state.idle_monitoring.get());
  EXPECT_EQ(state.plan_type.get(), "Basic");
  EXPECT_EQ(state.activity_counters->mouse_clicks.load(), 0u);
  EXPECT_EQ(state.activity_counters->key_presses.load(), 0u);
  EXPECT_EQ(state.activity_counters->active_seconds.load(), 0u);
  ASSERT_TRUE(state.cache->has_connection());
  EXPECT_TRUE(fs::exists(m_dir.path() / "Velgrove" / "tracker_cache.sqlite"));
  // The connection works.
  auto guard = state.cache->lock();
  ASSERT_TRUE(guard);
  EXPECT_TRUE(guard->execute("SELECT count(*) FROM activity_samples").ok());
}

TEST_F(AppStateTest, CacheThatCannotBeOpenedLeavesNoConnection) {
  // The folder the cache would go in cannot be created: a file stands where its parent should be
  // (unwritable even for root).
  const fs::path blocker = m_dir.path() / "not-a-folder";
  std::ofstream(blocker) << "x";
  ::setenv("APPDATA", blocker.c_str(), 1);
  ::setenv("VITE_SUPABASE_URL", "http://backend.test", 1);

  auto [state, lines] = create_captured();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, Stream::Err);
  EXPECT_EQ(lines[0].second.rfind("[cache] DB init error: ", 0), 0u) << lines[0].second;
  EXPECT_GT(lines[0].second.size(), std::string("[cache] DB init error: ").size());
  EXPECT_FALSE(state.cache->has_connection());
  EXPECT_FALSE(state.cache->lock());
  // Start-up goes on: the environment is still read.
  EXPECT_EQ(state.supabase_url, "http://backend.test");
}

TEST_F(AppStateTest, BackendSettingsComeFromTheEnvironment) {
  struct Case {
    std::string name;
    std::optional<std::string> url, key;  // nullopt: unset
    std::string want_url, want_key;
  };
  const std::vector<Case> cases = {
      {"both unset", std::nullopt, std::nullopt, "", ""},
      {"both set", "https://x.supabase.co", "eyJ.anon", "https://x.supabase.co", "eyJ.anon"},
      {"set but empty", "", "", "", ""},
      {"taken as given, no validation", " not a url/ ", "k", " not a url/ ", "k"},
      {"url not valid utf-8", "https://\xff.co", "key", "", "key"},
      {"key not valid utf-8", "https://x.co", "k\xc3", "https://x.co", ""},
      {"valid non-ascii kept", "https://b\xc3\xbc.co", "k", "https://b\xc3\xbc.co", "k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.url ? ::setenv("VITE_SUPABASE_URL", c.url->c_str(), 1) : ::unsetenv("VITE_SUPABASE_URL");
    c.key ? ::setenv("VITE_SUPABASE_ANON_KEY", c.key->c_str(), 1) : ::unsetenv("VITE_SUPABASE_ANON_KEY");
    auto [state, lines] = create_captured();
    EXPECT_EQ(state.supabase_url, c.want_url);
    EXPECT_EQ(state.supabase_anon_key, c.want_key);
    EXPECT_EQ(state.supabase_config(), (net::SupabaseConfig{c.want_url, c.want_key}));
  }
}

TEST(AppStateSources, OpensTheCacheBeforeReadingTheEnvironment) {
  std::vector<std::string> order;
  AppState::Sources sources{
      [&]() -> Result<cache::CacheDb> {
        order.push_back("cache");
        return Error{Error::Code::Database, "unable to open database file"};
      },
      [&](const char* name) -> std::optional<std::string> {
        order.push_back(name);
        return std::string("v");
      },
  };
  std::vector<std::string> lines;
  ConsoleCapture capture([&](Stream, std::string_view l) { lines.emplace_back(l); });
  AppState state = AppState::create(sources);
  EXPECT_EQ(order, (std::vector<std::string>{"cache", "VITE_SUPABASE_URL", "VITE_SUPABASE_ANON_KEY"}));
  EXPECT_EQ(lines, std::vector<std::string>{"[cache] DB init error: unable to open database file"});
}

TEST(SharedCells, WorkersShareTheValueNotACopy) {
  AppState state;
  // What a worker is handed when it starts.
  TokenCell worker_token = state.auth_token;
  FlagCell worker_flag = state.sync_loop_running;
  cache::SharedCache worker_cache = state.cache;

  state.auth_token.set("t1");
  EXPECT_EQ(worker_token.get(), "t1");
  worker_flag.set(true);
  EXPECT_TRUE(state.sync_loop_running.get());
  EXPECT_TRUE(worker_token.same_cell(state.auth_token));
  EXPECT_EQ(worker_cache.get(), state.cache.get());

  // Moving the record (as start-up does when it hands it to the state mutex) keeps the cells.
  ManagedState managed(std::move(state));
  managed.lock()->auth_token.set("t2");
  EXPECT_EQ(worker_token.get(), "t2");
}

TEST(SharedCells, ExchangeLetsExactlyOneThreadWin) {
  FlagCell flag{false};
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, flag] {
      if (!flag.exchange(true)) ++winners;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
}

}  // namespace
}  // namespace velgrove::lib
