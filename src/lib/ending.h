// lib/ending.h — ending the program the way "Quit Velgrove" does when the desktop asks for it (a
// termination, hang-up or interrupt signal) or the display goes away, within a bounded time; any thread.
#pragma once

#include "cache/cache_db.h"
#include "common/result.h"
#include "common/time_text.h"
#include "lib/app_state.h"
#include "lib/session_commands.h"
#include "net/backend_clock.h"
#include "shell/shell.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace velgrove::lib {

struct EndingOptions {
  // The whole quit path may take this long, network included. Past it the sessions this process
  // still holds open are kept as stops, at the time the end was asked for, and the process ends.
  std::chrono::milliseconds limit{5'000};
  // On the backend's clock: the kept stop's time is compared with the session's start there.
  std::function<SystemTime()> now = [] { return net::backend_now(); };
  // A connection of its own to the cache file, for the stops kept when time runs out: the shared
  // one may be held by the thread that is late.
  std::function<Result<cache::CacheDb>()> open_cache = [] { return cache::open_cache_db(); };
  // Ends the process with the code; any thread.
  std::function<void(int code)> exit;
};

class DesktopEnding {
 public:
  DesktopEnding(SessionServices services, EndingOptions options);
  // Stops a bound still running (tests); the program's object lives until the process ends.
  ~DesktopEnding();
  DesktopEnding(const DesktopEnding&) = delete;
  DesktopEnding& operator=(const DesktopEnding&) = delete;

  // Any thread, any number of times. The first call notes the time, says why the program ends and
  // starts the bound; the quit path (stop_session_on_exit at that time, then exit with 0) runs once,
  // on the main thread: at once when called there, else posted to it.
  void request(shell::Shell& shell, ManagedState& state, shell::EndReason reason);

 private:
  void quit(ManagedState& state);
  void run_out_of_time();

  SessionServices m_services;
  EndingOptions m_options;
  std::once_flag m_started;
  SystemTime m_asked_at{};
  std::atomic<bool> m_quitting{false};
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_destroyed = false;
  std::thread m_bound;
};

}  // namespace velgrove::lib
