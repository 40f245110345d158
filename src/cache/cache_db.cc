// cache/cache_db.cc — opening, migrating and querying the offline cache file.
#include "cache/cache_db.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>

#include "common/console.h"
#include "common/json.h"

namespace velgrove::cache {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFileName = "tracker_cache.sqlite";
constexpr const char* kFolderName = "Velgrove";
constexpr int kBusyTimeoutMs = 5000;
constexpr auto kUnsyncedMaxAge = std::chrono::seconds(86'400);
constexpr auto kSyncedMaxAge = std::chrono::seconds(604'800);

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS activity_samples ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " session_id TEXT NOT NULL,"
    " recorded_at TEXT NOT NULL,"
    " mouse_clicks INTEGER NOT NULL DEFAULT 0,"
    " key_presses INTEGER NOT NULL DEFAULT 0,"
    " app_name TEXT NOT NULL DEFAULT '',"
    " window_title TEXT NOT NULL DEFAULT '',"
    " domain TEXT NOT NULL DEFAULT '',"
    " idle INTEGER NOT NULL DEFAULT 0,"
    " activity_percent INTEGER NOT NULL DEFAULT 0,"
    " is_offline INTEGER NOT NULL DEFAULT 0,"
    " synced INTEGER NOT NULL DEFAULT 0"
    ");"
    "CREATE INDEX IF NOT EXISTS idx_synced ON activity_samples(synced);"
    "CREATE TABLE IF NOT EXISTS screenshot_log ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " captured_at INTEGER NOT NULL"
    ");"
    "CREATE INDEX IF NOT EXISTS idx_screenshot_time ON screenshot_log(captured_at);"
    "CREATE TABLE IF NOT EXISTS pending_session_stops ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " session_id TEXT NOT NULL,"
    " ended_at TEXT NOT NULL"
    ");"
    // Added later; older files get it at their next open, older programs leave it alone.
    "CREATE TABLE IF NOT EXISTS open_sessions ("
    " session_id TEXT PRIMARY KEY,"
    " started_at TEXT NOT NULL,"
    " last_sample_at TEXT,"
    " pid INTEGER NOT NULL DEFAULT 0"
    ");";

constexpr const char* kSelectUnsynced =
    "SELECT id, session_id, recorded_at, mouse_clicks, key_presses, app_name, window_title, domain,"
    " idle, activity_percent, is_offline, synced FROM activity_samples WHERE synced = 0"
    " ORDER BY id ASC LIMIT 50";
constexpr const char* kSelectPendingStops =
    "SELECT id, session_id, ended_at FROM pending_session_stops ORDER BY id ASC LIMIT 10";

Error db_error(sqlite3* db) {
  return Error{Error::Code::Database, db ? sqlite3_errmsg(db) : "out of memory"};
}

// A prepared statement, finalized on scope exit.
class Stmt {
 public:
  Stmt() = default;
  ~Stmt() { sqlite3_finalize(m_stmt); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  sqlite3_stmt** out() { return &m_stmt; }
  sqlite3_stmt* get() const { return m_stmt; }

 private:
  sqlite3_stmt* m_stmt = nullptr;
};

Status<> prepare(sqlite3* db, std::string_view sql, Stmt& stmt) {
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), stmt.out(), nullptr) != SQLITE_OK) {
    return db_error(db);
  }
  return Unit{};
}

Status<> bind_all(sqlite3* db, sqlite3_stmt* stmt, std::initializer_list<SqlParam> params) {
  int index = 1;
  for (const auto& p : params) {
    int rc;
    if (const auto* i = std::get_if<int64_t>(&p)) {
      rc = sqlite3_bind_int64(stmt, index, *i);
    } else if (std::holds_alternative<std::nullptr_t>(p)) {
      rc = sqlite3_bind_null(stmt, index);
    } else {
      const auto& s = std::get<std::string_view>(p);
      rc = sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return db_error(db);
    ++index;
  }
  return Unit{};
}

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

Error column_error(sqlite3_stmt* row, int index, std::string_view what) {
  const char* name = sqlite3_column_name(row, index);
  return Error{Error::Code::Database,
               fmt::format("{} at index: {}, name: {}", what, index, name ? name : "")};
}

// Reads the columns of one row strictly: texts only from stored text (UTF-8 repaired), integers
// only from stored integers within the field's range. The first failure is kept; later reads
// give defaults.
class RowReader {
 public:
  explicit RowReader(sqlite3_stmt* row) : m_row(row) {}
  std::optional<Error> error;

  std::string text(int index) {
    if (error) return {};
    const int type = sqlite3_column_type(m_row, index);
    if (type != SQLITE_TEXT) {
      error = column_error(m_row, index, fmt::format("Invalid column type {}", type_name(type)));
      return {};
    }
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_row, index));
    const int n = sqlite3_column_bytes(m_row, index);
    return lossy_utf8(std::string_view(p ? p : "", static_cast<size_t>(n)));
  }

  int64_t integer(int index, int64_t lo, int64_t hi) {
    if (error) return 0;
    const int type = sqlite3_column_type(m_row, index);
    if (type != SQLITE_INTEGER) {
      error = column_error(m_row, index, fmt::format("Invalid column type {}", type_name(type)));
      return 0;
    }
    const int64_t v = sqlite3_column_int64(m_row, index);
    if (v < lo || v > hi) {
      error = column_error(m_row, index, fmt::format("Integer {} out of range", v));
      return 0;
    }
    return v;
  }

 private:
  sqlite3_stmt* m_row;
};

constexpr int64_t kI32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

template <typename T, typename F>
Result<std::vector<T>> collect(CacheDb& db, const char* sql, F&& read_row, std::initializer_list<SqlParam> params = {}) {
  Stmt stmt;
  if (auto p = prepare(db.raw(), sql, stmt); !p) return p.error();
  if (auto b = bind_all(db.raw(), stmt.get(), params); !b) return b.error();
  std::vector<T> out;
  for (;;) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return db_error(db.raw());
    auto item = read_row(stmt.get());
    if (!item) return item.error();
    out.push_back(std::move(item).value());
  }
  return out;
}

bool is_valid_utf8(std::string_view s) { return lossy_utf8(s) == s; }

std::optional<fs::path> absolute_env(const char* name, bool require_utf8) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0' || v[0] != '/') return std::nullopt;
  if (require_utf8 && !is_valid_utf8(v)) return std::nullopt;
  return fs::path(v);
}

// Makes each missing level of `dir` with mode 0700 (errors ignored: the open reports them), then
// checks that the folder is ours and no link, and closes it to others when an earlier program or
// a wide umask left it open. Gives the resolved folder to use.
Result<fs::path> prepare_folder(const fs::path& dir) {
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) break;
  }
  // Opened without following a link, so the checks and the change below apply to the folder itself.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    struct stat link {};
    if (::lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      return Error{Error::Code::Io, fmt::format("cache folder {} is not safe: it is a symbolic link", dir.string())};
    }
    return dir;  // missing or not a folder: the open fails on its own
  }
  struct stat st {};
  const bool stated = ::fstat(fd, &st) == 0;
  std::optional<Error> refused;
  if (stated && st.st_uid != ::geteuid()) {
    refused = Error{Error::Code::Io, fmt::format("cache folder {} is not safe: it belongs to another user (uid {})",
                                                 dir.string(), st.st_uid)};
  } else if (stated && (st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    refused = Error{Error::Code::Io, fmt::format("cache folder {} is not safe: others can reach it (mode {:o}) and it "
                                                 "cannot be closed to them: {}",
                                                 dir.string(), st.st_mode & 07777, std::strerror(errno))};
  }
  ::close(fd);
  if (refused) return *refused;
  // Use the resolved folder from here on, so that a link swapped in above it later is not followed.
  std::error_code ec;
  fs::path real = fs::canonical(dir, ec);
  return ec ? dir : real;
}

std::vector<std::string> activity_columns(sqlite3* db, Status<>& status) {
  std::vector<std::string> names;
  Stmt stmt;
  status = prepare(db, "PRAGMA table_info(activity_samples)", stmt);
  if (!status) return names;
  while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 1));
    names.emplace_back(text ? text : "");
  }
  return names;
}

void migrate(sqlite3* db, const std::vector<std::string>& names) {
  auto has = [&](std::string_view n) {
    for (const auto& c : names) {
      if (c == n) return true;
    }
    return false;
  };
  auto run = [&](const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); };
  if (has("timestamp") && !has("recorded_at"))
    run("ALTER TABLE activity_samples RENAME COLUMN timestamp TO recorded_at");
  if (!has("activity_percent"))
    run("ALTER TABLE activity_samples ADD COLUMN activity_percent INTEGER NOT NULL DEFAULT 0");
  if (!has("mouse_clicks") && has("mouse_count"))
    run("ALTER TABLE activity_samples RENAME COLUMN mouse_count TO mouse_clicks");
  if (!has("key_presses") && has("keyboard_count")) {
    run("ALTER TABLE activity_samples RENAME COLUMN keyboard_count TO key_presses");
  }
  if (!has("idle") && has("idle_flag")) run("ALTER TABLE activity_samples RENAME COLUMN idle_flag TO idle");
  if (!has("is_offline"))
    run("ALTER TABLE activity_samples ADD COLUMN is_offline INTEGER NOT NULL DEFAULT 0");
}

// Runs are told apart by an id drawn per run, as process ids repeat (every run in a pid namespace is
// pid 1). Files of older programs get the column at their next open; their rows have no run id and
// so belong to no run that is still going. A failure leaves the column out: the statements that use
// it then fail, as a broken file does.
void add_open_session_run_column(sqlite3* db) {
  Stmt stmt;
  if (!prepare(db, "PRAGMA table_info(open_sessions)", stmt)) return;
  while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 1));
    if (name && std::string_view(name) == "run_id") return;
  }
  sqlite3_exec(db, "ALTER TABLE open_sessions ADD COLUMN run_id TEXT", nullptr, nullptr, nullptr);
}

// Whose rows they are: `owner_id` on the three tables that hold a member's tracking, added to
// files of every age after the schema script (NULL: recorded by an older program, owner unknown).
// Two programs adding it at once: the second ALTER fails harmlessly.
void add_owner_columns(sqlite3* db) {
  for (const char* table : {"activity_samples", "pending_session_stops", "open_sessions"}) {
    bool present = false;
    Stmt stmt;
    if (!prepare(db, fmt::format("PRAGMA table_info({})", table), stmt)) continue;
    while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 1));
      if (name && std::string_view(name) == "owner_id") present = true;
    }
    if (!present) {
      sqlite3_exec(db, fmt::format("ALTER TABLE {} ADD COLUMN owner_id TEXT", table).c_str(), nullptr, nullptr,
                   nullptr);
    }
  }
}

SqlParam owner_param(const std::optional<std::string>& owner) {
  if (owner && !owner->empty()) return std::string_view(*owner);
  return nullptr;
}

// --- Damaged files -----------------------------------------------------------------------------------

// An open that failed, and whether the file itself is unusable (not a database, or damaged).
struct OpenFailure {
  Error error;
  bool damaged = false;
};

OpenFailure open_failure(sqlite3* db) {
  const int code = db ? (sqlite3_errcode(db) & 0xff) : SQLITE_NOMEM;
  return OpenFailure{db_error(db), code == SQLITE_NOTADB || code == SQLITE_CORRUPT};
}

// SQLite reads most of a file only when asked: a file cut short passes the open and the schema and
// fails later. The quick check reads every page once (milliseconds for a cache of a week's rows).
// Only damage counts: a check that cannot run for another reason (busy past the timeout) is left to
// the statements that follow.
std::optional<OpenFailure> quick_check(sqlite3* db) {
  const auto damage = [db]() -> std::optional<OpenFailure> {
    OpenFailure f = open_failure(db);
    if (f.damaged) return f;
    return std::nullopt;
  };
  Stmt stmt;
  if (!prepare(db, "PRAGMA quick_check(1)", stmt)) return damage();
  const int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW) return damage();
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
  const std::string verdict = text ? text : "";
  if (verdict == "ok") return std::nullopt;
  return OpenFailure{Error{Error::Code::Database, "database disk image is malformed: " + verdict}, true};
}

// Moves a damaged file (and a journal beside it) out of the way, keeping it under a name with the
// time: "tracker_cache.sqlite.damaged-20260301T101500Z" (then "-2", "-3", ... when taken). Gives the
// new name.
Result<fs::path> move_aside(const fs::path& file, SystemTime now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  fs::path aside;
  for (int n = 1;; ++n) {
    aside = file;
    aside += fmt::format(".damaged-{}{}", stamp, n == 1 ? std::string() : fmt::format("-{}", n));
    std::error_code ec;
    if (!fs::exists(aside, ec) && !fs::exists(fs::path(aside) += "-journal", ec)) break;
    if (n > 1000) return Error{Error::Code::Io, "no free name to move the damaged cache file to"};
  }
  if (::rename(file.c_str(), aside.c_str()) != 0) {
    return Error{Error::Code::Io, fmt::format("cannot move the damaged cache file {} aside: {}", file.string(),
                                              std::strerror(errno))};
  }
  const fs::path journal = fs::path(file) += "-journal";
  std::error_code ec;
  if (fs::exists(journal, ec)) ::rename(journal.c_str(), (fs::path(aside) += "-journal").c_str());
  return aside;
}

}  // namespace

// --- CacheDb -------------------------------------------------------------------------------------

CacheDb::~CacheDb() {
  if (m_db) sqlite3_close_v2(m_db);
}

CacheDb& CacheDb::operator=(CacheDb&& other) noexcept {
  if (this != &other) {
    if (m_db) sqlite3_close_v2(m_db);
    m_db = other.m_db;
    other.m_db = nullptr;
  }
  return *this;
}

Result<int64_t> CacheDb::execute(std::string_view sql, std::initializer_list<SqlParam> params) {
  Stmt stmt;
  if (auto p = prepare(m_db, sql, stmt); !p) return p.error();
  if (auto b = bind_all(m_db, stmt.get(), params); !b) return b.error();
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return db_error(m_db);
  return static_cast<int64_t>(sqlite3_changes64(m_db));
}

// --- Location ------------------------------------------------------------------------------------

fs::path cache_dir() {
  if (auto appdata = absolute_env("APPDATA", true)) return *appdata / kFolderName;
  if (auto xdg = absolute_env("XDG_DATA_HOME", false)) return *xdg / kFolderName;
  if (auto home = absolute_env("HOME", false)) return *home / ".local" / "share" / kFolderName;
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec || tmp.empty()) tmp = "/tmp";
  return tmp / kFolderName;
}

fs::path cache_file_path() { return cache_dir() / kFileName; }

// --- Opening -------------------------------------------------------------------------------------

Result<CacheDb> open_cache_db() { return open_cache_db(cache_file_path(), std::chrono::system_clock::now()); }

namespace {

Result<CacheDb, OpenFailure> open_file(const fs::path& path, SystemTime now) {
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &raw, flags, nullptr) != SQLITE_OK) {
    OpenFailure e = open_failure(raw);
    sqlite3_close_v2(raw);
    return e;
  }
  CacheDb db(raw);
  // SQLite quietly falls back to reading when the file cannot be written; such a connection
  // would lose every sample put into it, so it counts as a failed open.
  if (sqlite3_db_readonly(raw, "main") == 1)
    return OpenFailure{Error{Error::Code::Database, sqlite3_errstr(SQLITE_READONLY)}};
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);

  Status<> pragma = Unit{};
  const auto names = activity_columns(raw, pragma);
  if (!pragma) return open_failure(raw);
  if (auto damaged = quick_check(raw)) return *damaged;
  if (!names.empty()) migrate(raw, names);

  if (sqlite3_exec(raw, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) return open_failure(raw);
  add_open_session_run_column(raw);
  add_owner_columns(raw);

  const std::string bound = rfc3339_utc(now - kUnsyncedMaxAge);
  auto pruned = db.execute("DELETE FROM activity_samples WHERE synced = 0 AND recorded_at < ?1", {bound});
  if (pruned && pruned.value() > 0) {
    log_err("[cache] 🧹 Pruned {} stale unsynced samples (>24h old) on startup", pruned.value());
  }
  return db;
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

Result<CacheDb> open_cache_db(const fs::path& file, SystemTime now) {
  auto folder = prepare_folder(file.parent_path());
  if (!folder) return folder.error();
  const fs::path path = folder.value() / file.filename();

  const ino_t before = inode_of(path);
  auto opened = open_file(path, now);
  if (opened) return std::move(opened).value();
  if (!opened.error().damaged) return opened.error().error;
  // Another program may have moved it aside and started afresh meanwhile: then open that one.
  if (before != 0 && inode_of(path) == before) {
    auto aside = move_aside(path, now);
    if (!aside) return aside.error();
    log_err("[cache] ⚠️ The cache file {} is damaged ({}); it was kept as {} and a fresh cache was started.",
            path.string(), opened.error().error.detail, aside.value().filename().string());
  }
  auto fresh = open_file(path, now);
  if (!fresh) return fresh.error().error;
  return std::move(fresh).value();
}

bool reopen_if_moved(CacheDb& db) {
  if (db.raw() == nullptr) return false;
  int moved = 0;
  if (sqlite3_file_control(db.raw(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved == 0) return false;
  const char* name = sqlite3_db_filename(db.raw(), "main");
  if (name == nullptr || *name == '\0') return false;
  const fs::path file(name);
  auto fresh = open_cache_db(file, std::chrono::system_clock::now());
  if (!fresh) {
    log_err("[cache] ❌ The cache file {} was deleted or moved while open and cannot be made again: {}",
            file.string(), fresh.error().detail);
    return false;
  }
  db = std::move(fresh).value();
  log_err("[cache] ⚠️ The cache file {} was deleted or moved while open; a fresh cache was started.", file.string());
  return true;
}

// --- Queries -------------------------------------------------------------------------------------

Result<CachedSample> row_to_cached_sample(sqlite3_stmt* row) {
  RowReader r(row);
  CachedSample c;
  ActivitySample& s = c.sample;
  c.id = r.integer(0, kI64Min, kI64Max);
  s.session_id = r.text(1);
  s.recorded_at = r.text(2);
  s.mouse_clicks = static_cast<uint32_t>(r.integer(3, 0, kU32Max));
  s.key_presses = static_cast<uint32_t>(r.integer(4, 0, kU32Max));
  s.app_name = r.text(5);
  s.window_title = r.text(6);
  s.domain = r.text(7);
  s.idle = r.integer(8, kI32Min, kI32Max) != 0;
  s.activity_percent = static_cast<int32_t>(r.integer(9, kI32Min, kI32Max));
  s.is_offline = r.integer(10, kI32Min, kI32Max) != 0;
  c.synced = r.integer(11, kI32Min, kI32Max) != 0;
  if (r.error) return *r.error;
  return c;
}

Result<PendingStop> row_to_pending_stop(sqlite3_stmt* row) {
  RowReader r(row);
  PendingStop p;
  p.id = r.integer(0, kI64Min, kI64Max);
  p.session_id = r.text(1);
  p.ended_at = r.text(2);
  if (r.error) return *r.error;
  return p;
}

Result<std::vector<CachedSample>> get_unsynced(CacheDb& db) {
  return collect<CachedSample>(db, kSelectUnsynced, row_to_cached_sample);
}

Result<std::vector<PendingStop>> get_pending_stops(CacheDb& db) {
  return collect<PendingStop>(db, kSelectPendingStops, row_to_pending_stop);
}

Result<std::vector<CachedSample>> get_unsynced(CacheDb& db, const std::optional<std::string>& member) {
  return collect<CachedSample>(
      db,
      "SELECT id, session_id, recorded_at, mouse_clicks, key_presses, app_name, window_title, domain,"
      " idle, activity_percent, is_offline, synced FROM activity_samples"
      " WHERE synced = 0 AND (owner_id IS NULL OR owner_id = ?1) ORDER BY id ASC LIMIT 50",
      row_to_cached_sample, {owner_param(member)});
}

Result<std::vector<PendingStop>> get_pending_stops(CacheDb& db, const std::optional<std::string>& member) {
  return collect<PendingStop>(db,
                              "SELECT id, session_id, ended_at FROM pending_session_stops"
                              " WHERE owner_id IS NULL OR owner_id = ?1 ORDER BY id ASC LIMIT 10",
                              row_to_pending_stop, {owner_param(member)});
}

std::optional<std::string> pending_stop_owner(CacheDb& db, int64_t id) {
  Stmt stmt;
  if (!prepare(db.raw(), "SELECT owner_id FROM pending_session_stops WHERE id = ?1", stmt)) return std::nullopt;
  if (!bind_all(db.raw(), stmt.get(), {id})) return std::nullopt;
  if (sqlite3_step(stmt.get()) != SQLITE_ROW || sqlite3_column_type(stmt.get(), 0) != SQLITE_TEXT) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0)));
}

Result<int64_t> count_recent_screenshots(CacheDb& db, int64_t since_ms) {
  Stmt stmt;
  if (auto p = prepare(db.raw(), "SELECT COUNT(*) FROM screenshot_log WHERE captured_at >= ?1", stmt); !p) {
    return p.error();
  }
  if (auto b = bind_all(db.raw(), stmt.get(), {since_ms}); !b) return b.error();
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return db_error(db.raw());
  RowReader r(stmt.get());
  const int64_t n = r.integer(0, kI64Min, kI64Max);
  if (r.error) return *r.error;
  return n;
}

Status<> mark_synced(CacheDb& db, std::span<const int64_t> ids) {
  return mark_synced(db, ids, std::chrono::system_clock::now());
}

Status<> mark_synced(CacheDb& db, std::span<const int64_t> ids, SystemTime now) {
  if (ids.empty()) return Unit{};
  sqlite3* raw = db.raw();
  if (sqlite3_exec(raw, "BEGIN DEFERRED", nullptr, nullptr, nullptr) != SQLITE_OK) return db_error(raw);
  auto fail = [&](std::optional<Error> known = std::nullopt) -> Status<> {
    Error e = known ? *known : db_error(raw);
    if (sqlite3_get_autocommit(raw) == 0) sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
    return e;
  };
  {
    Stmt update;
    if (!prepare(raw, "UPDATE activity_samples SET synced = 1 WHERE id = ?1", update)) return fail();
    for (const int64_t id : ids) {
      sqlite3_reset(update.get());
      if (sqlite3_bind_int64(update.get(), 1, id) != SQLITE_OK) return fail();
      if (sqlite3_step(update.get()) != SQLITE_DONE) return fail();
    }
  }
  const std::string bound = rfc3339_utc(now - kSyncedMaxAge);
  auto pruned = db.execute("DELETE FROM activity_samples WHERE synced = 1 AND recorded_at < ?1", {bound});
  if (!pruned) return fail(pruned.error());
  if (sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail();
  return Unit{};
}

// --- Statements of the cache's other users ------------------------------------------------------

namespace {
Status<> as_status(const Result<int64_t>& r) {
  if (!r) return r.error();
  return Unit{};
}

// Runs `steps` in one immediate transaction: all of it stays, or none of it.
Status<> in_transaction(CacheDb& db, const std::function<Status<>()>& steps) {
  sqlite3* raw = db.raw();
  if (sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return db_error(raw);
  Status<> done = steps();
  if (done && sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) done = db_error(raw);
  if (!done && sqlite3_get_autocommit(raw) == 0) sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
  return done;
}

// The same under the savepoint `name`, which also works inside a caller's transaction.
Status<> in_savepoint(CacheDb& db, std::string_view name, const std::function<Status<>()>& steps) {
  sqlite3* raw = db.raw();
  const auto run = [raw, name](std::string_view verb) {
    return sqlite3_exec(raw, fmt::format("{} {}", verb, name).c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  };
  if (!run("SAVEPOINT")) return db_error(raw);
  Status<> done = steps();
  if (done && !run("RELEASE")) done = db_error(raw);
  if (!done) {
    run("ROLLBACK TO");
    run("RELEASE");
  }
  return done;
}
}  // namespace

Status<> insert_sample(CacheDb& db, const ActivitySample& s, const std::optional<std::string>& owner) {
  const std::string session_id = lossy_utf8(s.session_id);
  const std::string recorded_at = lossy_utf8(s.recorded_at);
  const std::string app_name = lossy_utf8(s.app_name);
  const std::string window_title = lossy_utf8(s.window_title);
  const std::string domain = lossy_utf8(s.domain);
  // The row and its session's latest sample time go in together (also inside a caller's
  // transaction): the latest sample is when the session ends should the program never get to
  // close it.
  return in_savepoint(db, "insert_sample", [&]() -> Status<> {
    auto inserted = as_status(db.execute(
        "INSERT INTO activity_samples (session_id, recorded_at, mouse_clicks, key_presses, app_name, "
        "window_title,"
        " domain, idle, activity_percent, is_offline, synced, owner_id)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 0, ?11)",
        {session_id, recorded_at, int64_t{s.mouse_clicks}, int64_t{s.key_presses}, app_name, window_title,
         domain, int64_t{s.idle ? 1 : 0}, int64_t{s.activity_percent}, int64_t{s.is_offline ? 1 : 0},
         owner_param(owner)}));
    if (!inserted) return inserted;
    return as_status(db.execute(
        "UPDATE open_sessions SET last_sample_at = ?2"
        " WHERE session_id = ?1 AND (last_sample_at IS NULL OR last_sample_at < ?2)",
        {session_id, recorded_at}));
  });
}

Status<> insert_pending_stop(CacheDb& db, std::string_view session_id, std::string_view ended_at,
                             const std::optional<std::string>& owner) {
  return as_status(db.execute("INSERT INTO pending_session_stops (session_id, ended_at, owner_id) VALUES (?1, ?2, ?3)",
                              {session_id, ended_at, owner_param(owner)}));
}

Status<> set_open_session_owner(CacheDb& db, std::string_view session_id, const std::optional<std::string>& owner) {
  return as_status(
      db.execute("UPDATE open_sessions SET owner_id = ?2 WHERE session_id = ?1", {session_id, owner_param(owner)}));
}

Status<> record_open_session(CacheDb& db, std::string_view session_id, std::string_view started_at, int64_t pid,
                             std::string_view run_id) {
  return as_status(db.execute(
      "INSERT OR REPLACE INTO open_sessions (session_id, started_at, last_sample_at, pid, run_id)"
      " VALUES (?1, ?2, NULL, ?3, ?4)",
      {session_id, started_at, pid, run_id}));
}

Status<> forget_open_session(CacheDb& db, std::string_view session_id) {
  return as_status(db.execute("DELETE FROM open_sessions WHERE session_id = ?1", {session_id}));
}

namespace {

// Turns the chosen open sessions into stored stops: at `ended_at` when given, else at the session's
// last sample (its start when it has none).
Result<std::vector<PendingStop>> stop_open_sessions(CacheDb& db, std::string_view run_id, bool of_run,
                                                    std::optional<std::string_view> ended_at) {
  std::vector<PendingStop> made;
  std::vector<std::optional<std::string>> owners;
  auto done = in_transaction(db, [&]() -> Status<> {
    made.clear();
    owners.clear();
    {
      Stmt select;
      auto p = prepare(db.raw(),
                       "SELECT rowid, session_id, COALESCE(last_sample_at,"
                       " (SELECT max(recorded_at) FROM activity_samples a WHERE a.session_id = o.session_id),"
                       " started_at), owner_id FROM open_sessions o WHERE (o.run_id IS ?1) = ?2 ORDER BY rowid",
                       select);
      if (!p) return p;
      if (auto b = bind_all(db.raw(), select.get(), {run_id, int64_t{of_run ? 1 : 0}}); !b) return b;
      for (int rc; (rc = sqlite3_step(select.get())) != SQLITE_DONE;) {
        if (rc != SQLITE_ROW) return db_error(db.raw());
        auto stop = row_to_pending_stop(select.get());
        if (!stop) return stop.error();
        made.push_back(std::move(stop).value());
        const auto* owner = reinterpret_cast<const char*>(sqlite3_column_text(select.get(), 3));
        owners.push_back(owner ? std::optional<std::string>(owner) : std::nullopt);
      }
    }
    for (size_t i = 0; i < made.size(); ++i) {
      PendingStop& stop = made[i];
      if (ended_at) stop.ended_at = std::string(*ended_at);
      if (auto kept = insert_pending_stop(db, stop.session_id, stop.ended_at, owners[i]); !kept) return kept;
      stop.id = sqlite3_last_insert_rowid(db.raw());
      if (auto gone = forget_open_session(db, stop.session_id); !gone) return gone;
    }
    return Unit{};
  });
  if (!done) return done.error();
  return made;
}

}  // namespace

Status<> keep_session_stop(CacheDb& db, std::string_view session_id, std::string_view ended_at,
                           const std::optional<std::string>& owner) {
  return in_transaction(db, [&]() -> Status<> {
    if (auto kept = insert_pending_stop(db, session_id, ended_at, owner); !kept) return kept;
    return forget_open_session(db, session_id);
  });
}

Result<std::vector<PendingStop>> stop_sessions_left_open(CacheDb& db, std::string_view current_run_id) {
  return stop_open_sessions(db, current_run_id, false, std::nullopt);
}

Result<std::vector<PendingStop>> stop_open_sessions_of(CacheDb& db, std::string_view run_id,
                                                       std::string_view ended_at) {
  return stop_open_sessions(db, run_id, true, ended_at);
}

Status<> delete_pending_stop(CacheDb& db, int64_t id) {
  return as_status(db.execute("DELETE FROM pending_session_stops WHERE id = ?1", {id}));
}

Result<int64_t> delete_session_samples_from(CacheDb& db, std::string_view session_id,
                                            std::string_view after_iso) {
  return db.execute("DELETE FROM activity_samples WHERE session_id = ?1 AND recorded_at >= ?2",
                    {session_id, after_iso});
}

Status<> log_screenshot(CacheDb& db, int64_t captured_at_ms) {
  return as_status(db.execute("INSERT INTO screenshot_log (captured_at) VALUES (?1)", {captured_at_ms}));
}

Status<> prune_screenshot_log(CacheDb& db, int64_t before_ms) {
  return as_status(db.execute("DELETE FROM screenshot_log WHERE captured_at < ?1", {before_ms}));
}

}  // namespace velgrove::cache
