// tracker/activity_sampler.cc — the sampler loop and its figures; sampler thread.
#include "tracker/activity_sampler.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <thread>

#include "cache/cache_db.h"
#include "cache/held_items.h"
#include "cache/owner.h"
#include "common/console.h"
#include "common/json.h"
#include "net/backend_clock.h"
#include "platform/address_probe.h"
#include "platform/x11_foreground_window.h"
#include "tracker/browser_domain.h"

namespace velgrove::tracker {

bool plan_records_windows(std::string_view plan) { return plan == "Trial" || plan == "Premium"; }

bool sample_is_idle(uint32_t clicks, uint32_t keys, uint32_t active_seconds) {
  return active_seconds == 0 || (clicks == 0 && keys == 0);
}

int32_t activity_percent(uint32_t clicks, uint32_t keys, uint32_t active_seconds, int64_t interval_ms) {
  if (clicks == 0 && keys == 0) return 0;
  // Single precision throughout: A / S, then × 100, capped, truncated toward zero.
  const float seconds = static_cast<float>(interval_ms / 1000);
  const float share = static_cast<float>(active_seconds) / seconds;
  const float percent = std::fmin(share * 100.0f, 100.0f);
  return static_cast<int32_t>(percent);
}

cache::ActivitySample build_sample(const std::string& session_id, std::string recorded_at, uint32_t clicks,
                                   uint32_t keys, uint32_t active_seconds, int64_t interval_ms,
                                   const ActiveWindow& window, std::string domain) {
  cache::ActivitySample s;
  s.session_id = session_id;
  s.recorded_at = std::move(recorded_at);
  s.mouse_clicks = clicks;
  s.key_presses = keys;
  s.app_name = window.app_name;
  s.window_title = window.window_title;
  s.domain = std::move(domain);
  s.idle = sample_is_idle(clicks, keys, active_seconds);
  s.activity_percent = activity_percent(clicks, keys, active_seconds, interval_ms);
  s.is_offline = false;
  return s;
}

namespace {

// Memory between the samples of one sampler: the last probed title and the domain found for it.
struct DomainMemory {
  std::optional<std::string> title;
  std::string domain;
};

// Waits out one interval in one-second steps. False when the sampler must end.
bool wait_interval(const SamplerInputs& in, const SamplerServices& sv, uint64_t generation) {
  const int64_t ticks = in.interval_ms / 1000;
  int64_t tick = 0;
  do {
    sv.sleep(std::chrono::seconds(1));
    if (!in.tracking_active.get() || !in.generation->is_current(generation)) return false;
    ++tick;
  } while (tick < ticks);
  return true;
}

// `owner`: the signed-in user the sampler was started under; its samples go out only under that sign-in.
void take_one_sample(const SamplerInputs& in, const SamplerServices& sv, DomainMemory& memory,
                     const std::optional<std::string>& owner) {
  ActivityCounters& counters = *in.counters;
  const uint32_t clicks = counters.mouse_clicks.exchange(0);
  const uint32_t keys = counters.key_presses.exchange(0);
  const uint32_t active = counters.active_seconds.exchange(0);

  ActiveWindow window{"", "", 0};
  std::string domain;
  if (plan_records_windows(in.plan)) {
    window = sv.active_window();
    if (!memory.title || *memory.title != window.window_title) {
      domain = sv.browser_domain(window);
      memory.title = window.window_title;
      memory.domain = domain;
    } else {
      domain = memory.domain;
    }
  }

  cache::ActivitySample sample = build_sample(in.session_id, rfc3339_utc(sv.now()), clicks, keys, active,
                                              in.interval_ms, window, std::move(domain));

  try {
    if (sv.events) sv.events->emit("tracking-sample", cache::to_event_json(sample));
  } catch (...) {
    // A failed emission never stops the cache and upload steps.
  }

  bool cached = false;
  if (in.cache) {
    cache::CacheHandle::Guard guard = in.cache->lock();
    if (guard) {
      cached = true;
      Status<> inserted = cache::insert_sample(*guard, sample, owner);
      if (!inserted.ok()) {
        log_err("[tracker] cache write error: {}", inserted.error().detail);
        // Kept in memory instead; the sync pass below stores it or sends it directly.
        log_err("[tracker] ⚠️ The sample of {} is held in memory until it is stored or sent.", sample.recorded_at);
        cache::held_items().hold(cache::HeldSample{sample, owner});
      }
    }
  }
  if (cached) {
    sv.sync_pass();
    return;
  }
  Json body = Json::array({cache::to_upload_json(sample)});
  std::optional<std::string> token = in.auth_token.get();
  sv.post_samples(dump_json(body), token);
}

}  // namespace

void run_sample_loop(SamplerInputs inputs, SamplerServices services, uint64_t generation) {
  if (!inputs.generation) inputs.generation = process_sampler_generation();
  DomainMemory memory;
  const std::optional<std::string> owner = cache::token_member(inputs.auth_token.get());
  for (;;) {
    try {
      if (!wait_interval(inputs, services, generation)) return;
      take_one_sample(inputs, services, memory, owner);
    } catch (const std::exception& e) {
      log_err("[tracker] ❌ sample failed: {}", e.what());
    } catch (...) {
      log_err("[tracker] ❌ sample failed");
    }
  }
}

void start_sample_loop(SamplerInputs inputs, SamplerServices services) {
  if (!inputs.generation) inputs.generation = process_sampler_generation();
  const uint64_t generation = inputs.generation->begin();
  try {
    std::thread(run_sample_loop, std::move(inputs), std::move(services), generation).detach();
  } catch (const std::exception& e) {
    log_err("[tracker] ❌ sampler could not start: {}", e.what());
  }
}

std::shared_ptr<SamplerGeneration> process_sampler_generation() {
  static const auto shared = std::make_shared<SamplerGeneration>();
  return shared;
}

SamplerServices real_sampler_services(std::shared_ptr<EventSink> events, net::SupabaseConfig config,
                                      std::function<void()> sync_pass) {
  SamplerServices sv;
  sv.events = std::move(events);
  // Samples are recorded on the backend's clock, which places them in their session.
  sv.now = [] { return net::backend_now(); };
  sv.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  // Each sampler gets its own display connection and probe; only its thread uses them.
  auto window_query = std::make_shared<platform::X11ForegroundWindow>();
  sv.active_window = [window_query] { return get_active_window_info(*window_query); };
  auto address_probe = std::make_shared<platform::AtspiAddressProbe>();
  sv.browser_domain = [address_probe](const ActiveWindow& w) {
    return detect_browser_domain(w.app_name, w.window_title, w.pid, *address_probe);
  };
  sv.sync_pass = sync_pass ? std::move(sync_pass) : [] {};
  sv.post_samples = [config = std::move(config)](const std::string& body,
                                                 const std::optional<std::string>& token) {
    // The sample is not kept anywhere: success or failure, the result is dropped.
    (void)net::supabase_post(config, "activity_samples", body, token,
                             std::string("resolution=ignore-duplicates"));
  };
  return sv;
}

}  // namespace velgrove::tracker
