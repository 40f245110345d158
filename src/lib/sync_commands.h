// lib/sync_commands.h — the page's token hand-over and the two commands that touch the offline
// store directly: set_auth_token, sync_now and discard_idle_cache. Called on the main thread by the
// command dispatcher with already-checked arguments; they start detached worker threads.
#pragma once

#include "cache/cache_handle.h"
#include "common/result.h"
#include "common/shared_cell.h"
#include "lib/app_state.h"
#include "net/rest_client.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velgrove::lib {

// The result text of sync_now, whatever the pass did.
inline constexpr const char* kSyncTriggered = "Sync triggered";

// The two entry points of the sync engine these commands start. The real engine comes from
// standard(); tests put recording fakes in its place.
struct SyncEngine {
  // One pass on the shared cache handle, on the calling thread; returns at once when another pass
  // is running.
  std::function<void(const cache::SharedCache&, const net::SupabaseConfig&, const TokenCell&)> sync_offline_data;
  // The always-on loop (thread body): keeps `config` for its whole life, reads the token cell at
  // every pass and ends once `running` reads false.
  std::function<void(net::SupabaseConfig config, FlagCell running, TokenCell token)> run_sync_loop;

  static SyncEngine standard();
};

// Stores the token (an empty one included) and any non-empty URL and key, starts the always-on
// sync loop on the first call of the process (the one that finds sync_loop_running clear), and
// starts a one-shot start-up sync on every call. Returns without waiting for either thread.
void set_auth_token(ManagedState& state, std::string token, const std::optional<std::string>& supabase_url,
                    const std::optional<std::string>& supabase_anon_key);
void set_auth_token(ManagedState& state, std::string token, const std::optional<std::string>& supabase_url,
                    const std::optional<std::string>& supabase_anon_key, const SyncEngine& engine);

// Runs one sync pass on this thread with the state mutex held for the whole pass; always gives
// "Sync triggered".
std::string sync_now(ManagedState& state);
std::string sync_now(ManagedState& state, const SyncEngine& engine);

// Deletes the cached samples of `session_id` recorded at or after `after_iso` (an ISO 8601 time,
// as the page writes it: "2026-03-01T10:00:00.000Z"), synced or not. Gives the number of rows
// deleted (0 without a cache) or the database's error text.
Result<int64_t> discard_idle_cache(ManagedState& state, std::string_view session_id, std::string_view after_iso);

// The one-shot start-up sync (thread body): announces itself and runs one pass.
void run_startup_sync(const cache::SharedCache& cache, const net::SupabaseConfig& config, const TokenCell& token,
                      const SyncEngine& engine);

// `iso` (date, "T", time with an optional fraction of up to 9 digits, then "Z" or an offset
// "+HH:MM"/"-HH:MM") rewritten in the cache's own UTC form (see common/time_text.h), in which text
// order is time order; nullopt when `iso` does not read that way.
std::optional<std::string> to_cache_time_text(std::string_view iso);

}  // namespace velgrove::lib
