// lib/app_state.cc — building the application state at start-up; main thread.
#include "lib/app_state.h"

#include "common/console.h"
#include "common/json.h"

#include <cstdlib>

namespace velgrove::lib {

namespace {

// The variable's value when it is set and valid UTF-8; empty text otherwise.
std::string env_text(const AppState::Sources& sources, const char* name) {
  const std::optional<std::string> raw = sources.read_env ? sources.read_env(name) : std::nullopt;
  if (!raw) return {};
  if (lossy_utf8(*raw) != *raw) return {};
  return *raw;
}

}  // namespace

AppState::Sources AppState::system_sources() {
  return Sources{
      [] { return cache::open_cache_db(); },
      [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (v == nullptr) return std::nullopt;
        return std::string(v);
      },
  };
}

AppState AppState::create() { return create(system_sources()); }

AppState AppState::create(const Sources& sources) {
  // The cache first, so it is opened, migrated and pruned before anything else starts.
  std::optional<cache::CacheDb> db;
  if (sources.open_cache) {
    Result<cache::CacheDb> opened = sources.open_cache();
    if (opened.ok()) {
      db.emplace(std::move(opened).value());
    } else {
      log_err("[cache] DB init error: {}", opened.error().detail);
    }
  }

  AppState state;
  state.supabase_url = env_text(sources, "VITE_SUPABASE_URL");
  state.supabase_anon_key = env_text(sources, "VITE_SUPABASE_ANON_KEY");
  state.cache = cache::make_cache_handle(std::move(db));
  return state;
}

}  // namespace velgrove::lib
