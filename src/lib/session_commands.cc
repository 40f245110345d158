// lib/session_commands.cc — opening, pausing, resuming and closing tracking sessions; main thread.
#include "lib/session_commands.h"

#include "cache/cache_db.h"
#include "cache/held_items.h"
#include "cache/owner.h"
#include "cache/sync_engine.h"
#include "common/console.h"
#include "common/run_id.h"
#include "lib/ip_services.h"
#include "net/backend_clock.h"
#include "tracker/activity_sampler.h"
#include "tracker/input_listener.h"
#include "tracker/screenshot.h"

#include <fmt/format.h>
#include <unistd.h>

namespace velgrove::lib {
namespace {

TrackingResponse respond(std::string status, std::optional<std::string> session_id = std::nullopt,
                         std::optional<std::string> error = std::nullopt) {
  return TrackingResponse{std::move(status), std::move(session_id), std::move(error)};
}

// The organisation and plan of a project, from the answer of the project lookup.
struct ProjectInfo {
  std::optional<std::string> organization_id;
  std::string plan = kInitialPlan;
};

ProjectInfo read_project_lookup(const std::string& body) {
  ProjectInfo info;
  const Json answer = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!answer.is_array() || answer.empty()) return info;  // unreadable text counts as an empty array
  const Json& row = answer.front();
  if (!row.is_object()) return info;
  if (auto org = row.find("organization_id"); org != row.end() && org->is_string()) {
    info.organization_id = org->get<std::string>();
  }
  if (auto orgs = row.find("organizations"); orgs != row.end() && orgs->is_object()) {
    if (auto plan = orgs->find("plan_type"); plan != orgs->end() && plan->is_string()) {
      info.plan = plan->get<std::string>();
    }
  }
  return info;
}

std::string describe_optional(const std::optional<std::string>& value) {
  return value ? fmt::format("Some(\"{}\")", *value) : std::string("None");
}

// Stores a stop that could not reach the backend, for the sync passes to replay with its time,
// under the sign-in it was made with (`token`). A stop the cache cannot keep is held in memory and
// retried by the passes instead.
void keep_pending_stop(const cache::SharedCache& cache, const std::string& session_id, const std::string& ended_at,
                       const std::optional<std::string>& token) {
  const std::optional<std::string> owner = cache::token_member(token);
  Status<> kept = Error{Error::Code::Database, "no cache"};
  if (cache) {
    if (auto db = cache->lock()) kept = cache::keep_session_stop(*db, session_id, ended_at, owner);
  }
  if (kept) return;
  log_out("[lib] ⚠️ The stop of session {} could not be kept in the cache ({}); holding it in memory and retrying.",
          session_id, kept.error().detail);
  cache::held_items().hold(cache::HeldStop{session_id, ended_at, owner});
}

// The session is closed on the backend: a later start has nothing to close for it.
void forget_open_session(const cache::SharedCache& cache, const std::string& session_id) {
  if (!cache) return;
  auto db = cache->lock();
  if (!db) return;
  (void)cache::forget_open_session(*db, session_id);
}

SystemTime now_of(const SessionServices& services) {
  return services.now ? services.now() : std::chrono::system_clock::now();
}

// --- Starts whose answer may be lost -------------------------------------------------------------
// The program draws the new session's id itself and records the session as open before it asks the
// backend, which starts the session under that id (a start sent again with the same id gives the
// same session). Whatever becomes of the answer (too late, cut off, the program killed while it
// waits), the cache knows a session that may have begun, and it is closed: at once when the answer
// is lost, by the next run when this one is killed, by the quick ending when it runs out of time.

// A new session id: a random (version 4) UUID.
std::string draw_session_id() {
  std::string hex = random_hex_id();
  hex[12] = '4';
  hex[16] = "89ab"[hex[16] % 4];
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

struct StartAttempt {
  std::string session_id;  // empty: no id sent
  std::string started_at;
  std::string token;  // the sign-in the start was asked with
};

enum class StartOutcome {
  Refused,  // the backend answered that it started nothing (or another id): forget the attempt
  Lost,     // the backend may have started it: keep its stop, at the attempt's time
};

// A refusal the backend gave in words: nothing was started. A time limit, a broken answer, or a
// server error on the way (a gateway's 502/504) leave it open whether the session began.
bool refused_for_sure(const net::RestError& e) { return e.is_http() && e.status >= 400 && e.status < 500; }

// Records the session as open under the member who asks for it (`token`'s sign-in).
void record_open(const cache::SharedCache& cache, const std::string& session_id, const std::string& started_at,
                 const std::string& token) {
  if (!cache) return;
  if (auto db = cache->lock()) {
    (void)cache::record_open_session(*db, session_id, started_at, ::getpid(), this_run_id());
    (void)cache::set_open_session_owner(*db, session_id, cache::token_member(std::string_view(token)));
  }
}

StartAttempt begin_start_attempt(const cache::SharedCache& cache, const SessionServices& services,
                                 const std::string& token) {
  StartAttempt attempt{draw_session_id(), rfc3339_utc(now_of(services)), token};
  record_open(cache, attempt.session_id, attempt.started_at, token);
  return attempt;
}

void settle_start_attempt(const cache::SharedCache& cache, const StartAttempt& attempt, StartOutcome outcome) {
  if (attempt.session_id.empty()) return;
  if (outcome == StartOutcome::Refused) {
    forget_open_session(cache, attempt.session_id);
    return;
  }
  // Closed at the time it was asked for: the backend takes an end just before a session's start as
  // its start, and answers a session it never began as unknown, which drops the stop.
  log_out("[lib] ⚠️ The start of session {} got no usable answer; closing it should the backend have begun it",
          attempt.session_id);
  keep_pending_stop(cache, attempt.session_id, attempt.started_at, attempt.token);
}

}  // namespace

OrderedJson TrackingResponse::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["status"] = status;
  if (session_id) j["session_id"] = *session_id;
  if (error) j["error"] = *error;
  return j;
}

std::string encode_query_value(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

bool plan_has_screenshots(std::string_view plan) { return plan == "Trial" || plan == "Premium"; }

TrackingResponse start_tracking(ManagedState& state, const SessionServices& services, const std::string& project_id,
                                const std::string& user_id, const std::string& token) {
  net::SupabaseConfig config;
  FlagCell tracking_active;
  TokenCell auth_token;
  tracker::SharedCounters counters;
  cache::SharedCache cache;
  {
    auto s = state.lock();
    if (s->tracking_active.get()) return respond("running", s->session_id);
    s->auth_token.set(token);
    config = s->supabase_config();
    tracking_active = s->tracking_active;
    auth_token = s->auth_token;
    counters = s->activity_counters;
    cache = s->cache;
  }

  const std::optional<std::string> token_arg = token;
  ProjectInfo project;
  const std::string query =
      fmt::format("id=eq.{}&select=organization_id,organizations(plan_type)", encode_query_value(project_id));
  if (auto lookup = net::supabase_get(config, "projects", query, token_arg); lookup.ok()) {
    project = read_project_lookup(lookup.value());
    log_out("[lib] 🔍 Organization lookup for project {}: {}, Plan: {}", project_id,
            describe_optional(project.organization_id), project.plan);
  } else {
    log_out("[lib] ❌ Organization lookup FAILED for project {}: {}", project_id, lookup.error().message);
    // Not an answer about the project: the backend was out of reach, and the page says so.
    if (lookup.error().kind == net::RestError::Kind::Transport) {
      return respond("error", std::nullopt, lookup.error().message);
    }
  }
  if (!project.organization_id) return respond("error", std::nullopt, std::string(kNotLinkedError));

  const std::optional<std::string> public_ip = services.public_ip ? services.public_ip() : std::nullopt;
  Json body;
  body["p_app_version"] = kAppVersion;
  body["p_ip_address"] = public_ip ? Json(*public_ip) : Json(nullptr);
  body["p_organization_id"] = *project.organization_id;
  body["p_os_platform"] = kOsPlatform;
  body["p_project_id"] = project_id;
  body["p_user_id"] = user_id;
  StartAttempt attempt = begin_start_attempt(cache, services, token);
  body["p_session_id"] = attempt.session_id;
  auto started = net::supabase_post(config, "rpc/rpc_start_session", dump_json(body), token_arg);
  if (!started.ok() && started.error().pg_code == "PGRST202") {
    // A backend that does not take the id yet: start as before, without it.
    settle_start_attempt(cache, attempt, StartOutcome::Refused);
    body.erase("p_session_id");
    attempt = StartAttempt{};
    started = net::supabase_post(config, "rpc/rpc_start_session", dump_json(body), token_arg);
  }
  if (!started.ok()) {
    settle_start_attempt(cache, attempt, refused_for_sure(started.error()) ? StartOutcome::Refused : StartOutcome::Lost);
    return respond("error", std::nullopt, started.error().message);
  }
  auto row = net::SupabaseSessionRow::from_json(started.value());
  if (!row.ok()) {
    settle_start_attempt(cache, attempt, StartOutcome::Lost);  // accepted, but which session is unknown
    return respond("error", std::nullopt,
                   fmt::format("Failed to parse RPC response: {} (Body: {})", row.error().detail, started.value()));
  }
  const std::string session_id = row.value().id;
  if (session_id != attempt.session_id) {
    // Recorded at once, so that a run that never gets to close the session still has it closed by
    // the next start.
    settle_start_attempt(cache, attempt, StartOutcome::Refused);
    record_open(cache, session_id, rfc3339_utc(now_of(services)), token);
  }

  {
    auto s = state.lock();
    s->session_id = session_id;
    s->user_id = user_id;
    s->organization_id = project.organization_id;
    s->plan_type.set(project.plan);
    s->tracking_active.set(true);
  }
  counters->mouse_clicks.store(0);
  counters->key_presses.store(0);
  counters->active_seconds.store(0);

  const WorkerStart workers{session_id, project.organization_id, user_id, project.plan, config,
                            tracking_active, auth_token, counters, cache};
  if (services.spawn_input_listener) services.spawn_input_listener(counters);
  if (services.start_sampler) services.start_sampler(workers);
  if (services.start_screenshot_loop) services.start_screenshot_loop(workers);
  return respond("running", session_id);
}

TrackingResponse stop_tracking(ManagedState& state, const SessionServices& services) {
  net::SupabaseConfig config;
  FlagCell tracking_active;
  TokenCell auth_token;
  cache::SharedCache cache;
  std::optional<std::string> session_id, user_id, organization_id;
  std::string plan;
  {
    auto s = state.lock();
    config = s->supabase_config();
    auth_token = s->auth_token;
    tracking_active = s->tracking_active;
    cache = s->cache;
    session_id = std::exchange(s->session_id, std::nullopt);
    user_id = s->user_id;
    organization_id = s->organization_id;
    plan = s->plan_type.get();
  }
  tracking_active.set(false);

  if (plan_has_screenshots(plan) && session_id && user_id && services.spawn_stop_screenshot) {
    services.spawn_stop_screenshot(WorkerStart{*session_id, organization_id, *user_id, plan, config,
                                               tracking_active, auth_token, nullptr, cache});
  }
  if (services.sync_pass) services.sync_pass(cache, config, auth_token);

  if (session_id) {
    const std::optional<std::string> token = auth_token.get();
    std::string ended_at = rfc3339_utc(now_of(services));
    Json body;
    body["p_ended_at"] = ended_at;
    body["p_session_id"] = *session_id;
    auto stopped = net::supabase_post(config, "rpc/rpc_stop_session_v2", dump_json(body), token);
    if (!stopped.ok() && stopped.error().pg_code == "22023") {
      // Refused for its time: this computer's clock moved away from the backend's since it was last
      // read. The refusal's own answer read it anew; the stop goes once more at the time read now.
      if (std::string again = rfc3339_utc(now_of(services)); again != ended_at) {
        ended_at = std::move(again);
        body["p_ended_at"] = ended_at;
        stopped = net::supabase_post(config, "rpc/rpc_stop_session_v2", dump_json(body), token);
      }
    }
    if (stopped.ok()) {
      log_out("[lib] ✅ Successfully stopped session {}", *session_id);
      forget_open_session(cache, *session_id);
    } else {
      log_out("[lib] ⚠️ Failed to stop session on server (likely offline): {}. Caching stop locally.",
              stopped.error().message);
      keep_pending_stop(cache, *session_id, ended_at, token);
    }
  }
  return respond("stopped");
}

TrackingResponse pause_tracking(ManagedState& state) {
  auto s = state.lock();
  s->tracking_active.set(false);
  return respond("paused");
}

TrackingResponse resume_tracking(ManagedState& state, const SessionServices& services) {
  WorkerStart workers;
  std::optional<std::string> session_id;
  {
    auto s = state.lock();
    if (s->tracking_active.get()) return respond("running", s->session_id);
    workers.config = s->supabase_config();
    session_id = s->session_id;
    workers.user_id = s->user_id.value_or("");
    workers.organization_id = s->organization_id;
    workers.plan = s->plan_type.get();
    workers.counters = s->activity_counters;
    workers.tracking_active = s->tracking_active;
    workers.auth_token = s->auth_token;
    workers.cache = s->cache;
  }
  if (!session_id) return respond("error", std::nullopt, std::string(kNoSessionToResume));
  workers.session_id = *session_id;
  workers.tracking_active.set(true);
  if (services.start_sampler) services.start_sampler(workers);
  if (services.start_screenshot_loop) services.start_screenshot_loop(workers);
  return respond("running", session_id);
}

void stop_session_on_exit(ManagedState& state, const SessionServices& services, std::optional<SystemTime> ended) {
  std::optional<std::string> token, session_id;
  net::SupabaseConfig config;
  FlagCell tracking_active, sync_loop_running;
  TokenCell auth_token;
  cache::SharedCache cache;
  {
    auto s = state.lock();
    token = s->auth_token.get();
    config = s->supabase_config();
    session_id = std::exchange(s->session_id, std::nullopt);
    tracking_active = s->tracking_active;
    sync_loop_running = s->sync_loop_running;
    cache = s->cache;
    auth_token = s->auth_token;
  }
  tracking_active.set(false);
  sync_loop_running.set(false);

  if (session_id) {
    log_out("[lib] 🛑 Stopping session via RPC: {}", *session_id);
    const std::string ended_at = rfc3339_utc(ended.value_or(now_of(services)));
    Json body;
    body["p_session_id"] = *session_id;
    // When the backend cannot be reached the session would stay open for ever: keep the stop, with
    // the exit time, for the sync passes of a later run.
    if (net::supabase_post(config, "rpc/rpc_stop_session", dump_json(body), token).ok()) {
      forget_open_session(cache, *session_id);
    } else {
      keep_pending_stop(cache, *session_id, ended_at, token);
    }
  }
  log_out("[lib] 🔄 Final sync of cached samples...");
  if (services.sync_pass) services.sync_pass(cache, config, auth_token);
}

void close_sessions_left_open(ManagedState& state) {
  cache::SharedCache cache;
  {
    auto s = state.lock();
    cache = s->cache;
  }
  if (!cache) return;
  auto db = cache->lock();
  if (!db) return;
  auto stopped = cache::stop_sessions_left_open(*db, this_run_id());
  if (!stopped) {
    log_err("[lib] Could not close the sessions an earlier run left open: {}", stopped.error().detail);
    return;
  }
  for (const auto& stop : stopped.value()) {
    log_out("[lib] 🛑 Session {} was left open by an earlier run; closing it at {}", stop.session_id, stop.ended_at);
  }
}

SessionServices SessionServices::standard(std::shared_ptr<EventSink> events, std::optional<int64_t> sample_interval_ms) {
  SessionServices sv;
  sv.spawn_input_listener = [](tracker::SharedCounters counters) { tracker::spawn_input_listener(std::move(counters)); };
  sv.start_sampler = [events, interval = sample_interval_ms.value_or(tracker::SAMPLE_INTERVAL_MS)](const WorkerStart& w) {
    tracker::SamplerInputs inputs;
    inputs.plan = w.plan;
    inputs.session_id = w.session_id;
    inputs.config = w.config;
    inputs.tracking_active = w.tracking_active;
    inputs.counters = w.counters;
    inputs.cache = w.cache;
    inputs.auth_token = w.auth_token;
    inputs.interval_ms = interval;
    auto sync_pass = [cache = w.cache, config = w.config, token = w.auth_token] {
      cache::sync_offline_data(cache, config, token);
    };
    tracker::start_sample_loop(std::move(inputs), tracker::real_sampler_services(events, w.config, sync_pass));
  };
  sv.start_screenshot_loop = [events](const WorkerStart& w) {
    tracker::start_screenshot_loop(events, tracker::ScreenshotTarget{w.session_id, w.config, w.organization_id, w.user_id},
                                   w.auth_token, w.tracking_active, w.plan);
  };
  sv.spawn_stop_screenshot = [events](const WorkerStart& w) {
    tracker::spawn_stop_screenshot(events, tracker::ScreenshotTarget{w.session_id, w.config, w.organization_id, w.user_id},
                                   w.auth_token);
  };
  // The stop's and the exit's pass run just before their own call on the main thread: one batch.
  sv.sync_pass = [](const cache::SharedCache& cache, const net::SupabaseConfig& config, const TokenCell& token) {
    cache::sync_offline_data(cache, config, token, cache::PassSize::OneBatch);
  };
  sv.public_ip = [settings = IpServiceSettings::from_environment()] { return lookup_public_ip(settings); };
  // Session times go to the backend, which compares them with its own clock.
  sv.now = [] { return net::backend_now(); };
  return sv;
}

}  // namespace velgrove::lib
