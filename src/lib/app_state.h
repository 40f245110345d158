// lib/app_state.h — the one application state record and the state mutex around it.
//
// Lock order, everywhere: the state mutex first; then SYNC_LOCK (only ever tried); then, one at a
// time and only for one local step or one copy, the lock of the cache handle or of one shared
// cell. No cache or cell lock is held across a network call. Worker threads never take the state
// mutex: they get their own references to the cells (and copies of the texts) when they start.
// The main thread owns the record; besides it only the idle-return watcher takes the state mutex.
#pragma once

#include "cache/cache_db.h"
#include "cache/cache_handle.h"
#include "common/result.h"
#include "common/shared_cell.h"
#include "net/rest_client.h"
#include "tracker/activity_counters.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velgrove::lib {

// The plan text before the organisation's plan is known.
inline constexpr const char* kInitialPlan = "Basic";

struct AppState {
  // Plain fields: only ever touched with the state mutex held.
  std::string supabase_url;
  std::string supabase_anon_key;
  std::optional<std::string> session_id;
  std::optional<std::string> user_id;
  std::optional<std::string> organization_id;
  // Shared cells: each behind its own mutex, handed to workers by reference.
  TokenCell auth_token;
  FlagCell tracking_active{false};
  FlagCell sync_loop_running{false};
  tracker::SharedCounters activity_counters = std::make_shared<tracker::ActivityCounters>();
  cache::SharedCache cache = cache::make_cache_handle(std::nullopt);
  FlagCell idle_monitoring{false};
  SharedCell<std::string> plan_type{std::string(kInitialPlan)};

  // Where create() gets its cache connection and environment values from.
  struct Sources {
    std::function<Result<cache::CacheDb>()> open_cache;
    // The raw value of an environment variable, or nullopt when unset.
    std::function<std::optional<std::string>(const char* name)> read_env;
  };
  // The real cache file and process environment.
  static Sources system_sources();

  // Opens the offline cache (on failure prints "[cache] DB init error: {}" on stderr and goes on
  // without a connection), then reads VITE_SUPABASE_URL and VITE_SUPABASE_ANON_KEY (empty when
  // unset or not valid UTF-8). Never fails.
  static AppState create();
  static AppState create(const Sources& sources);

  // The backend settings as they stand now; call with the state mutex held.
  net::SupabaseConfig supabase_config() const { return net::SupabaseConfig{supabase_url, supabase_anon_key}; }
};

// The state mutex and the record it guards: the application's managed state, created once and
// kept for the life of the process.
class ManagedState {
 public:
  // The state mutex, held for as long as the guard lives.
  class Guard {
   public:
    AppState& operator*() const { return *m_state; }
    AppState* operator->() const { return m_state; }

   private:
    friend class ManagedState;
    Guard(std::mutex& m, AppState* s) : m_lock(m), m_state(s) {}
    std::unique_lock<std::mutex> m_lock;
    AppState* m_state;
  };

  explicit ManagedState(AppState state) : m_state(std::move(state)) {}
  ManagedState(const ManagedState&) = delete;
  ManagedState& operator=(const ManagedState&) = delete;

  Guard lock() { return Guard(m_mutex, &m_state); }

 private:
  std::mutex m_mutex;
  AppState m_state;
};

}  // namespace velgrove::lib
