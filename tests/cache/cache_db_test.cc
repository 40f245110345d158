#include "cache/cache_db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "cache/cache_handle.h"
#include "cache_fixture.h"

namespace velgrove::cache {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::StartsWith;
using ::testing::HasSubstr;
using testing::insert_minutes;
using testing::Lines;
using testing::make_sample;
using testing::query_int;
using testing::TempDir;
namespace fs = std::filesystem;

// A fixed "now" with no fraction, and helpers for times around it.
const SystemTime kNow = std::chrono::sys_days{std::chrono::December / 17 / 2026} + 12h;

// Runs SQL on a plain connection, outside the cache code (for fixtures of older files).
void raw_sql(const fs::path& file, const std::string& sql) {
  fs::create_directories(file.parent_path());
  fs::permissions(file.parent_path(), fs::perms::owner_all);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

std::vector<std::string> columns(CacheDb& db, const std::string& table) {
  std::vector<std::string> out;
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db.raw(), ("PRAGMA table_info(" + table + ")").c_str(), -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW)
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
  sqlite3_finalize(stmt);
  return out;
}

std::string schema_text(CacheDb& db) {
  std::string out;
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db.raw(), "SELECT name || ':' || ifnull(sql, '') FROM sqlite_master ORDER BY name", -1,
                     &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW)
    out += std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))) + "\n";
  sqlite3_finalize(stmt);
  return out;
}

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

CacheDb open_ok(const fs::path& file, SystemTime now = kNow) {
  auto db = open_cache_db(file, now);
  EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().detail);
  return std::move(db).value();
}

// --- Location and opening ------------------------------------------------------------------------

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (m_old)
      ::setenv(m_name, m_old->c_str(), 1);
    else
      ::unsetenv(m_name);
  }

 private:
  const char* m_name;
  std::optional<std::string> m_old;
};

TEST(CachePath, FolderFollowsAppdataThenXdgThenHomeThenTemp) {
  struct Case {
    std::optional<std::string> appdata, xdg, home;
    std::string expected;
  } cases[] = {
      {"/data/app", "/xdg", "/home/u", "/data/app/Velgrove"},
      {"relative/app", "/xdg", "/home/u", "/xdg/Velgrove"},    // not an absolute folder
      {"/data/\xff\xfe", "/xdg", "/home/u", "/xdg/Velgrove"},  // not valid UTF-8
      {"", "/xdg", "/home/u", "/xdg/Velgrove"},
      {std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share/Velgrove"},
      {std::nullopt, "rel", "/home/u", "/home/u/.local/share/Velgrove"},
      {std::nullopt, std::nullopt, std::nullopt, (fs::temp_directory_path() / "Velgrove").string()},
  };
  for (const auto& c : cases) {
    ScopedEnv a("APPDATA", c.appdata), x("XDG_DATA_HOME", c.xdg), h("HOME", c.home);
    EXPECT_EQ(cache_dir().string(), c.expected) << c.appdata.value_or("(unset)");
    EXPECT_EQ(cache_file_path(), fs::path(c.expected) / "tracker_cache.sqlite");
  }
}

TEST(CacheOpen, FirstOpenMakesPrivateFolderAndFullSchemaSilently) {
  TempDir dir;
  ScopedEnv a("APPDATA", (dir.path() / "deep" / "er").string());
  Lines lines;
  auto db = open_cache_db();
  ASSERT_TRUE(db.ok()) << db.error().detail;
  EXPECT_TRUE(fs::exists(dir.path() / "deep" / "er" / "Velgrove" / "tracker_cache.sqlite"));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "deep" / "er" / "Velgrove").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_THAT(columns(db.value(), "activity_samples"),
              ElementsAre("id", "session_id", "recorded_at", "mouse_clicks", "key_presses", "app_name",
                          "window_title", "domain", "idle", "activity_percent", "is_offline", "synced", "owner_id"));
  EXPECT_THAT(columns(db.value(), "screenshot_log"), ElementsAre("id", "captured_at"));
  EXPECT_THAT(columns(db.value(), "pending_session_stops"), ElementsAre("id", "session_id", "ended_at", "owner_id"));
  EXPECT_THAT(columns(db.value(), "open_sessions"),
              ElementsAre("session_id", "started_at", "last_sample_at", "pid", "run_id", "owner_id"));
  EXPECT_EQ(query_int(db.value(),
                      "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN "
                      "('idx_synced', 'idx_screenshot_time')"),
            2);
  EXPECT_EQ(query_int(db.value(), "PRAGMA busy_timeout"), 5000);
  EXPECT_TRUE(lines.all().empty());

  // Defaults of the columns the sampler may leave out.
  ASSERT_TRUE(
      db.value().execute("INSERT INTO activity_samples (session_id, recorded_at) VALUES ('s', 't')").ok());
  EXPECT_EQ(query_int(db.value(),
                      "SELECT mouse_clicks + key_presses + idle + activity_percent + is_offline + synced "
                      "+ length(app_name || window_title || domain) FROM activity_samples"),
            0);
}

// Mended: a folder of ours that others could write used to disable the cache for the whole run.
TEST(CacheOpen, ClosesOurOwnOpenFolderButRefusesALinkOrAnotherUsersFolder) {
  for (mode_t mode : {0777, 0770, 0755}) {
    TempDir dir;
    const fs::path folder = dir.path() / "Velgrove";
    fs::create_directory(folder);
    ::chmod(folder.c_str(), mode);
    Lines lines;
    auto open = open_cache_db(dir.cache_file(), kNow);
    ASSERT_TRUE(open.ok()) << std::oct << mode << ": " << open.error().detail;
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << std::oct << mode;
    EXPECT_TRUE(fs::exists(dir.cache_file()));
    EXPECT_TRUE(lines.all().empty());
  }
  {
    // A link in the folder's place, even to a private folder of ours, is not followed.
    TempDir dir;
    fs::create_directory(dir.path() / "elsewhere");
    ::chmod((dir.path() / "elsewhere").c_str(), 0777);
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "Velgrove");
    auto open = open_cache_db(dir.cache_file(), kNow);
    ASSERT_FALSE(open.ok());
    EXPECT_THAT(open.error().detail, HasSubstr("is a symbolic link"));
    EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "elsewhere").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u) << "the link's target is left as it was";
  }
  if (::geteuid() == 0) {  // only root can give a folder away
    TempDir dir;
    const fs::path folder = dir.path() / "Velgrove";
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0777);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    auto open = open_cache_db(dir.cache_file(), kNow);
    ASSERT_FALSE(open.ok());
    EXPECT_THAT(open.error().detail, HasSubstr("belongs to another user"));
    EXPECT_TRUE(fs::is_empty(folder));
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u) << "another user's folder is not touched";
  }
}

// A damaged file would otherwise fail every open of every run from then on.
TEST(CacheOpen, DamagedFileIsKeptAsideWithTheTimeAndAFreshCacheStarted) {
  // A cache of a few hundred rows, so that it spans many pages.
  TempDir full;
  {
    CacheDb db = open_ok(full.cache_file());
    insert_minutes(db, "s1", kNow - std::chrono::minutes(1), 400);
  }
  const std::string whole = file_bytes(full.cache_file());
  ASSERT_GT(whole.size(), 16'384u);
  const struct {
    const char* name;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"garbage", std::string(4096, 'x'), "(file is not a database)"},
      {"cut short", whole.substr(0, whole.size() / 2), "(database disk image is malformed"},
      {"header only", whole.substr(0, 100), "("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir.cache_file().parent_path());
    std::ofstream(dir.cache_file(), std::ios::binary) << c.bytes;
    Lines lines;
    auto open = open_cache_db(dir.cache_file(), kNow);
    ASSERT_TRUE(open.ok()) << open.error().detail;
    // A working, empty cache in its place.
    ASSERT_TRUE(insert_sample(open.value(), make_sample("s2", kNow)).ok());
    EXPECT_EQ(query_int(open.value(), "SELECT count(*) FROM activity_samples"), 1);
    // The damaged file is kept, unchanged, under a name with the time.
    const fs::path aside = dir.cache_file().string() + ".damaged-20261217T120000Z";
    EXPECT_EQ(file_bytes(aside), c.bytes);
    ASSERT_EQ(lines.texts().size(), 1u);
    EXPECT_THAT(lines.texts()[0], StartsWith("[cache] ⚠️ The cache file " + dir.cache_file().string() +
                                             " is damaged " + c.reason));
    EXPECT_THAT(lines.texts()[0],
                EndsWith("; it was kept as tracker_cache.sqlite.damaged-20261217T120000Z and a fresh cache was started."));
  }
}

TEST(CacheOpen, UnusablePlaceFailsWithSqliteTextAndIsLeftAlone) {
  // A folder where the file should be.
  TempDir dir2;
  fs::create_directories(dir2.cache_file());
  auto open = open_cache_db(dir2.cache_file(), kNow);
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error().detail, "unable to open database file");
  EXPECT_TRUE(fs::is_empty(dir2.cache_file()));

  // A plain file where the folder should be.
  TempDir dir3;
  std::ofstream(dir3.path() / "Velgrove") << "not a folder";
  open = open_cache_db(dir3.cache_file(), kNow);
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error().detail, "unable to open database file");
  EXPECT_EQ(file_bytes(dir3.path() / "Velgrove"), "not a folder");
}

TEST(CacheOpen, FileThatCannotBeWrittenIsAFailedOpen) {
  TempDir dir;
  { CacheDb db = open_ok(dir.cache_file()); }
  const std::string before = file_bytes(dir.cache_file());
  // Root writes through file modes, so make the file immutable for root and read-only for others.
  ::chmod(dir.cache_file().c_str(), 0444);
  const bool immutable =
      ::geteuid() == 0 &&
      std::system(("chattr +i " + dir.cache_file().string() + " 2>/dev/null").c_str()) == 0;
  if (::geteuid() == 0 && !immutable) GTEST_SKIP() << "cannot make a file unwritable for root here";
  auto open = open_cache_db(dir.cache_file(), kNow);
  if (immutable) std::system(("chattr -i " + dir.cache_file().string()).c_str());
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error().detail, "attempt to write a readonly database");
  EXPECT_EQ(file_bytes(dir.cache_file()), before);
}

// --- Migrations ----------------------------------------------------------------------------------

TEST(CacheMigration, OlderLayoutsAreRenamedAndCompletedKeepingRows) {
  const std::string recent = rfc3339_utc(kNow - 1h);
  struct Case {
    const char* name;
    std::string create;  // the older table and one row
    std::vector<std::string> expected_columns;
  } cases[] = {
      {"first layout",
       "CREATE TABLE activity_samples (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT NULL,"
       " timestamp TEXT NOT NULL, mouse_count INTEGER NOT NULL DEFAULT 0, keyboard_count INTEGER NOT NULL "
       "DEFAULT 0,"
       " app_name TEXT NOT NULL DEFAULT '', window_title TEXT NOT NULL DEFAULT '', domain TEXT NOT NULL "
       "DEFAULT '',"
       " idle_flag INTEGER NOT NULL DEFAULT 0, synced INTEGER NOT NULL DEFAULT 0);"
       "INSERT INTO activity_samples (session_id, timestamp, mouse_count, keyboard_count, app_name, "
       "window_title,"
       " domain, idle_flag) VALUES ('s1', '" +
           recent + "', 7, 9, 'App', 'Title', 'example.com', 1);",
       {"id", "session_id", "recorded_at", "mouse_clicks", "key_presses", "app_name", "window_title",
        "domain", "idle", "synced", "activity_percent", "is_offline", "owner_id"}},
      {"renamed, before activity_percent and is_offline",
       "CREATE TABLE activity_samples (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT NULL,"
       " recorded_at TEXT NOT NULL, mouse_clicks INTEGER NOT NULL DEFAULT 0, key_presses INTEGER NOT NULL "
       "DEFAULT 0,"
       " app_name TEXT NOT NULL DEFAULT '', window_title TEXT NOT NULL DEFAULT '', domain TEXT NOT NULL "
       "DEFAULT '',"
       " idle INTEGER NOT NULL DEFAULT 0, synced INTEGER NOT NULL DEFAULT 0);"
       "INSERT INTO activity_samples (session_id, recorded_at, mouse_clicks, key_presses, app_name, "
       "window_title,"
       " domain, idle) VALUES ('s1', '" +
           recent + "', 7, 9, 'App', 'Title', 'example.com', 1);",
       {"id", "session_id", "recorded_at", "mouse_clicks", "key_presses", "app_name", "window_title",
        "domain", "idle", "synced", "activity_percent", "is_offline", "owner_id"}},
      {"old and new names side by side stay unrenamed",
       "CREATE TABLE activity_samples (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT NULL,"
       " timestamp TEXT, recorded_at TEXT NOT NULL, mouse_count INTEGER, mouse_clicks INTEGER NOT NULL "
       "DEFAULT 0,"
       " key_presses INTEGER NOT NULL DEFAULT 0, app_name TEXT NOT NULL DEFAULT '',"
       " window_title TEXT NOT NULL DEFAULT '', domain TEXT NOT NULL DEFAULT '', idle INTEGER NOT NULL "
       "DEFAULT 0,"
       " activity_percent INTEGER NOT NULL DEFAULT 0, synced INTEGER NOT NULL DEFAULT 0);"
       "INSERT INTO activity_samples (session_id, timestamp, recorded_at, mouse_count, mouse_clicks, "
       "key_presses,"
       " app_name, window_title, domain, idle) VALUES ('s1', 'old', '" +
           recent +
           "', 1, 7, 9, 'App', 'Title',"
           " 'example.com', 1);",
       {"id", "session_id", "timestamp", "recorded_at", "mouse_count", "mouse_clicks", "key_presses",
        "app_name", "window_title", "domain", "idle", "activity_percent", "synced", "is_offline", "owner_id"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    raw_sql(dir.cache_file(), c.create);
    Lines lines;
    CacheDb db = open_ok(dir.cache_file());
    EXPECT_EQ(columns(db, "activity_samples"), c.expected_columns);
    auto rows = get_unsynced(db);
    ASSERT_TRUE(rows.ok()) << rows.error().detail;
    ASSERT_EQ(rows.value().size(), 1u);
    const ActivitySample& s = rows.value()[0].sample;
    EXPECT_EQ(s.session_id, "s1");
    EXPECT_EQ(s.recorded_at, recent);
    EXPECT_EQ(s.mouse_clicks, 7u);
    EXPECT_EQ(s.key_presses, 9u);
    EXPECT_EQ(s.domain, "example.com");
    EXPECT_TRUE(s.idle);
    EXPECT_EQ(s.activity_percent, 0);
    EXPECT_FALSE(s.is_offline);
    EXPECT_EQ(query_int(db,
                        "SELECT count(*) FROM sqlite_master WHERE name IN ('screenshot_log', "
                        "'pending_session_stops', 'idx_synced', 'idx_screenshot_time', 'open_sessions')"),
              5);
    EXPECT_TRUE(lines.all().empty());

    // The layout is now current: a second open changes nothing.
    const std::string before = schema_text(db);
    CacheDb again = open_ok(dir.cache_file());
    EXPECT_EQ(schema_text(again), before);
  }
}

// --- Pruning -------------------------------------------------------------------------------------

TEST(CachePrune, OpenDropsUnsyncedRowsOlderThanADayOnly) {
  TempDir dir;
  {
    CacheDb db = open_ok(dir.cache_file());
    struct Row {
      SystemTime at;
      int synced;
    } rows[] = {
        {kNow - 25h, 0},          // deleted
        {kNow - 24h - 1ms, 0},    // deleted: one millisecond past the bound
        {kNow - 24h, 0},          // stays: exactly at the bound
        {kNow - 24h + 500ms, 0},  // stays
        {kNow - 23h, 0},          // stays
        {kNow - 25h, 1},          // stays: synced rows are not pruned on open
    };
    for (const auto& r : rows) {
      ASSERT_TRUE(insert_sample(db, make_sample("s", r.at)).ok());
      ASSERT_TRUE(db.execute("UPDATE activity_samples SET synced = ?1 WHERE id = last_insert_rowid()",
                             {int64_t{r.synced}})
                      .ok());
    }
  }
  Lines lines;
  CacheDb db = open_ok(dir.cache_file());
  std::vector<int64_t> ids;
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db.raw(), "SELECT id FROM activity_samples ORDER BY id", -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(stmt, 0));
  sqlite3_finalize(stmt);
  EXPECT_THAT(ids, ElementsAre(3, 4, 5, 6));
  EXPECT_THAT(lines.all(),
              ElementsAre(std::make_pair(Stream::Err, std::string("[cache] 🧹 Pruned 2 stale unsynced "
                                                                  "samples (>24h old) on startup"))));
  // Nothing left to prune: nothing printed.
  Lines quiet;
  CacheDb again = open_ok(dir.cache_file());
  EXPECT_TRUE(quiet.all().empty());
}

TEST(CachePrune, MarkSyncedDropsSyncedRowsOlderThanAWeek) {
  TempDir dir;
  CacheDb db = open_ok(dir.cache_file(), kNow - 8 * 24h);  // open long ago so nothing is pruned yet
  const SystemTime week = kNow - 7 * 24h;
  struct Row {
    SystemTime at;
    int synced;
  } rows[] = {
      {week - 1ms, 1},  // 1: deleted by a non-empty mark_synced
      {week, 1},        // 2: stays, exactly at the bound
      {week - 1h, 0},   // 3: unsynced rows are never pruned here
      {kNow - 1h, 0},   // 4: the row to mark
      {week - 2h, 0},   // 5: marked now, and old enough to go at once
  };
  for (const auto& r : rows) {
    ASSERT_TRUE(insert_sample(db, make_sample("s", r.at)).ok());
    ASSERT_TRUE(db.execute("UPDATE activity_samples SET synced = ?1 WHERE id = last_insert_rowid()",
                           {int64_t{r.synced}})
                    .ok());
  }
  ASSERT_TRUE(mark_synced(db, std::vector<int64_t>{}, kNow).ok());
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM activity_samples"), 5);

  const std::vector<int64_t> ids{4, 5, 999};  // an unknown id is no error
  ASSERT_TRUE(mark_synced(db, ids, kNow).ok());
  std::vector<std::string> state;
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db.raw(), "SELECT id || '=' || synced FROM activity_samples ORDER BY id", -1, &stmt,
                     nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW)
    state.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  sqlite3_finalize(stmt);
  EXPECT_THAT(state, ElementsAre("2=1", "3=0", "4=1"));
}

// --- mark_synced as one transaction ---------------------------------------------------------------

TEST(CacheMarkSynced, AFailureAnywhereLeavesTheFileAsItWas) {
  struct Case {
    const char* name;
    const char* trigger;  // makes one step of the call fail
    const char* error;
  } cases[] = {
      {"third update fails",
       "CREATE TRIGGER t BEFORE UPDATE ON activity_samples WHEN NEW.id = 3 BEGIN SELECT RAISE(ABORT, 'no "
       "update 3'); END",
       "no update 3"},
      {"prune fails",
       "CREATE TRIGGER t BEFORE DELETE ON activity_samples BEGIN SELECT RAISE(ABORT, 'no delete'); END",
       "no delete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    CacheDb db = open_ok(dir.cache_file(), kNow - 10 * 24h);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(insert_sample(db, make_sample("s", kNow - 1h)).ok());
    ASSERT_TRUE(insert_sample(db, make_sample("s", kNow - 9 * 24h)).ok());  // old synced row, id 5
    ASSERT_TRUE(db.execute("UPDATE activity_samples SET synced = 1 WHERE id = 5").ok());
    ASSERT_TRUE(db.execute(c.trigger).ok());

    auto r = mark_synced(db, std::vector<int64_t>{1, 2, 3, 4}, kNow);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().detail, c.error);
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM activity_samples WHERE synced = 1"), 1);
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM activity_samples"), 5);
    EXPECT_NE(sqlite3_get_autocommit(db.raw()), 0) << "transaction left open";
  }
}

TEST(CacheMarkSynced, CommitBlockedByAReaderRollsBack) {
  TempDir dir;
  CacheDb db = open_ok(dir.cache_file());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(insert_sample(db, make_sample("s", kNow - 1h)).ok());
  sqlite3_busy_timeout(db.raw(), 50);  // fail fast instead of the 5 s wait

  CacheDb reader = open_ok(dir.cache_file());
  ASSERT_TRUE(reader.execute("BEGIN").ok());
  EXPECT_EQ(query_int(reader, "SELECT count(*) FROM activity_samples"), 3);  // holds a shared lock

  auto r = mark_synced(db, std::vector<int64_t>{1, 2, 3}, kNow);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().detail, "database is locked");
  EXPECT_NE(sqlite3_get_autocommit(db.raw()), 0);
  ASSERT_TRUE(reader.execute("COMMIT").ok());
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM activity_samples WHERE synced = 1"), 0);

  ASSERT_TRUE(mark_synced(db, std::vector<int64_t>{1, 2, 3}, kNow).ok());
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM activity_samples WHERE synced = 1"), 3);
}

// --- Queries and reads ---------------------------------------------------------------------------

TEST(CacheQueries, QueuesComeOldestFirstWithinTheirLimits) {
  TempDir dir;
  CacheDb db = open_ok(dir.cache_file());
  insert_minutes(db, "s", kNow - 1h, 120);
  ASSERT_TRUE(db.execute("UPDATE activity_samples SET synced = 1 WHERE id IN (2, 4)").ok());
  auto batch = get_unsynced(db);
  ASSERT_TRUE(batch.ok());
  ASSERT_EQ(batch.value().size(), 50u);
  std::vector<int64_t> ids;
  for (const auto& c : batch.value()) ids.push_back(c.id);
  EXPECT_EQ(ids.front(), 1);
  EXPECT_EQ(ids[1], 3);
  EXPECT_EQ(ids[2], 5);
  EXPECT_EQ(ids.back(), 52);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(batch.value()[0].sample, make_sample("s", kNow - 1h - 119min, 0));
  EXPECT_FALSE(batch.value()[0].synced);

  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(
        insert_pending_stop(db, "sess-" + std::to_string(i), rfc3339_utc(kNow + std::chrono::seconds(i)))
            .ok());
  }
  auto stops = get_pending_stops(db);
  ASSERT_TRUE(stops.ok());
  ASSERT_EQ(stops.value().size(), 10u);
  EXPECT_EQ(stops.value().front(), (PendingStop{1, "sess-0", rfc3339_utc(kNow)}));
  EXPECT_EQ(stops.value().back().session_id, "sess-9");
  ASSERT_TRUE(delete_pending_stop(db, 1).ok());
  EXPECT_EQ(get_pending_stops(db).value().front().session_id, "sess-1");

  const int64_t bound = 1'700'000'000'000;
  for (int64_t t : {bound - 1, bound, bound + 1}) ASSERT_TRUE(log_screenshot(db, t).ok());
  EXPECT_EQ(count_recent_screenshots(db, bound).value(), 2);
  ASSERT_TRUE(prune_screenshot_log(db, bound).ok());
  EXPECT_EQ(count_recent_screenshots(db, 0).value(), 2);

  // Ids are never reused, also after the highest row is deleted.
  ASSERT_TRUE(db.execute("DELETE FROM activity_samples WHERE id = 120").ok());
  ASSERT_TRUE(insert_sample(db, make_sample("s", kNow)).ok());
  EXPECT_EQ(query_int(db, "SELECT max(id) FROM activity_samples"), 121);
}

TEST(CacheQueries, ReadsAreStrictAboutStoredKinds) {
  struct Case {
    const char* set;  // applied to the one row
    std::optional<std::string> error;
  } cases[] = {
      {"idle = 2, is_offline = 2, synced = 0", std::nullopt},
      {"mouse_clicks = -1", "Integer -1 out of range at index: 3, name: mouse_clicks"},
      {"key_presses = 4294967296", "Integer 4294967296 out of range at index: 4, name: key_presses"},
      {"mouse_clicks = 4294967295", std::nullopt},
      {"activity_percent = 1.5", "Invalid column type Real at index: 9, name: activity_percent"},
      {"idle = 4294967296", "Integer 4294967296 out of range at index: 8, name: idle"},
      {"domain = X'00'", "Invalid column type Blob at index: 7, name: domain"},
      {"mouse_clicks = 'many'", "Invalid column type Text at index: 3, name: mouse_clicks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    TempDir dir;
    CacheDb db = open_ok(dir.cache_file());
    insert_minutes(db, "s", kNow - 1h, 3);
    ASSERT_TRUE(db.execute(std::string("UPDATE activity_samples SET ") + c.set + " WHERE id = 2").ok());
    auto rows = get_unsynced(db);
    if (c.error) {
      ASSERT_FALSE(rows.ok());
      EXPECT_EQ(rows.error().detail, *c.error);
    } else {
      ASSERT_TRUE(rows.ok()) << rows.error().detail;
      ASSERT_EQ(rows.value().size(), 3u);
      if (std::string(c.set).starts_with("idle")) {
        EXPECT_TRUE(rows.value()[1].sample.idle);
        EXPECT_TRUE(rows.value()[1].sample.is_offline);
      }
    }
  }
  TempDir dir;
  CacheDb db = open_ok(dir.cache_file());
  ASSERT_TRUE(db.execute("INSERT INTO pending_session_stops (session_id, ended_at) VALUES (42, X'01')").ok());
  auto stops = get_pending_stops(db);
  ASSERT_FALSE(stops.ok());
  EXPECT_EQ(stops.error().detail, "Invalid column type Blob at index: 2, name: ended_at");
}

TEST(CacheQueries, InvalidUtf8InSampleTextsIsRepairedNotFatal) {
  TempDir dir;
  CacheDb db = open_ok(dir.cache_file());
  // Written by an older build straight from a window title in another encoding.
  ASSERT_TRUE(
      db.execute("INSERT INTO activity_samples (session_id, recorded_at, window_title, app_name) VALUES "
                 "('s', ?1, CAST(X'43616665e9ff' AS TEXT), CAST(X'c0af' AS TEXT))",
                 {rfc3339_utc(kNow - 1h)})
          .ok());
  ActivitySample bad = make_sample("s", kNow - 30min);
  bad.domain = "ex\xe2\x82mple.com";
  ASSERT_TRUE(insert_sample(db, bad).ok());
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM activity_samples WHERE domain = 'ex\xef\xbf\xbdmple.com'"),
            1);

  auto rows = get_unsynced(db);
  ASSERT_TRUE(rows.ok()) << rows.error().detail;
  ASSERT_EQ(rows.value().size(), 2u);
  EXPECT_EQ(rows.value()[0].sample.window_title, "Cafe\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(rows.value()[0].sample.app_name, "\xef\xbf\xbd\xef\xbf\xbd");
  // The upload body is valid JSON again.
  const std::string body = to_upload_json(rows.value()[0].sample).dump();
  EXPECT_EQ(Json::parse(body)["window_title"], "Cafe\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(CacheQueries, DiscardDeletesTheSessionFromACutOffByTextOrder) {
  TempDir dir;
  CacheDb db = open_ok(dir.cache_file());
  const SystemTime cut = kNow - 10min;  // the page writes "2026-12-17T11:50:00.000Z"
  for (auto at : {cut - 1s, cut, cut + 250ms, cut + 1s})
    ASSERT_TRUE(insert_sample(db, make_sample("s", at)).ok());
  ASSERT_TRUE(insert_sample(db, make_sample("other", cut + 1s)).ok());
  ASSERT_TRUE(db.execute("UPDATE activity_samples SET synced = 1 WHERE id = 4").ok());
  auto n = delete_session_samples_from(db, "s", "2026-12-17T11:50:00.000Z");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(),
            2);  // the 250 ms row and the later (synced) one; the whole-second row sorts before ".000Z"
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM activity_samples WHERE session_id = 'other'"), 1);
  EXPECT_EQ(delete_session_samples_from(db, "s", "1970-01-01T00:00:00.000Z").value(), 2);
}

// A run that never closed its session (killed, crashed, the power gone) leaves it recorded as open;
// the next run turns it into a stored stop at its last sample, or at its start without one. Runs are
// told apart by their run ids: in a pid namespace every run has the same pid.
TEST(CacheOpenSessions, SessionsLeftOpenBecomeStopsAtTheirLastSampleOrStart) {
  TempDir dir;
  // A file of the layout before open sessions were kept, with a stop already waiting in it.
  raw_sql(dir.cache_file(),
          "CREATE TABLE pending_session_stops (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT NULL,"
          " ended_at TEXT NOT NULL); INSERT INTO pending_session_stops (session_id, ended_at) VALUES ('older', 't');");
  CacheDb db = open_ok(dir.cache_file());
  const std::string start = rfc3339_utc(kNow - 3h);
  const std::string last = rfc3339_utc(kNow - 2h);
  ASSERT_TRUE(record_open_session(db, "sampled", start, 1, "run-a").ok());
  ASSERT_TRUE(record_open_session(db, "bare", rfc3339_utc(kNow - 90min), 1, "run-a").ok());
  ASSERT_TRUE(record_open_session(db, "mine", start, 1, "run-b").ok());
  ASSERT_TRUE(record_open_session(db, "closed", start, 1, "run-a").ok());
  insert_minutes(db, "sampled", kNow - 2h, 5);
  insert_minutes(db, "mine", kNow - 1h, 2);
  ASSERT_TRUE(insert_sample(db, make_sample("sampled", kNow - 4h)).ok());  // an older sample does not count
  // A closed session is forgotten; an undelivered stop is kept and forgotten together.
  ASSERT_TRUE(forget_open_session(db, "closed").ok());
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM open_sessions WHERE session_id = 'closed'"), 0);

  // The samples were sent and later pruned: the time kept with the session still holds.
  ASSERT_TRUE(db.execute("DELETE FROM activity_samples WHERE session_id = 'sampled'").ok());
  auto left = stop_sessions_left_open(db, "run-b");
  ASSERT_TRUE(left.ok()) << left.error().detail;
  ASSERT_EQ(left.value().size(), 2u);
  EXPECT_EQ(left.value()[0].session_id, "sampled");
  EXPECT_EQ(left.value()[0].ended_at, last);
  EXPECT_EQ(left.value()[1].session_id, "bare");
  EXPECT_EQ(left.value()[1].ended_at, rfc3339_utc(kNow - 90min));
  auto stops = get_pending_stops(db);
  ASSERT_TRUE(stops.ok());
  ASSERT_EQ(stops.value().size(), 3u);
  EXPECT_EQ(stops.value()[1], left.value()[0]);
  EXPECT_EQ(stops.value()[2], left.value()[1]);
  // This process's own session stays open until it ends it.
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM open_sessions"), 1);
  EXPECT_TRUE(stop_sessions_left_open(db, "run-b").value().empty());

  // Ending in a hurry: this process's sessions stop at the given time.
  auto hurried = stop_open_sessions_of(db, "run-b", "2026-12-17T11:59:00+00:00");
  ASSERT_TRUE(hurried.ok());
  ASSERT_EQ(hurried.value().size(), 1u);
  EXPECT_EQ(hurried.value()[0].session_id, "mine");
  EXPECT_EQ(hurried.value()[0].ended_at, "2026-12-17T11:59:00+00:00");
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM open_sessions"), 0);

  ASSERT_TRUE(record_open_session(db, "offline", start, 1, "run-b").ok());
  ASSERT_TRUE(keep_session_stop(db, "offline", last).ok());
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM open_sessions"), 0);
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM pending_session_stops WHERE session_id = 'offline' AND ended_at = '" +
                              last + "'"),
            1);
}

TEST(CacheOpenSessions, AStopThatCannotBeStoredLeavesTheSessionOpen) {
  TempDir dir;
  CacheDb db = open_ok(dir.cache_file());
  ASSERT_TRUE(record_open_session(db, "s", rfc3339_utc(kNow - 1h), 7, "run-a").ok());
  ASSERT_TRUE(db.execute("CREATE TRIGGER full BEFORE INSERT ON pending_session_stops "
                         "BEGIN SELECT RAISE(ABORT, 'disk full'); END").ok());
  EXPECT_FALSE(keep_session_stop(db, "s", rfc3339_utc(kNow)).ok());
  EXPECT_FALSE(stop_sessions_left_open(db, "run-b").ok());
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM open_sessions"), 1) << "kept for a later try";
}

// A file of a program that kept only the pid: its rows gain a run id column, and a session such a
// program left open belongs to no run that still goes, whatever pid it names.
TEST(CacheOpenSessions, RowsOfAnOlderProgramWithoutRunIdsAreLeftOpenByAnotherRun) {
  TempDir dir;
  raw_sql(dir.cache_file(),
          "CREATE TABLE open_sessions (session_id TEXT PRIMARY KEY, started_at TEXT NOT NULL, last_sample_at TEXT,"
          " pid INTEGER NOT NULL DEFAULT 0);"
          "INSERT INTO open_sessions VALUES ('older', '2026-12-17T08:00:00+00:00', '2026-12-17T08:30:00+00:00', 1);");
  CacheDb db = open_ok(dir.cache_file());
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM pragma_table_info('open_sessions') WHERE name = 'run_id'"), 1);
  CacheDb again = open_ok(dir.cache_file());  // the column is added once
  ASSERT_TRUE(record_open_session(db, "mine", rfc3339_utc(kNow), 1, "run-b").ok());
  EXPECT_TRUE(stop_open_sessions_of(db, "run-a", rfc3339_utc(kNow)).value().empty());
  auto left = stop_sessions_left_open(db, "run-b");
  ASSERT_TRUE(left.ok()) << left.error().detail;
  ASSERT_EQ(left.value().size(), 1u);
  EXPECT_EQ(left.value()[0].session_id, "older");
  EXPECT_EQ(left.value()[0].ended_at, "2026-12-17T08:30:00+00:00");
  EXPECT_EQ(query_int(db, "SELECT count(*) FROM open_sessions WHERE session_id = 'mine' AND pid = 1"), 1);
}

// Rows recorded under one member's sign-in are read only for that member; rows of older programs
// (no owner) for anyone. A session a killed run left open keeps its owner as a stored stop.
TEST(CacheOwners, EachMembersRowsAreReadOnlyForThatMember) {
  TempDir dir;
  CacheDb db = open_ok(dir.cache_file());
  const std::optional<std::string> a = "user-a", b = "user-b";
  ASSERT_TRUE(insert_sample(db, make_sample("sa", kNow - 3min), a).ok());
  ASSERT_TRUE(insert_sample(db, make_sample("sb", kNow - 2min), b).ok());
  ASSERT_TRUE(insert_sample(db, make_sample("old", kNow - 1min)).ok());
  ASSERT_TRUE(insert_pending_stop(db, "sa", rfc3339_utc(kNow), a).ok());
  ASSERT_TRUE(insert_pending_stop(db, "old", rfc3339_utc(kNow)).ok());
  ASSERT_TRUE(record_open_session(db, "killed", rfc3339_utc(kNow - 1h), 999'999, "killed-run").ok());
  ASSERT_TRUE(set_open_session_owner(db, "killed", b).ok());
  ASSERT_TRUE(stop_sessions_left_open(db, "this-run").ok());

  const auto sessions = [&](const std::optional<std::string>& member) {
    std::vector<std::string> out;
    const auto samples = get_unsynced(db, member);
    for (const auto& r : samples.value()) out.push_back(r.sample.session_id);
    out.push_back("|");
    const auto stops = get_pending_stops(db, member);
    for (const auto& p : stops.value()) out.push_back(p.session_id);
    return out;
  };
  EXPECT_THAT(sessions(a), ElementsAre("sa", "old", "|", "sa", "old"));
  EXPECT_THAT(sessions(b), ElementsAre("sb", "old", "|", "old", "killed"));
  EXPECT_THAT(sessions(std::nullopt), ElementsAre("old", "|", "old"));
  // The unfiltered queries still read everything.
  EXPECT_EQ(get_unsynced(db).value().size(), 3u);
  EXPECT_EQ(get_pending_stops(db).value().size(), 3u);
}

TEST(CacheHandleTest, EmptyHandleGivesNoConnection) {
  auto empty = make_cache_handle(std::nullopt);
  EXPECT_FALSE(empty->has_connection());
  EXPECT_FALSE(empty->lock());
  TempDir dir;
  auto full = make_cache_handle(open_ok(dir.cache_file()));
  auto guard = full->lock();
  ASSERT_TRUE(guard);
  EXPECT_TRUE(insert_sample(*guard, make_sample("s", kNow)).ok());
}

}  // namespace
}  // namespace velgrove::cache
