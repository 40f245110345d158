// cache/sync_engine.cc — sync passes, the answer classification and the always-on loop.
#include "cache/sync_engine.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "cache/held_items.h"
#include "cache/owner.h"
#include "common/console.h"
#include "net/backend_clock.h"

namespace velgrove::cache {
namespace {

using net::RestError;
using net::SupabaseConfig;

// Process-wide: only one pass, of either variant, works at a time. Only ever tried.
std::mutex g_sync_lock;

constexpr std::chrono::seconds kOfflineAfter{180};

// --- RFC 3339 reading (any offset) ---------------------------------------------------------------

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

std::optional<SystemTime> parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  return SystemTime(sys_days(ymd).time_since_epoch() + hours(h) + minutes(mi) + seconds(sec) -
                    minutes(offset_minutes) + duration_cast<SystemTime::duration>(nanoseconds(nanos)));
}

// --- The two variants' access to the cache ----------------------------------------------------------

// Runs a local step on the pass's connection under its lock; false when there is no connection.
using WithDb = std::function<bool(const std::function<void(CacheDb&)>&)>;

enum class Variant { SharedHandle, OwnConnection };

// Marks every cached row of the given sessions synced, in one transaction; failures are ignored.
void mark_sessions_synced(CacheDb& db, const std::vector<std::string>& session_ids) {
  sqlite3* raw = db.raw();
  if (sqlite3_exec(raw, "BEGIN DEFERRED", nullptr, nullptr, nullptr) != SQLITE_OK) return;
  for (const auto& id : session_ids) {
    (void)db.execute("UPDATE activity_samples SET synced = 1 WHERE session_id = ?1", {id});
  }
  if (sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK &&
      sqlite3_get_autocommit(raw) == 0) {
    sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

// Moves a refused stop behind every other stored stop, so that stops the backend keeps refusing
// cannot hold newer ones out of the ten a pass reads. The row keeps its session and time.
void requeue_stop(CacheDb& db, const PendingStop& stop) {
  sqlite3* raw = db.raw();
  if (sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return;
  // Copied with its owner, then the old row removed.
  auto copied = db.execute(
      "INSERT INTO pending_session_stops (session_id, ended_at, owner_id)"
      " SELECT session_id, ended_at, owner_id FROM pending_session_stops WHERE id = ?1",
      {stop.id});
  bool ok = copied.ok();
  if (ok && copied.value() == 1) ok = db.execute("DELETE FROM pending_session_stops WHERE id = ?1", {stop.id}).ok();
  if (!ok || sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    if (sqlite3_get_autocommit(raw) == 0) sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

class Pass {
 public:
  Pass(WithDb with_db, Variant variant, const SupabaseConfig& config, const TokenCell& token,
       PassSize size = PassSize::Backlog)
      : m_with_db(std::move(with_db)), m_variant(variant), m_config(config), m_token(token), m_size(size) {}

  void run() {
    // One copy of the token for the whole pass: it decides whose rows go out, and they go out
    // with it. Rows of another member wait for that member's sign-in.
    m_batch_token = m_token.get().value_or("");
    m_member = token_member(std::string_view(m_batch_token));
    retry_held();
    replay_stops();
    // Full batches are followed at once by the next; a short batch, an empty one or the first
    // failure ends the pass.
    int64_t last_id = std::numeric_limits<int64_t>::min();
    for (;;) {
      std::vector<CachedSample> batch;
      const bool has_db = m_with_db([&](CacheDb& db) {
        auto r = get_unsynced(db, m_member);
        if (!r) {
          log_err("[cache] get_unsynced error: {}", r.error().detail);
          m_failed_read = true;
          return;
        }
        batch = std::move(r).value();
      });
      if (!has_db || m_failed_read || batch.empty()) return;
      // A row of the previous batch still unsynced (its marking failed) is not sent again now.
      if (batch.front().id <= last_id) return;
      if (!deliver(batch)) return;
      if (batch.size() < static_cast<size_t>(kUnsyncedBatchLimit) || m_size == PassSize::OneBatch) return;
      last_id = batch.back().id;
    }
  }

 private:
  // Whether an item recorded under `owner`'s sign-in may go out under this pass's.
  bool may_send(const std::optional<std::string>& owner) const { return !owner || owner == m_member; }

  // What the cache file refused to keep: into the cache when it takes it now, else straight to the
  // backend; what neither took stays in memory for the next pass.
  void retry_held() {
    HeldItems& held = held_items();
    if (held.empty()) return;
    std::vector<HeldSample> samples = held.take_samples();
    std::vector<HeldStop> stops = held.take_stops();
    // The cache's own age limit for unsynced samples holds in memory too.
    const std::string bound = rfc3339_utc(std::chrono::system_clock::now() - std::chrono::hours(24));
    std::erase_if(samples, [&](const HeldSample& h) { return h.sample.recorded_at < bound; });

    std::vector<HeldSample> left_samples;
    std::vector<HeldStop> left_stops;
    size_t stored = 0;
    const bool has_db = m_with_db([&](CacheDb& db) {
      for (auto& stop : stops) {
        if (keep_session_stop(db, stop.session_id, stop.ended_at, stop.owner))
          ++stored;
        else
          left_stops.push_back(std::move(stop));
      }
      for (auto& h : samples) {
        if (insert_sample(db, h.sample, h.owner))
          ++stored;
        else
          left_samples.push_back(std::move(h));
      }
    });
    if (!has_db) {
      left_samples = std::move(samples);
      left_stops = std::move(stops);
    }
    if (stored > 0) log_out("[cache] ✅ Stored {} held item(s) in the cache", stored);

    std::vector<HeldStop> kept_stops;
    for (auto& stop : left_stops) {
      if (!may_send(stop.owner)) {
        kept_stops.push_back(std::move(stop));
        continue;
      }
      const Json body = {{"p_ended_at", stop.ended_at}, {"p_session_id", stop.session_id}};
      auto r = net::supabase_post(m_config, "rpc/rpc_stop_session_v2", dump_json(body), m_batch_token);
      if (r) {
        log_out("[cache] ✅ Synced held session stop for session {}", stop.session_id);
        m_with_db([&](CacheDb& db) { (void)forget_open_session(db, stop.session_id); });
      } else if (r.error().is_refused_for_good() || r.error().is_procedure_not_found()) {
        log_err("[cache] ⚠️ Dropping the held stop of session {}: the backend refuses it for good ({}).",
                stop.session_id, r.error().pg_code.value_or(""));
      } else {
        log_err("[cache] Failed to sync held session stop for session {} (kept in memory): {}", stop.session_id,
                r.error().message);
        kept_stops.push_back(std::move(stop));
      }
    }

    std::vector<HeldSample> kept_samples;
    std::vector<CachedSample> sendable;
    std::vector<std::optional<std::string>> owners;
    for (auto& h : left_samples) {
      if (may_send(h.owner)) {
        sendable.push_back(CachedSample{0, h.sample, false});
        owners.push_back(h.owner);
      } else
        kept_samples.push_back(std::move(h));
    }
    for (size_t from = 0; from < sendable.size(); from += kUnsyncedBatchLimit) {
      const size_t to = std::min(sendable.size(), from + kUnsyncedBatchLimit);
      const std::vector<CachedSample> chunk(sendable.begin() + static_cast<std::ptrdiff_t>(from),
                                            sendable.begin() + static_cast<std::ptrdiff_t>(to));
      auto r = net::supabase_post(m_config, "activity_samples", dump_json(samples_to_json(chunk)), m_batch_token,
                                  std::string("resolution=ignore-duplicates"));
      if (r || r.error().is_duplicate_key()) {
        log_out("[cache] ✅ Synced {} held samples to Supabase", chunk.size());
      } else if (r.error().is_refused_for_good() || r.error().is_foreign_key_violation()) {
        log_err("[cache] ⚠️ The backend refuses {} held samples for good ({}: {}). Giving them up.", chunk.size(),
                r.error().pg_code.value_or(""), r.error().message);
      } else {
        log_err("[cache] sync of {} held samples failed (kept in memory): {}", sendable.size() - from,
                r.error().message);
        for (size_t i = from; i < sendable.size(); ++i) {
          kept_samples.push_back(HeldSample{sendable[i].sample, owners[i]});
        }
        break;
      }
    }
    held.put_back(std::move(kept_samples), std::move(kept_stops));
  }

  void replay_stops() {
    std::vector<PendingStop> stops;
    m_with_db([&](CacheDb& db) {
      if (auto r = get_pending_stops(db, m_member)) stops = std::move(r).value();
    });
    if (stops.empty()) return;
    const std::string& token = m_batch_token;
    for (const auto& stop : stops) {
      const Json body = {{"p_ended_at", stop.ended_at}, {"p_session_id", stop.session_id}};
      auto r = net::supabase_post(m_config, "rpc/rpc_stop_session_v2", dump_json(body), token);
      if (!r) {
        const RestError& e = r.error();
        log_err("[cache] Failed to sync offline session stop for session {}: {}", stop.session_id, e.message);
        // A stop refused for its time (22023: before the session's start) was taken on a clock that
        // was off from the backend's; it is never dropped, so the session is not left open.
        const bool refused_for_its_time = e.pg_code == "22023";
        if (refused_for_its_time && close_at_its_start(stop, token)) {
          log_out("[cache] ✅ Closed session {} at its start: its stored end was taken on a clock off from the "
                  "backend's",
                  stop.session_id);
          m_with_db([&](CacheDb& db) { (void)delete_pending_stop(db, stop.id); });
        } else if ((e.is_refused_for_good() && !refused_for_its_time) || e.is_procedure_not_found()) {
          // The session is unknown to the backend or not the signed-in member's: sending the stop
          // again can never succeed.
          log_err("[cache] ⚠️ Dropping the stop of session {}: the backend refuses it for good ({}).",
                  stop.session_id, e.pg_code.value_or(""));
          m_with_db([&](CacheDb& db) { (void)delete_pending_stop(db, stop.id); });
        } else if (e.is_http()) {
          m_with_db([&](CacheDb& db) { requeue_stop(db, stop); });
        }
        continue;
      }
      m_with_db([&](CacheDb& db) {
        (void)delete_pending_stop(db, stop.id);
        log_out("[cache] ✅ Synced offline session stop for session {}", stop.session_id);
      });
    }
  }

  // Nothing truer than the session's start is known of a stored end refused for its time: the
  // session is closed there. False when the start cannot be read or the stop is refused again; the
  // stop then stays for a later pass.
  bool close_at_its_start(const PendingStop& stop, const std::string& token) {
    // Session ids are UUIDs; anything else is not put into an address.
    const bool plain_id = !stop.session_id.empty() &&
                          stop.session_id.find_first_not_of("0123456789abcdefABCDEF-") == std::string::npos;
    if (!plain_id) return false;
    auto found = net::supabase_get(m_config, "sessions", "id=eq." + stop.session_id + "&select=started_at", token);
    if (!found) return false;
    const Json rows = Json::parse(found.value(), nullptr, /*allow_exceptions=*/false);
    if (!rows.is_array() || rows.empty() || !rows.front().is_object()) return false;
    const auto started = rows.front().find("started_at");
    if (started == rows.front().end() || !started->is_string()) return false;
    const Json body = {{"p_ended_at", started->get<std::string>()}, {"p_session_id", stop.session_id}};
    return net::supabase_post(m_config, "rpc/rpc_stop_session_v2", dump_json(body), token).ok();
  }

  // Uploads `rows` and settles them by the backend's answer. Returns false when the rows (and
  // what is left of the batch) stay for a later pass.
  bool deliver(const std::vector<CachedSample>& rows) {
    auto r = net::supabase_post(m_config, "activity_samples", dump_json(samples_to_json(rows)), m_batch_token,
                                std::string("resolution=ignore-duplicates"));
    if (r) {
      m_with_db([&](CacheDb& db) {
        auto marked = mark_synced(db, collect_sample_ids(rows));
        if (marked)
          log_out("[cache] ✅ Synced {} samples to Supabase", rows.size());
        else
          log_err("[cache] mark_synced error: {}", marked.error().detail);
      });
      return true;
    }
    const RestError& e = r.error();
    // The backend refuses a whole request for one row, so only a single row, or a single
    // session for a foreign-key refusal, can be settled from its answer; larger sets are split.
    if (e.is_duplicate_key()) {
      if (rows.size() > 1) return deliver_parts(rows);
      log_out("[cache] ⚠️ Conflict (already synced). Marking as synced locally.");
      m_with_db([&](CacheDb& db) { (void)mark_synced(db, collect_sample_ids(rows)); });
      return true;
    }
    if (e.is_foreign_key_violation()) {
      if (session_count(rows) > 1) return deliver_parts(rows);
      give_up_session(rows);
      return true;
    }
    // Rows the backend will never store (text it cannot hold, another member's session) must not
    // hold back the rows behind them: narrow the refusal down and give up only what it names. A
    // missing privilege depends on the session alone, so it settles a one-session set whole; data
    // and integrity errors depend on the row, so they are narrowed to single rows.
    if (e.is_refused_for_good()) {
      const bool per_session = e.pg_code == "42501";
      if (session_count(rows) > 1 || (!per_session && rows.size() > 1)) return deliver_parts(rows);
      give_up_refused(rows, e);
      return true;
    }
    log_err("[cache] sync failed (will retry): {}", e.message);
    return false;
  }

  void give_up_refused(const std::vector<CachedSample>& rows, const RestError& e) {
    if (rows.size() == 1) {
      log_err("[cache] ⚠️ The backend refuses sample {} of session {} for good ({}: {}). Giving it up.",
              rows.front().id, rows.front().sample.session_id, e.pg_code.value_or(""), e.message);
    } else {
      log_err("[cache] ⚠️ The backend refuses {} samples of session {} for good ({}: {}). Giving them up.",
              rows.size(), rows.front().sample.session_id, e.pg_code.value_or(""), e.message);
    }
    m_with_db([&](CacheDb& db) { (void)mark_synced(db, collect_sample_ids(rows)); });
  }

  // Splits by session when the rows span several, else into halves, and delivers each part.
  bool deliver_parts(const std::vector<CachedSample>& rows) {
    std::vector<std::vector<CachedSample>> parts;
    if (session_count(rows) > 1) {
      std::map<std::string, size_t> index;
      for (const auto& row : rows) {
        auto [it, fresh] = index.try_emplace(row.sample.session_id, parts.size());
        if (fresh) parts.emplace_back();
        parts[it->second].push_back(row);
      }
    } else {
      const auto mid = rows.begin() + static_cast<std::ptrdiff_t>(rows.size() / 2);
      parts.emplace_back(rows.begin(), mid);
      parts.emplace_back(mid, rows.end());
    }
    for (const auto& part : parts) {
      if (!deliver(part)) return false;
    }
    return true;
  }

  // The backend does not know this session: its samples can never be stored.
  void give_up_session(const std::vector<CachedSample>& rows) {
    if (m_variant == Variant::SharedHandle) {
      log_err(
          "[cache] ⚠️ FK violation — session_id not found. "
          "Discarding ALL stale samples for these sessions to unblock queue.");
      m_with_db([&](CacheDb& db) { mark_sessions_synced(db, {rows.front().sample.session_id}); });
    } else {
      log_err(
          "[cache] ⚠️ FK violation — session_id not found in sessions table. "
          "Discarding {} stale samples to unblock queue.",
          rows.size());
      m_with_db([&](CacheDb& db) { (void)mark_synced(db, collect_sample_ids(rows)); });
    }
  }

  static size_t session_count(const std::vector<CachedSample>& rows) {
    std::vector<std::string_view> seen;
    for (const auto& row : rows) {
      if (std::find(seen.begin(), seen.end(), row.sample.session_id) == seen.end())
        seen.push_back(row.sample.session_id);
    }
    return seen.size();
  }

  WithDb m_with_db;
  Variant m_variant;
  const SupabaseConfig& m_config;
  const TokenCell& m_token;
  PassSize m_size;
  std::string m_batch_token;
  std::optional<std::string> m_member;  // the signed-in user m_batch_token names
  bool m_failed_read = false;
};

}  // namespace

void sync_offline_data(const SharedCache& cache, const SupabaseConfig& config, const TokenCell& token, PassSize size) {
  std::unique_lock lock(g_sync_lock, std::try_to_lock);
  if (!lock.owns_lock() || !cache) return;
  WithDb with_db = [&cache](const std::function<void(CacheDb&)>& step) {
    auto guard = cache->lock();
    if (!guard) return false;
    step(*guard);
    return true;
  };
  Pass(std::move(with_db), Variant::SharedHandle, config, token, size).run();
}

void sync_offline_data_with(CacheDb& db, const SupabaseConfig& config, const TokenCell& token) {
  std::unique_lock lock(g_sync_lock, std::try_to_lock);
  if (!lock.owns_lock()) return;
  WithDb with_db = [&db](const std::function<void(CacheDb&)>& step) {
    step(db);
    return true;
  };
  Pass(std::move(with_db), Variant::OwnConnection, config, token).run();
}

Json samples_to_json(std::span<const CachedSample> batch) {
  // Samples carry the backend's time: their age is measured on that clock.
  return samples_to_json(batch, [] { return net::backend_now(); });
}

Json samples_to_json(std::span<const CachedSample> batch, const std::function<SystemTime()>& now) {
  Json out = Json::array();
  for (const auto& row : batch) {
    ActivitySample s = row.sample;
    if (!s.is_offline) {
      if (auto at = parse_rfc3339(s.recorded_at)) s.is_offline = now() - *at > kOfflineAfter;
    }
    out.push_back(to_upload_json(s));
  }
  return out;
}

std::vector<int64_t> collect_sample_ids(std::span<const CachedSample> batch) {
  std::vector<int64_t> ids;
  ids.reserve(batch.size());
  for (const auto& row : batch) ids.push_back(row.id);
  return ids;
}

void run_sync_loop(SupabaseConfig config, FlagCell running, TokenCell token) {
  run_sync_loop(std::move(config), std::move(running), std::move(token), SyncLoopOptions{});
}

void run_sync_loop(SupabaseConfig config, FlagCell running, TokenCell token, SyncLoopOptions options) {
  try {
    auto db = options.open_db();
    if (!db) {
      log_err("[cache] Failed to open DB: {}", db.error().detail);
      return;
    }
    for (;;) {
      std::this_thread::sleep_for(options.interval);
      if (!running.get()) break;
      try {
        reopen_if_moved(db.value());
        sync_offline_data_with(db.value(), config, token);
      } catch (const std::exception& e) {
        log_err("[cache] sync pass aborted: {}", e.what());
      } catch (...) {
        log_err("[cache] sync pass aborted");
      }
    }
  } catch (...) {
    // The loop thread must never unwind into the thread runtime.
  }
}

}  // namespace velgrove::cache
