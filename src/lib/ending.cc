// lib/ending.cc — the quit path on the desktop's request, and the stops kept when it runs late.
#include "lib/ending.h"

#include "common/console.h"
#include "common/run_id.h"

#include <sqlite3.h>

#include <thread>

namespace velgrove::lib {

DesktopEnding::DesktopEnding(SessionServices services, EndingOptions options)
    : m_services(std::move(services)), m_options(std::move(options)) {}

DesktopEnding::~DesktopEnding() {
  {
    std::lock_guard lock(m_mutex);
    m_destroyed = true;
  }
  m_wake.notify_all();
  if (m_bound.joinable()) m_bound.join();
}

void DesktopEnding::request(shell::Shell& shell, ManagedState& state, shell::EndReason reason) {
  std::call_once(m_started, [&] {
    m_asked_at = m_options.now();
    log_out("[lib] 🛑 The desktop is ending Velgrove ({}): stopping as \"Quit Velgrove\" does",
            shell::end_reason_name(reason));
    m_bound = std::thread([this] { run_out_of_time(); });
  });
  if (shell.is_main_thread()) {
    // The display is gone (or the main thread asks itself): nothing posted would ever run.
    quit(state);
  } else {
    shell.post([this, &state] { quit(state); });
  }
}

void DesktopEnding::quit(ManagedState& state) {
  if (m_quitting.exchange(true)) return;
  stop_session_on_exit(state, m_services, m_asked_at);
  m_options.exit(0);
}

void DesktopEnding::run_out_of_time() {
  {
    std::unique_lock lock(m_mutex);
    if (m_wake.wait_for(lock, m_options.limit, [this] { return m_destroyed; })) return;
  }
  log_err("[lib] ⚠️ Ending took longer than {} ms: keeping the open session's stop for the next run",
          m_options.limit.count());
  if (auto db = m_options.open_cache()) {
    sqlite3_busy_timeout(db.value().raw(), 1000);
    auto kept = cache::stop_open_sessions_of(db.value(), this_run_id(), rfc3339_utc(m_asked_at));
    if (kept) {
      for (const auto& stop : kept.value()) {
        log_out("[lib] Kept the stop of session {} at {}", stop.session_id, stop.ended_at);
      }
    }
  }
  m_options.exit(0);
}

}  // namespace velgrove::lib
