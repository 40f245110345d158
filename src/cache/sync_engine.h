// cache/sync_engine.h — delivers what the offline cache holds to the backend: replays stored
// session stops and uploads unsynced samples in batches. A pass runs on its caller's thread and
// blocks on the network; only one pass of the whole process works at a time (a second one returns
// at once). run_sync_loop is the body of the always-on sync thread.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <vector>

#include "cache/cache_db.h"
#include "cache/cache_handle.h"
#include "common/json.h"
#include "common/shared_cell.h"
#include "common/time_text.h"
#include "net/rest_client.h"

namespace velgrove::cache {

// One pass on the shared cache: first stores in the cache (or sends directly) what the cache
// refused earlier and was held in memory (cache/held_items.h), replays up to 10 stored stops, then
// uploads unsynced samples in batches of 50, the next batch at once while full batches are stored,
// and marks what the backend stored (or refused for good) as synced; the first failure ends it.
// Only what the token's member recorded (and rows of older programs, which name no member) goes
// out: another member's rows wait for that member's sign-in (cache/owner.h). The cache lock is
// taken only for local steps, never across a request; no AppState lock is taken, so a caller may
// hold its own locks around the pass. With an empty handle the pass does nothing. Returns at once,
// silently, when another pass is running. Outcomes are printed, nothing is returned.
// `OneBatch` limits the upload to one batch: for the passes a stop or the exit makes on the main
// thread just before their own call, which must not wait for a whole backlog.
enum class PassSize { Backlog, OneBatch };
void sync_offline_data(const SharedCache& cache, const net::SupabaseConfig& config, const TokenCell& token,
                       PassSize size = PassSize::Backlog);

// The same pass on a connection owned by the calling thread (the sync loop's own).
void sync_offline_data_with(CacheDb& db, const net::SupabaseConfig& config, const TokenCell& token);

// Upload objects for a batch, in batch order: the ten sample keys sorted; `is_offline` is also
// true when recorded_at reads as RFC 3339 and lies more than 180 s before now (read per object).
Json samples_to_json(std::span<const CachedSample> batch);
Json samples_to_json(std::span<const CachedSample> batch, const std::function<SystemTime()>& now);

// The batch's row ids, in batch order.
std::vector<int64_t> collect_sample_ids(std::span<const CachedSample> batch);

// Settings of the always-on loop; tests shorten the interval and pick the file.
struct SyncLoopOptions {
  std::chrono::milliseconds interval{30'000};
  std::function<Result<CacheDb>()> open_db = [] { return open_cache_db(); };
};

// Thread body of the always-on sync loop: opens its own connection (on failure prints
// "[cache] Failed to open DB: {}" and returns), then every interval, while `running` holds true,
// runs sync_offline_data_with with the `config` it was started with and the current token.
// Returns after the first wake-up that finds `running` false.
void run_sync_loop(net::SupabaseConfig config, FlagCell running, TokenCell token);
void run_sync_loop(net::SupabaseConfig config, FlagCell running, TokenCell token, SyncLoopOptions options);

}  // namespace velgrove::cache
