// tracker/activity_sampler.h — the once-an-interval activity sampler: takes the input counts,
// probes the foreground window on the plans that allow it, emits `tracking-sample`, stores the
// sample in the cache and runs a sync pass. Each sampler owns one detached thread; at most one
// sampler per SamplerGeneration runs at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cache/activity_sample.h"
#include "cache/cache_handle.h"
#include "common/event_sink.h"
#include "common/shared_cell.h"
#include "common/time_text.h"
#include "net/rest_client.h"
#include "tracker/activity_counters.h"
#include "tracker/window_info.h"

namespace velgrove::tracker {

inline constexpr int64_t SAMPLE_INTERVAL_MS = 60'000;

// The plans on which samples carry the application, the window title and the domain: exactly
// these texts, case-sensitive.
bool plan_records_windows(std::string_view plan);

// The activity figures of one interval from the counts taken (clicks, key presses, active
// seconds) and the interval in milliseconds.
bool sample_is_idle(uint32_t clicks, uint32_t keys, uint32_t active_seconds);
int32_t activity_percent(uint32_t clicks, uint32_t keys, uint32_t active_seconds, int64_t interval_ms);

// Which sampler is the current one. Starting a sampler makes it current; an earlier sampler
// sees at its next one-second tick that it is no longer current and ends, so a pause and resume
// (or a new session) within the same second never leaves two samplers running.
class SamplerGeneration {
 public:
  uint64_t begin() { return m_current.fetch_add(1) + 1; }
  bool is_current(uint64_t generation) const { return m_current.load() == generation; }

 private:
  std::atomic<uint64_t> m_current{0};
};

// What a sampler holds for its whole life, copied or shared when it starts.
struct SamplerInputs {
  std::string plan;        // copied at start; a later plan change does not reach a running sampler
  std::string session_id;  // the backend session the samples belong to
  net::SupabaseConfig config;
  FlagCell tracking_active;  // the shared cell; read once per one-second tick
  SharedCounters counters;
  cache::SharedCache cache;  // a handle without a connection (or null): samples are posted directly
  TokenCell auth_token;      // the shared cell; copied before each direct upload
  int64_t interval_ms = SAMPLE_INTERVAL_MS;
  // Shared by every sampler of the process (the session commands keep one).
  std::shared_ptr<SamplerGeneration> generation;
};

// The sampler's collaborators; tests replace them to run in virtual time.
struct SamplerServices {
  std::shared_ptr<EventSink> events;
  std::function<SystemTime()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  // The foreground window ("Unknown" texts when the query fails).
  std::function<ActiveWindow()> active_window;
  // The domain of a browser window (empty for other programs).
  std::function<std::string(const ActiveWindow&)> browser_domain;
  // One sync pass over the cache (uploads at most one batch; returns at once while another runs).
  std::function<void()> sync_pass;
  // The direct upload without a cache: POST `body` to "activity_samples"; the result is dropped.
  std::function<void(const std::string& body, const std::optional<std::string>& token)> post_samples;
};

// The real collaborators: system clock and sleep, the X11 window query, the accessibility
// address probe, supabase_post with `config`. `sync_pass` is the caller's (it binds the cache,
// the configuration and the token cell).
SamplerServices real_sampler_services(std::shared_ptr<EventSink> events, net::SupabaseConfig config,
                                      std::function<void()> sync_pass);

// The thread body. Runs until the tracking-active flag reads false at a tick, or a later
// sampler of the same generation object has started.
void run_sample_loop(SamplerInputs inputs, SamplerServices services, uint64_t generation);

// Makes this sampler the current one and starts run_sample_loop on a detached thread; returns
// at once. `inputs.generation` null: the process's shared generation object is used.
void start_sample_loop(SamplerInputs inputs, SamplerServices services);

// The process-wide generation object used when a caller brings none.
std::shared_ptr<SamplerGeneration> process_sampler_generation();

// Builds one sample from the counts taken and what the probes found; `recorded_at` is given.
cache::ActivitySample build_sample(const std::string& session_id, std::string recorded_at, uint32_t clicks,
                                   uint32_t keys, uint32_t active_seconds, int64_t interval_ms,
                                   const ActiveWindow& window, std::string domain);

}  // namespace velgrove::tracker
