// lib/window_commands.h — the window `main`, the tray, the close path, idle monitoring and the small
// commands; main thread, except the idle-return watcher, which runs on its own thread.
#pragma once

#include "common/result.h"
#include "lib/app_state.h"
#include "lib/ip_services.h"
#include "lib/session_commands.h"
#include "shell/shell.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace velgrove::lib {

inline constexpr const char* kMainWindow = "main";

// Unminimize, show, optionally set always on top, set focus, request attention. Skipped when the
// window `main` does not exist.
void bring_to_front(shell::Shell& shell, std::optional<bool> always_on_top = std::nullopt);

// --- window and small commands ---
void focus_window(shell::Shell& shell, std::optional<bool> always_on_top);
void set_always_on_top(shell::Shell& shell, bool always_on_top);
void set_close_behavior(const std::string& behavior);
// The notification service's error text on failure.
Result<Unit, std::string> show_notification_cmd(shell::Shell& shell, const std::string& title, const std::string& body);
void update_plan(ManagedState& state, const std::string& plan);
Result<std::string, std::string> get_location(const IpServiceSettings& settings);

// --- idle monitoring ---
void start_idle_monitoring(ManagedState& state, uint32_t limit);
void stop_idle_monitoring(ManagedState& state);
// True when a click or key press was counted since the counts were last taken; takes them.
bool get_inactivity_status(ManagedState& state);
// Brings the window forward and shows the inactivity dialog without waiting for it;
// "idle-dialog-dismissed" follows when it closes.
void show_idle_dialog(shell::Shell& shell, uint32_t limit);
std::string idle_dialog_message(uint32_t limit);

// One cycle of the idle-return watcher: while monitoring is on, takes the click and key counts and,
// when there were any, ends monitoring. True when the member came back in this cycle.
bool idle_watch_cycle(ManagedState& state);
// The watcher thread's body: a cycle every second for the life of the process; on a return the window
// is brought forward and "user-returned-from-idle" is emitted (both on the main thread).
// `sleep` answers false to end the loop (tests); the default sleeps one second and never ends.
void run_idle_return_watcher(shell::Shell& shell, ManagedState& state,
                             std::function<bool(std::chrono::milliseconds)> sleep = {});

// --- tray, close and second launch ---
void on_tray_menu_event(shell::Shell& shell, ManagedState& state, const SessionServices& services,
                        const std::string& item_id);
void on_close_requested(shell::Shell& shell, ManagedState& state, const SessionServices& services,
                        bool& prevent_close);
void on_second_instance(shell::Shell& shell);

}  // namespace velgrove::lib
