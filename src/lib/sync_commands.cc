// lib/sync_commands.cc — set_auth_token, sync_now, discard_idle_cache and the start-up sync thread.
#include "lib/sync_commands.h"

#include "cache/cache_db.h"
#include "common/console.h"
#include "common/time_text.h"

#include <chrono>
#include <exception>
#include <thread>

namespace velgrove::lib {

namespace {

// Starts `body` on a new detached thread. A body that throws ends its thread quietly after one
// console line instead of ending the process.
template <typename F>
void spawn_detached(std::string_view what, F body) {
  try {
    std::thread([what = std::string(what), body = std::move(body)]() mutable {
      try {
        body();
      } catch (const std::exception& e) {
        log_err("[lib] ❌ {} ended with an error: {}", what, e.what());
      } catch (...) {
        log_err("[lib] ❌ {} ended with an unknown error", what);
      }
    }).detach();
  } catch (const std::exception& e) {
    log_err("[lib] ❌ Could not start {}: {}", what, e.what());
  }
}

// Reads exactly `n` decimal digits at `pos`.
bool read_digits(std::string_view s, std::size_t& pos, int n, int& out) {
  if (pos + static_cast<std::size_t>(n) > s.size()) return false;
  out = 0;
  for (int i = 0; i < n; ++i) {
    const char c = s[pos + static_cast<std::size_t>(i)];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += static_cast<std::size_t>(n);
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::optional<std::string> to_cache_time_text(std::string_view iso) {
  using namespace std::chrono;
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!read_digits(iso, pos, 4, y) || !expect(iso, pos, '-') || !read_digits(iso, pos, 2, mo) ||
      !expect(iso, pos, '-') || !read_digits(iso, pos, 2, d)) {
    return std::nullopt;
  }
  if (pos >= iso.size() || (iso[pos] != 'T' && iso[pos] != 't')) return std::nullopt;
  ++pos;
  if (!read_digits(iso, pos, 2, h) || !expect(iso, pos, ':') || !read_digits(iso, pos, 2, mi) ||
      !expect(iso, pos, ':') || !read_digits(iso, pos, 2, sec)) {
    return std::nullopt;
  }
  int64_t nanos = 0;
  if (pos < iso.size() && iso[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < iso.size() && iso[pos] >= '0' && iso[pos] <= '9') {
      if (++digits > 9) return std::nullopt;
      nanos = nanos * 10 + (iso[pos] - '0');
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  int offset_minutes = 0;
  if (pos < iso.size() && (iso[pos] == 'Z' || iso[pos] == 'z')) {
    ++pos;
  } else if (pos < iso.size() && (iso[pos] == '+' || iso[pos] == '-')) {
    const int sign = iso[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0;
    if (!read_digits(iso, pos, 2, oh) || !expect(iso, pos, ':') || !read_digits(iso, pos, 2, om)) {
      return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (pos != iso.size()) return std::nullopt;

  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  const auto t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + nanoseconds{nanos} - minutes{offset_minutes};
  return rfc3339_utc(time_point_cast<SystemTime::duration>(t));
}

void run_startup_sync(const cache::SharedCache& cache, const net::SupabaseConfig& config, const TokenCell& token,
                      const SyncEngine& engine) {
  log_out("[lib] 🔄 Startup sync: flushing any leftover offline samples...");
  if (engine.sync_offline_data) engine.sync_offline_data(cache, config, token);
}

void set_auth_token(ManagedState& state, std::string token, const std::optional<std::string>& supabase_url,
                    const std::optional<std::string>& supabase_anon_key) {
  set_auth_token(state, std::move(token), supabase_url, supabase_anon_key, SyncEngine::standard());
}

void set_auth_token(ManagedState& state, std::string token, const std::optional<std::string>& supabase_url,
                    const std::optional<std::string>& supabase_anon_key, const SyncEngine& engine) {
  net::SupabaseConfig config;
  TokenCell token_cell;
  FlagCell loop_running;
  cache::SharedCache cache;
  {
    auto s = state.lock();
    s->auth_token.set(std::move(token));
    // An absent or empty URL or key never clears the stored one.
    if (supabase_url && !supabase_url->empty()) s->supabase_url = *supabase_url;
    if (supabase_anon_key && !supabase_anon_key->empty()) s->supabase_anon_key = *supabase_anon_key;
    config = s->supabase_config();
    token_cell = s->auth_token;
    loop_running = s->sync_loop_running;
    cache = s->cache;
  }

  // Test and set in one step: of two calls, only one can start the loop.
  if (!loop_running.exchange(true)) {
    log_out("[lib] 🔄 Starting always-on sync loop (app lifetime).");
    spawn_detached("the sync loop", [engine, config, loop_running, token_cell] {
      if (engine.run_sync_loop) engine.run_sync_loop(config, loop_running, token_cell);
    });
  }
  spawn_detached("the start-up sync", [engine, config, cache, token_cell] {
    run_startup_sync(cache, config, token_cell, engine);
  });
}

std::string sync_now(ManagedState& state) { return sync_now(state, SyncEngine::standard()); }

std::string sync_now(ManagedState& state, const SyncEngine& engine) {
  auto s = state.lock();  // held for the whole pass
  const net::SupabaseConfig config = s->supabase_config();
  try {
    if (engine.sync_offline_data) engine.sync_offline_data(s->cache, config, s->auth_token);
  } catch (const std::exception& e) {
    log_err("[lib] ❌ Sync pass ended with an error: {}", e.what());
  } catch (...) {
    log_err("[lib] ❌ Sync pass ended with an unknown error");
  }
  return kSyncTriggered;
}

Result<int64_t> discard_idle_cache(ManagedState& state, std::string_view session_id, std::string_view after_iso) {
  // The cache keeps its times in one UTC form whose text order is time order; the page writes
  // the cut-off in another ("…T10:00:00.000Z"), which compared as text puts rows of the cut-off's
  // own second and millisecond on the wrong side. Compare in the cache's form; a cut-off that does
  // not read as a time is compared as given.
  const std::optional<std::string> normalised = to_cache_time_text(after_iso);
  const std::string_view cutoff = normalised ? std::string_view(*normalised) : after_iso;

  auto s = state.lock();
  auto guard = s->cache->lock();
  if (!guard) return int64_t{0};
  return cache::delete_session_samples_from(*guard, session_id, cutoff);
}

}  // namespace velgrove::lib
