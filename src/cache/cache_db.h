// cache/cache_db.h — the offline cache file: where it lives, opening (schema, migrations, pruning),
// its queries and the statements other components issue against it. A CacheDb is one SQLite
// connection opened without SQLite's own mutex: use it from one thread at a time (the shared one
// only under its CacheHandle lock, see cache/cache_handle.h).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cache/activity_sample.h"
#include "common/result.h"
#include "common/time_text.h"

namespace velgrove::cache {

// Row limits of the two queues read by a sync pass.
inline constexpr int kUnsyncedBatchLimit = 50;
inline constexpr int kPendingStopLimit = 10;

// One `activity_samples` row as the queries return it.
struct CachedSample {
  int64_t id = 0;
  ActivitySample sample;
  bool synced = false;

  friend bool operator==(const CachedSample&, const CachedSample&) = default;
};

// One `pending_session_stops` row: a session stop whose delivery to the backend failed.
struct PendingStop {
  int64_t id = 0;
  std::string session_id;
  std::string ended_at;  // RFC 3339 UTC text, sent again unchanged as p_ended_at

  friend bool operator==(const PendingStop&, const PendingStop&) = default;
};

// A positional statement parameter: bound as a 64-bit integer, as text or as NULL.
using SqlParam = std::variant<int64_t, std::string_view, std::nullptr_t>;

// One open connection to the cache file. Move-only; closes on destruction.
class CacheDb {
 public:
  explicit CacheDb(sqlite3* db) : m_db(db) {}
  ~CacheDb();
  CacheDb(CacheDb&& other) noexcept : m_db(other.m_db) { other.m_db = nullptr; }
  CacheDb& operator=(CacheDb&& other) noexcept;
  CacheDb(const CacheDb&) = delete;
  CacheDb& operator=(const CacheDb&) = delete;

  sqlite3* raw() const { return m_db; }

  // Prepares and runs one statement to its end with ?1, ?2, ... bound from `params`; gives the
  // number of rows it changed. Errors carry SQLite's own text.
  Result<int64_t> execute(std::string_view sql, std::initializer_list<SqlParam> params = {});

 private:
  sqlite3* m_db = nullptr;
};

// --- Location ------------------------------------------------------------------------------------

// The folder that holds the cache: $APPDATA/Velgrove when APPDATA is an absolute path in valid
// UTF-8; else $XDG_DATA_HOME/Velgrove (absolute), else $HOME/.local/share/Velgrove; else the
// system temporary folder's Velgrove.
std::filesystem::path cache_dir();
// cache_dir() / "tracker_cache.sqlite".
std::filesystem::path cache_file_path();

// --- Opening -------------------------------------------------------------------------------------

// Opens the cache file at cache_file_path(): creates the folder (mode 0700; an existing folder of
// ours that others can reach is set to 0700, one that is not ours or that is a link is refused),
// opens read-write/create with a 5000 ms busy timeout, migrates older layouts of
// `activity_samples`, creates the schema and deletes unsynced samples recorded more than 24 hours
// before now (printing how many when any). A file that is not a database or is damaged (garbage,
// cut short) is moved aside, renamed with the time ("tracker_cache.sqlite.damaged-<UTC time>"), and
// a fresh cache is started in its place; the console says so.
Result<CacheDb> open_cache_db();
// The same for an explicit file (its folder is made and checked the same way) and clock reading.
Result<CacheDb> open_cache_db(const std::filesystem::path& file, SystemTime now);

// A connection whose file was deleted or replaced while it was open can only fail its writes
// ("attempt to write a readonly database"): this reopens the file at its path, which makes a fresh
// cache when it is gone, and says so on the console. True when it reopened.
bool reopen_if_moved(CacheDb& db);

// --- Queries -------------------------------------------------------------------------------------

// Up to 50 unsynced samples, lowest id first. The first row that does not read fails the call.
Result<std::vector<CachedSample>> get_unsynced(CacheDb& db);
// Up to 10 stored session stops, lowest id first; same all-or-nothing rule.
Result<std::vector<PendingStop>> get_pending_stops(CacheDb& db);

// --- Whose rows they are ---------------------------------------------------------------------------
// Samples, stops and open sessions carry `owner_id`: the signed-in user (the access token's subject)
// of the member who recorded them, NULL when unknown (rows of older programs). A row with an owner
// goes to the backend only under that owner's sign-in and waits for it otherwise.

// The same two queries limited to what may be sent under the sign-in of `member`: rows without an
// owner, and those of `member` when it is known.
Result<std::vector<CachedSample>> get_unsynced(CacheDb& db, const std::optional<std::string>& member);
Result<std::vector<PendingStop>> get_pending_stops(CacheDb& db, const std::optional<std::string>& member);
// The owner of the stored stop `id` (nullopt when it has none or is gone).
std::optional<std::string> pending_stop_owner(CacheDb& db, int64_t id);
// start_tracking: the open session was started under the sign-in of `owner`.
Status<> set_open_session_owner(CacheDb& db, std::string_view session_id, const std::optional<std::string>& owner);
// Number of `screenshot_log` rows with captured_at >= since_ms.
Result<int64_t> count_recent_screenshots(CacheDb& db, int64_t since_ms);
// Marks the given rows synced and deletes synced rows recorded more than 7 days before now, all
// in one transaction: on any failure nothing of the call remains. An empty list does nothing.
Status<> mark_synced(CacheDb& db, std::span<const int64_t> ids);
Status<> mark_synced(CacheDb& db, std::span<const int64_t> ids, SystemTime now);

// Row readers of the two queries (columns in query order). Texts must be stored as text and
// integers as integers in the range of their field; invalid UTF-8 in a text is repaired (U+FFFD).
Result<CachedSample> row_to_cached_sample(sqlite3_stmt* row);
Result<PendingStop> row_to_pending_stop(sqlite3_stmt* row);

// --- Statements of the cache's other users ------------------------------------------------------

// The sampler: one new row with synced = 0 (texts stored as valid UTF-8); an open session of the
// row's id takes its time as its latest sample.
Status<> insert_sample(CacheDb& db, const ActivitySample& sample,
                       const std::optional<std::string>& owner = std::nullopt);
// stop_tracking: a stop whose delivery failed, kept for replay.
Status<> insert_pending_stop(CacheDb& db, std::string_view session_id, std::string_view ended_at,
                             const std::optional<std::string>& owner = std::nullopt);
// The sync engine: forget one replayed stop.
Status<> delete_pending_stop(CacheDb& db, int64_t id);

// --- Sessions that must not stay open --------------------------------------------------------------
// A session is recorded as open while the program tracks it, so that a run that never got to close
// it (killed, crashed, the power gone) is closed by the next one through a stored stop.

// start_tracking: the session is open since `started_at`, in the run `run_id` (process `pid`, kept
// for older programs; pids repeat across runs, run ids do not).
Status<> record_open_session(CacheDb& db, std::string_view session_id, std::string_view started_at, int64_t pid,
                             std::string_view run_id);
// The session was closed: it is open no longer.
Status<> forget_open_session(CacheDb& db, std::string_view session_id);
// A stop that could not be delivered: stored for replay and the session forgotten as open, together.
Status<> keep_session_stop(CacheDb& db, std::string_view session_id, std::string_view ended_at,
                           const std::optional<std::string>& owner = std::nullopt);
// At start-up: every session recorded by another run (or by an older program, without a run id)
// becomes a stored stop at the time of its last sample (its start when it has none). Gives the stops
// made.
Result<std::vector<PendingStop>> stop_sessions_left_open(CacheDb& db, std::string_view current_run_id);
// When ending in a hurry: every session recorded by the run `run_id` becomes a stored stop at
// `ended_at`.
Result<std::vector<PendingStop>> stop_open_sessions_of(CacheDb& db, std::string_view run_id,
                                                       std::string_view ended_at);
// discard_idle_cache: deletes the session's rows whose recorded_at sorts at or after after_iso
// (text comparison); gives the number deleted.
Result<int64_t> delete_session_samples_from(CacheDb& db, std::string_view session_id,
                                            std::string_view after_iso);
// The screenshot code: one capture time (Unix ms), and the deletion of entries older than a bound.
Status<> log_screenshot(CacheDb& db, int64_t captured_at_ms);
Status<> prune_screenshot_log(CacheDb& db, int64_t before_ms);

}  // namespace velgrove::cache
