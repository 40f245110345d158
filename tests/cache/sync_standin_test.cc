// Delivery against the local stand-in backend: a day's backlog, a pass killed half-way, a
// replayed stop. Skipped when the stand-in cannot be started.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "cache/held_items.h"
#include "cache/owner.h"
#include "cache/sync_engine.h"
#include "cache_fixture.h"
#include "support/small_disk.h"
#include "support/standin.h"

namespace velgrove::cache {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::Lines;
using testing::make_sample;
using velgrove::testing::Standin;
using testing::TempDir;

constexpr const char* kMember = "basic.member@demo.velgrove.test";

class SyncStandin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* src = std::getenv("VELGROVE_SOURCE_DIR");
    s_data = new TempDir();
    auto started = Standin::start(src ? src : ".", s_data->path() / "backend");
    if (!started) {
      s_error = started.error();
      return;
    }
    s_standin = std::move(started).value().release();
  }
  static void TearDownTestSuite() {
    delete s_standin;
    s_standin = nullptr;
    delete s_data;
  }
  void SetUp() override {
    if (!s_standin) {
      // A tree without the backend, or a machine without node, cannot run these; a stand-in that
      // exists but does not start is a failure.
      if (s_error.code == Error::Code::Unavailable && s_error.detail.starts_with("no ")) {
        GTEST_SKIP() << "stand-in backend unavailable: " << s_error.detail;
      }
      FAIL() << s_error.detail;
    }
    standin().fault({{"mode", "none"}});
    standin().control("DELETE", "/__control/requests");
    token.set(standin().sign_in(kMember));
    config = {standin().url, standin().anon_key};
    auto db = open_cache_db(dir.cache_file(), std::chrono::system_clock::now());
    ASSERT_TRUE(db.ok());
    cache = make_cache_handle(std::move(db).value());
  }
  Standin& standin() { return *s_standin; }

  int64_t unsynced() {
    auto guard = cache->lock();
    return testing::query_int(*guard, "SELECT count(*) FROM activity_samples WHERE synced = 0");
  }
  // Rows the backend holds for the session, and how many distinct minutes they cover.
  std::pair<int64_t, int64_t> stored(const std::string& session) {
    const Json rows = standin().sql(
        "select count(*)::int as n, count(distinct recorded_at)::int as d from public.activity_samples"
        " where session_id = $1",
        Json::array({session}));
    return {rows.at(0).at("n"), rows.at(0).at("d")};
  }
  void fill(const std::string& session, int count, std::chrono::seconds spacing) {
    auto guard = cache->lock();
    ASSERT_TRUE(guard->execute("BEGIN").ok());
    const SystemTime last = std::chrono::system_clock::now() - 1min;
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(insert_sample(*guard, make_sample(session, last - (count - 1 - i) * spacing, i)).ok());
    }
    ASSERT_TRUE(guard->execute("COMMIT").ok());
  }

  static inline Standin* s_standin = nullptr;
  static inline TempDir* s_data = nullptr;
  static inline Error s_error;

  TempDir dir;
  SharedCache cache;
  net::SupabaseConfig config;
  TokenCell token;
};

TEST_F(SyncStandin, DayOfBacklogIsDeliveredExactlyOnceWhenTheBackendReturns) {
  const std::string session =
      standin().open_session(kMember, rfc3339_utc(std::chrono::system_clock::now() - 25h));
  fill(session, 1440, 57s);  // a day offline, all of it younger than the 24-hour prune

  standin().fault({{"mode", "refuse"}, {"durationMs", 600000}});
  {
    Lines lines;
    sync_offline_data(cache, config, token);
    ASSERT_EQ(lines.texts().size(), 1u);
    EXPECT_THAT(lines.texts()[0], HasSubstr("[cache] sync failed (will retry): Supabase transport error: "));
  }
  EXPECT_EQ(unsynced(), 1440);
  standin().resume();

  int passes = 0;
  while (unsynced() > 0 && passes < 40) {
    sync_offline_data(cache, config, token);
    ++passes;
  }
  // One pass: full batches of 50 go back to back.
  EXPECT_EQ(passes, 1);
  EXPECT_EQ(stored(session), std::make_pair(int64_t{1440}, int64_t{1440}));
  EXPECT_EQ(standin().requests_to("/rest/v1/activity_samples"), 29u);
  const Json flags = standin().sql(
      "select bool_and(is_offline) as all_offline from public.activity_samples"
      " where session_id = $1 and recorded_at < now() - interval '5 minutes'",
      Json::array({session}));
  EXPECT_EQ(flags.at(0).at("all_offline"), true);
}

TEST_F(SyncStandin, ReplayedStopClosesTheSessionAtTheStoredTime) {
  const auto now = std::chrono::system_clock::now();
  const std::string session = standin().open_session(kMember, rfc3339_utc(now - 1h));
  const std::string ended_at =
      rfc3339_utc(std::chrono::floor<std::chrono::milliseconds>(now - 20min) + 123ms);
  {
    auto guard = cache->lock();
    ASSERT_TRUE(insert_pending_stop(*guard, session, ended_at).ok());
  }
  Lines lines;
  sync_offline_data(cache, config, token);
  EXPECT_EQ(lines.texts(),
            std::vector<std::string>{"[cache] ✅ Synced offline session stop for session " + session});
  const Json rows =
      standin().sql("select (ended_at = $2::timestamptz) as same from public.sessions where id = $1",
                    Json::array({session, ended_at}));
  EXPECT_EQ(rows.at(0).at("same"), true);
  auto guard = cache->lock();
  EXPECT_EQ(testing::query_int(*guard, "SELECT count(*) FROM pending_session_stops"), 0);
}

// Rows the backend will never store: a window title holding a NUL (Postgres text cannot hold one)
// and rows of another member written by an older program (no owner recorded), with that member's
// stored stop.
TEST_F(SyncStandin, RowsRefusedForGoodAreGivenUpAndEveryOtherRowDeliveredOnce) {
  const auto now = std::chrono::system_clock::now();
  const std::string ours = standin().open_session(kMember, rfc3339_utc(now - 2h));
  const std::string theirs = standin().open_session("trial.member@demo.velgrove.test", rfc3339_utc(now - 2h));
  int64_t nul_row = 0;
  {
    auto guard = cache->lock();
    for (int i = 0; i < 90; ++i) {
      const bool their_row = i % 6 == 1;
      ASSERT_TRUE(insert_sample(*guard, make_sample(their_row ? theirs : ours, now - 100min + i * 1min, i)).ok());
      if (i == 8) nul_row = sqlite3_last_insert_rowid(guard->raw());
    }
    // Written straight into the file, as a title read before titles were cleaned would be.
    ASSERT_TRUE(guard->execute("UPDATE activity_samples SET window_title = 'report' || char(0) || '.txt' WHERE id = ?1",
                               {nul_row}).ok());
    ASSERT_TRUE(insert_pending_stop(*guard, theirs, rfc3339_utc(now - 30min)).ok());
    // Our stop comes after our last sample (the backend refuses samples recorded after a stop).
    ASSERT_TRUE(insert_pending_stop(*guard, ours, rfc3339_utc(now - 10min)).ok());
  }
  Lines lines;
  int passes = 0;
  while (unsynced() > 0 && passes < 10) {
    sync_offline_data(cache, config, token);
    ++passes;
  }
  EXPECT_EQ(passes, 1);
  EXPECT_EQ(unsynced(), 0);
  // 75 of our rows, one of them refused: 74 stored once each; none of the other member's.
  EXPECT_EQ(stored(ours), std::make_pair(int64_t{74}, int64_t{74}));
  EXPECT_EQ(stored(theirs).first, 0);
  const auto texts = lines.texts();
  EXPECT_THAT(texts, ::testing::Contains(::testing::StartsWith("[cache] ⚠️ The backend refuses sample " +
                                                               std::to_string(nul_row) + " of session " + ours +
                                                               " for good (22P05: ")));
  EXPECT_THAT(texts, ::testing::Contains(::testing::AllOf(::testing::StartsWith("[cache] ⚠️ The backend refuses "),
                                                           HasSubstr(" samples of session " + theirs + " for good (42501: "))));
  EXPECT_THAT(texts, ::testing::Contains("[cache] ⚠️ Dropping the stop of session " + theirs +
                                         ": the backend refuses it for good (PT404)."));
  // Our stop went through; theirs was dropped, and their session is left as it was.
  const Json sessions = standin().sql("select id, ended_at is not null as closed from public.sessions where id in ($1, $2)",
                                      Json::array({ours, theirs}));
  for (const auto& row : sessions) EXPECT_EQ(row.at("closed"), row.at("id") == ours) << row.dump();
  auto guard = cache->lock();
  EXPECT_EQ(testing::query_int(*guard, "SELECT count(*) FROM pending_session_stops"), 0);
}

// A stop stored by a program whose clock was an hour behind the backend's ends before its session
// began: the backend refuses it for its time. It is not dropped (the session would stay open for
// good): the session is closed at its start.
TEST_F(SyncStandin, AStoredStopRefusedForItsTimeClosesTheSessionAtItsStart) {
  const auto now = std::chrono::system_clock::now();
  const std::string session = standin().open_session(kMember, rfc3339_utc(now - 10min));
  {
    auto guard = cache->lock();
    ASSERT_TRUE(insert_pending_stop(*guard, session, rfc3339_utc(now - 70min)).ok());
  }
  Lines lines;
  sync_offline_data(cache, config, token);
  EXPECT_THAT(lines.texts(), ::testing::Contains("[cache] ✅ Closed session " + session +
                                                 " at its start: its stored end was taken on a clock off from the "
                                                 "backend's"));
  const Json row = standin().sql("select ended_at = started_at as at_start from public.sessions where id = $1",
                                 Json::array({session}));
  EXPECT_EQ(row.at(0).at("at_start"), true) << row.dump();
  auto guard = cache->lock();
  EXPECT_EQ(testing::query_int(*guard, "SELECT count(*) FROM pending_session_stops"), 0);
}

// Member A tracked while uploads failed and left samples and a stop; member B signs in on the same
// computer. A's rows go out only under A's sign-in: B's passes neither send them nor give them up.
TEST_F(SyncStandin, AnotherMembersRowsAndStopWaitForThatMembersSignIn) {
  const auto now = std::chrono::system_clock::now();
  const std::string other = "trial.member@demo.velgrove.test";
  const std::string token_a = standin().sign_in(kMember);
  const std::string token_b = standin().sign_in(other);
  const auto owner_a = token_member(std::string_view(token_a));
  const auto owner_b = token_member(std::string_view(token_b));
  ASSERT_TRUE(owner_a && owner_b && *owner_a != *owner_b);
  const std::string session_a = standin().open_session(kMember, rfc3339_utc(now - 2h));
  const std::string session_b = standin().open_session(other, rfc3339_utc(now - 30min));
  const std::string ended_a = rfc3339_utc(std::chrono::floor<std::chrono::seconds>(now - 20min));
  {
    auto guard = cache->lock();
    for (int i = 0; i < 60; ++i)
      ASSERT_TRUE(insert_sample(*guard, make_sample(session_a, now - 90min + i * 1min, i), owner_a).ok());
    for (int i = 0; i < 10; ++i)
      ASSERT_TRUE(insert_sample(*guard, make_sample(session_b, now - 15min + i * 1min, i), owner_b).ok());
    ASSERT_TRUE(insert_pending_stop(*guard, session_a, ended_a, owner_a).ok());
  }
  const auto pending = [&] {
    auto guard = cache->lock();
    return testing::query_int(*guard, "SELECT count(*) FROM pending_session_stops");
  };

  token.set(token_b);
  for (int pass = 0; pass < 3; ++pass) sync_offline_data(cache, config, token);
  EXPECT_EQ(stored(session_b).first, 10);
  EXPECT_EQ(stored(session_a).first, 0);
  EXPECT_EQ(unsynced(), 60);
  EXPECT_EQ(pending(), 1);
  EXPECT_EQ(standin().requests_to("/rest/v1/rpc/rpc_stop_session_v2"), 0u);

  token.set(token_a);
  sync_offline_data(cache, config, token);
  EXPECT_EQ(stored(session_a), std::make_pair(int64_t{60}, int64_t{60}));
  EXPECT_EQ(unsynced(), 0);
  EXPECT_EQ(pending(), 0);
  const Json rows = standin().sql("select (ended_at = $2::timestamptz) as same from public.sessions where id = $1",
                                  Json::array({session_a, ended_a}));
  EXPECT_EQ(rows.at(0).at("same"), true);
}

// The disk fills up under the cache: what the sampler could not store is held in memory; a pass
// sends it directly while the backend is up, keeps it while it is down, and stores it in the cache
// once there is room again.
TEST_F(SyncStandin, SamplesTheCacheRefusesAreSentDirectlyOrHeldUntilDelivered) {
  velgrove::testing::SmallDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a small disk";
  auto db = open_cache_db(disk.path() / "Velgrove" / "tracker_cache.sqlite", std::chrono::system_clock::now());
  ASSERT_TRUE(db.ok()) << db.error().detail;
  cache = make_cache_handle(std::move(db).value());
  const auto now = std::chrono::system_clock::now();
  const std::string session = standin().open_session(kMember, rfc3339_utc(now - 1h));
  const auto owner = token_member(token.get());
  disk.fill();
  // What the sampler does with each new sample.
  const auto sample = [&](int minute) {
    const ActivitySample s = make_sample(session, now - 30min + minute * 1min, minute);
    auto guard = cache->lock();
    auto stored_now = insert_sample(*guard, s, owner);
    ASSERT_FALSE(stored_now.ok());
    EXPECT_EQ(stored_now.error().detail, "database or disk is full");
    held_items().hold(HeldSample{s, owner});
  };

  sample(0);
  {
    Lines lines;
    sync_offline_data(cache, config, token);
    EXPECT_EQ(lines.texts(), std::vector<std::string>{"[cache] ✅ Synced 1 held samples to Supabase"});
  }
  EXPECT_EQ(stored(session).first, 1);

  standin().fault({{"mode", "refuse"}, {"durationMs", 600000}});
  sample(1);
  {
    Lines lines;
    sync_offline_data(cache, config, token);
    ASSERT_EQ(lines.texts().size(), 1u);
    EXPECT_THAT(lines.texts()[0], ::testing::StartsWith("[cache] sync of 1 held samples failed (kept in memory): "
                                                        "Supabase transport error: "));
  }
  EXPECT_FALSE(held_items().empty());

  standin().resume();
  disk.free_up();
  {
    Lines lines;
    sync_offline_data(cache, config, token);
    EXPECT_EQ(lines.texts(), (std::vector<std::string>{"[cache] ✅ Stored 1 held item(s) in the cache",
                                                       "[cache] ✅ Synced 1 samples to Supabase"}));
  }
  EXPECT_TRUE(held_items().empty());
  EXPECT_EQ(stored(session), std::make_pair(int64_t{2}, int64_t{2}));
  EXPECT_EQ(unsynced(), 0);
}

// The cache file deleted while the program runs: its connection could only fail every write
// ("attempt to write a readonly database"); it is opened afresh and takes samples again.
TEST_F(SyncStandin, CacheFileDeletedWhileOpenIsStartedAfresh) {
  const auto now = std::chrono::system_clock::now();
  const std::string session = standin().open_session(kMember, rfc3339_utc(now - 1h));
  fill(session, 3, 60s);
  std::filesystem::remove(dir.cache_file());
  Lines lines;
  {
    auto guard = cache->lock();
    ASSERT_TRUE(insert_sample(*guard, make_sample(session, now - 10s, 7)).ok());
  }
  EXPECT_TRUE(std::filesystem::exists(dir.cache_file()));
  sync_offline_data(cache, config, token);
  EXPECT_EQ(lines.texts(), (std::vector<std::string>{
                               "[cache] ⚠️ The cache file " + std::filesystem::canonical(dir.cache_file()).string() +
                                   " was deleted or moved while open; a fresh cache was started.",
                               "[cache] ✅ Synced 1 samples to Supabase"}));
  EXPECT_EQ(stored(session).first, 1);
}

// The child half of the kill test: passes back to back on the given cache until killed.
TEST(SyncStandinChild, RunPassesUntilKilled) {
  const char* file = std::getenv("VELGROVE_SYNC_CHILD_CACHE");
  if (!file) GTEST_SKIP() << "runs only as the child of SyncStandin.KilledMidPass...";
  auto db = open_cache_db(file, std::chrono::system_clock::now());
  ASSERT_TRUE(db.ok());
  TokenCell token(std::optional<std::string>(std::getenv("VELGROVE_SYNC_CHILD_TOKEN")));
  const net::SupabaseConfig config{std::getenv("VELGROVE_SYNC_CHILD_URL"),
                                   std::getenv("VELGROVE_SYNC_CHILD_KEY")};
  for (;;) {
    sync_offline_data_with(db.value(), config, token);
    std::this_thread::sleep_for(10ms);
  }
}

pid_t spawn_child(const std::filesystem::path& cache_file, const net::SupabaseConfig& config,
                  const std::string& token) {
  std::vector<std::string> env_s{"VELGROVE_SYNC_CHILD_CACHE=" + cache_file.string(),
                                 "VELGROVE_SYNC_CHILD_URL=" + config.base_url,
                                 "VELGROVE_SYNC_CHILD_KEY=" + config.anon_key,
                                 "VELGROVE_SYNC_CHILD_TOKEN=" + token, "ASAN_OPTIONS=detect_leaks=0"};
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=SyncStandinChild.RunPassesUntilKilled";
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

TEST_F(SyncStandin, KilledMidPassThenRestartedStoresEverySampleOnce) {
  const std::string session =
      standin().open_session(kMember, rfc3339_utc(std::chrono::system_clock::now() - 3h));
  fill(session, 300, 20s);
  // Each upload waits 1.5 s at the backend before it is stored, so a kill lands inside one.
  standin().fault({{"mode", "slow"}, {"delayMs", 1500}, {"paths", "/rest/v1/activity_samples"}});

  pid_t child = spawn_child(dir.cache_file(), config, *token.get());
  for (int i = 0; i < 300 && standin().requests_to("/rest/v1/activity_samples") < 3; ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(standin().requests_to("/rest/v1/activity_samples"), 3u);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::this_thread::sleep_for(2s);  // the backend finishes storing the batch the child never heard back about

  // Two batches settled, the third stored but still unsynced here.
  EXPECT_EQ(unsynced(), 200);
  EXPECT_EQ(stored(session).first, 150);

  standin().fault({{"mode", "none"}});
  child = spawn_child(dir.cache_file(), config, *token.get());
  for (int i = 0; i < 500 && unsynced() > 0; ++i) std::this_thread::sleep_for(20ms);
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  EXPECT_EQ(unsynced(), 0);
  EXPECT_EQ(stored(session), std::make_pair(int64_t{300}, int64_t{300}));
}

}  // namespace
}  // namespace velgrove::cache
