// lib/window_commands.cc — window requests, tray and close handlers, idle monitoring, small commands.
#include "lib/window_commands.h"

#include "common/console.h"

#include <fmt/format.h>

#include <thread>

namespace velgrove::lib {
namespace {

using shell::WindowRequest;
using Kind = shell::WindowRequest::Kind;

void request(shell::Shell& shell, Kind kind, bool value = false) {
  (void)shell.window_request(kMainWindow, WindowRequest{kind, value});
}

}  // namespace

void bring_to_front(shell::Shell& shell, std::optional<bool> always_on_top) {
  if (!shell.has_window(kMainWindow)) return;
  request(shell, Kind::unminimize);
  request(shell, Kind::show);
  if (always_on_top) request(shell, Kind::set_always_on_top, *always_on_top);
  request(shell, Kind::set_focus);
  request(shell, Kind::request_user_attention);
}

void focus_window(shell::Shell& shell, std::optional<bool> always_on_top) { bring_to_front(shell, always_on_top); }

void set_always_on_top(shell::Shell& shell, bool always_on_top) {
  if (!shell.has_window(kMainWindow)) return;
  request(shell, Kind::set_always_on_top, always_on_top);
}

void set_close_behavior(const std::string& /*behavior*/) {
  // Closing the window always quits; the setting is accepted and not kept.
  log_out("[lib] ⚙️ Close behavior forced to 'quit'");
}

Result<Unit, std::string> show_notification_cmd(shell::Shell& shell, const std::string& title,
                                                const std::string& body) {
  auto shown = shell.notify(title, body);
  if (!shown.ok()) return fail(shown.error().detail);
  return Unit{};
}

void update_plan(ManagedState& state, const std::string& plan) {
  auto s = state.lock();
  s->plan_type.with_lock([&](std::string& stored) {
    log_out("[lib] 📋 Plan updated: {} → {}", stored, plan);
    stored = plan;
  });
}

Result<std::string, std::string> get_location(const IpServiceSettings& settings) { return lookup_location(settings); }

void start_idle_monitoring(ManagedState& state, uint32_t /*limit*/) {
  auto s = state.lock();
  s->idle_monitoring.set(true);
  // Input from before the member went idle must not count as a return.
  s->activity_counters->mouse_clicks.store(0);
  s->activity_counters->key_presses.store(0);
  s->activity_counters->active_seconds.store(0);
}

void stop_idle_monitoring(ManagedState& state) {
  auto s = state.lock();
  s->idle_monitoring.set(false);
}

bool get_inactivity_status(ManagedState& state) {
  auto s = state.lock();
  const uint32_t clicks = s->activity_counters->mouse_clicks.exchange(0);
  const uint32_t keys = s->activity_counters->key_presses.exchange(0);
  return clicks != 0 || keys != 0;
}

std::string idle_dialog_message(uint32_t limit) {
  return fmt::format(
      "You have been inactive for {} minutes. Tracking is paused.\n\nPlease resume from the app when you are back.",
      limit);
}

void show_idle_dialog(shell::Shell& shell, uint32_t limit) {
  bring_to_front(shell);
  shell::MessageDialog dialog;
  dialog.kind = shell::MessageDialog::Kind::warning;
  dialog.title = "Inactivity Detected";
  dialog.message = idle_dialog_message(limit);
  shell.show_message_dialog(dialog, [&shell] { shell.emit("idle-dialog-dismissed", nullptr); });
}

bool idle_watch_cycle(ManagedState& state) {
  {
    auto s = state.lock();
    if (!s->idle_monitoring.get()) return false;
  }
  uint32_t clicks = 0, keys = 0;
  {
    auto s = state.lock();
    clicks = s->activity_counters->mouse_clicks.exchange(0);
    keys = s->activity_counters->key_presses.exchange(0);
  }
  if (clicks == 0 && keys == 0) return false;  // pointer moves and wheel turns are no return
  auto s = state.lock();
  s->idle_monitoring.set(false);
  return true;
}

void run_idle_return_watcher(shell::Shell& shell, ManagedState& state,
                             std::function<bool(std::chrono::milliseconds)> sleep) {
  if (!sleep) {
    sleep = [](std::chrono::milliseconds d) {
      std::this_thread::sleep_for(d);
      return true;
    };
  }
  while (sleep(std::chrono::seconds(1))) {
    try {
      if (!idle_watch_cycle(state)) continue;
      shell.post([&shell] {
        bring_to_front(shell);
        shell.emit("user-returned-from-idle", nullptr);
      });
    } catch (...) {
      // Keep watching: one failed cycle must not end the watcher for the rest of the process.
    }
  }
}

void on_tray_menu_event(shell::Shell& shell, ManagedState& state, const SessionServices& services,
                        const std::string& item_id) {
  if (item_id == "quit") {
    stop_session_on_exit(state, services);
    shell.exit(0);
  } else if (item_id == "show") {
    if (!shell.has_window(kMainWindow)) return;
    request(shell, Kind::show);
    request(shell, Kind::set_focus);
  }
}

void on_close_requested(shell::Shell& shell, ManagedState& state, const SessionServices& services,
                        bool& prevent_close) {
  log_out("[lib] 🛑 Closing requested (Forced Quit behavior)");
  bool had_session = false;
  {
    auto s = state.lock();
    had_session = s->session_id.has_value();
  }
  prevent_close = true;
  stop_session_on_exit(state, services);
  if (had_session) {
    (void)shell.notify("Velgrove — Session Ended",
                       "Your tracking session was automatically saved and stopped when the app was closed.");
  }
  shell.exit(0);
}

void on_second_instance(shell::Shell& shell) {
  if (!shell.has_window(kMainWindow)) return;
  request(shell, Kind::unminimize);
  request(shell, Kind::show);
  request(shell, Kind::set_focus);
}

}  // namespace velgrove::lib
