// lib/session_commands.h — the tracking session commands (start, stop, pause, resume) and the exit-time
// stop; main thread. Network calls are blocking and made without the state mutex held.
#pragma once

#include "cache/cache_handle.h"
#include "common/event_sink.h"
#include "common/json.h"
#include "common/shared_cell.h"
#include "common/time_text.h"
#include "common/version.h"
#include "lib/app_state.h"
#include "net/rest_client.h"
#include "tracker/activity_counters.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velgrove::lib {

// Sent with every new session.
inline constexpr const char* kAppVersion = kVersion;
// The platform the program runs on, as sent with every new session.
inline constexpr const char* kOsPlatform = "linux";

inline constexpr const char* kNotLinkedError =
    "Your account is not linked to an organization. Please contact your administrator.";
inline constexpr const char* kNoSessionToResume = "No active session to resume";

// The answer of the four session commands; absent fields are left out of the JSON.
struct TrackingResponse {
  std::string status;  // "running", "paused", "stopped" or "error"
  std::optional<std::string> session_id;
  std::optional<std::string> error;

  OrderedJson to_json() const;
  friend bool operator==(const TrackingResponse&, const TrackingResponse&) = default;
};

// What a session's workers get when they start: copies of the ids, settings and plan, and the
// shared cells.
struct WorkerStart {
  std::string session_id;
  std::optional<std::string> organization_id;
  std::string user_id;
  std::string plan;
  net::SupabaseConfig config;
  FlagCell tracking_active;
  TokenCell auth_token;
  tracker::SharedCounters counters;
  cache::SharedCache cache;
};

// The collaborators of the session commands. standard() wires the real workers, the sync engine
// and the address service; tests record calls instead.
struct SessionServices {
  std::function<void(tracker::SharedCounters)> spawn_input_listener;
  // Starts the activity sampler of a session (one sample per minute).
  std::function<void(const WorkerStart&)> start_sampler;
  // Starts the screenshot loop; it runs only on the plans that allow screenshots.
  std::function<void(const WorkerStart&)> start_screenshot_loop;
  // Starts the stop-time screenshot thread.
  std::function<void(const WorkerStart&)> spawn_stop_screenshot;
  // One sync pass on the calling thread.
  std::function<void(const cache::SharedCache&, const net::SupabaseConfig&, const TokenCell&)> sync_pass;
  // The caller's public address, or nothing.
  std::function<std::optional<std::string>()> public_ip;
  std::function<SystemTime()> now;

  // `sample_interval_ms`: the sampler's interval; only a test build passes anything but one minute.
  static SessionServices standard(std::shared_ptr<EventSink> events,
                                  std::optional<int64_t> sample_interval_ms = std::nullopt);
};

TrackingResponse start_tracking(ManagedState& state, const SessionServices& services, const std::string& project_id,
                                const std::string& user_id, const std::string& token);
TrackingResponse stop_tracking(ManagedState& state, const SessionServices& services);
TrackingResponse pause_tracking(ManagedState& state);
TrackingResponse resume_tracking(ManagedState& state, const SessionServices& services);

// Run just before the process exits (tray "Quit", window close, the desktop ending the program):
// closes a stored session with rpc_stop_session and runs a final sync pass. When the close cannot
// reach the backend the stop is kept in the cache, with the exit time (`ended_at`, else now), so a
// later run replays it.
void stop_session_on_exit(ManagedState& state, const SessionServices& services,
                          std::optional<SystemTime> ended_at = std::nullopt);

// Once at start-up, in the one running instance: every session an earlier run recorded as open and
// never closed (it was killed, crashed or lost its power) becomes a stored stop at the time of its
// last sample, which the sync passes then deliver. Prints one line per session.
void close_sessions_left_open(ManagedState& state);

// `value` percent-encoded for a URL query (everything but A-Z a-z 0-9 - . _ ~).
std::string encode_query_value(std::string_view value);

// Whether a plan enables the foreground-window details and screenshots: exactly "Trial" or "Premium".
bool plan_has_screenshots(std::string_view plan);

}  // namespace velgrove::lib
