// tests/cache/cache_fixture.h — temporary cache files, sample generators and console capture for
// the cache and sync tests; the test's thread (Lines also records lines printed by other threads).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "cache/cache_db.h"
#include "common/console.h"
#include "common/time_text.h"
#include "support/console_lines.h"
#include "support/temp_dir.h"

namespace velgrove::cache::testing {

// A fresh folder under the system temporary folder, removed with everything in it.
class TempDir : public velgrove::testing::TempDir {
 public:
  TempDir() : velgrove::testing::TempDir("velgrove-cache") {}
  // Where the cache file goes for this folder: <dir>/Velgrove/tracker_cache.sqlite.
  std::filesystem::path cache_file() const { return path() / "Velgrove" / "tracker_cache.sqlite"; }
};

// Every console line printed while the object lives.
using Lines = velgrove::testing::ConsoleLines;

inline ActivitySample make_sample(std::string session_id, SystemTime at, uint32_t n = 1) {
  ActivitySample s;
  s.session_id = std::move(session_id);
  s.recorded_at = rfc3339_utc(at);
  s.mouse_clicks = n;
  s.key_presses = n * 2;
  s.app_name = "Editor";
  s.window_title = "notes.txt — Editor";
  s.domain = "";
  s.idle = false;
  s.activity_percent = 50;
  s.is_offline = false;
  return s;
}

// Inserts `count` samples of one session, one per minute, the last one at `last`.
inline void insert_minutes(CacheDb& db, const std::string& session_id, SystemTime last, int count) {
  ASSERT_TRUE(db.execute("BEGIN").ok());
  for (int i = 0; i < count; ++i) {
    auto at = last - std::chrono::minutes(count - 1 - i);
    ASSERT_TRUE(insert_sample(db, make_sample(session_id, at, static_cast<uint32_t>(i))).ok());
  }
  ASSERT_TRUE(db.execute("COMMIT").ok());
}

// A single integer the query answers (first column of the first row).
inline int64_t query_int(CacheDb& db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db.raw(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
  int64_t v = -1;
  if (sqlite3_step(stmt) == SQLITE_ROW) v = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return v;
}

}  // namespace velgrove::cache::testing
