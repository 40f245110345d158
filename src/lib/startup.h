// lib/startup.h — the process entry and the start-up sequence: state, shell, the context thread with its
// 8 MiB stack, the program's handlers, and the setup step that builds the tray. Main thread only.
#pragma once

#include "common/json.h"
#include "common/result.h"
#include "config/app_config.h"
#include "lib/app_state.h"
#include "lib/launch_options.h"
#include "shell/shell.h"

#include <functional>
#include <string>
#include <vector>

namespace velgrove::lib {

// The program's handlers that start-up registers with the shell. Each runs on the main thread unless noted.
struct StartupHooks {
  // The command dispatcher: answers one page invocation through the responder (now or later, from any
  // thread) and returns false when the name is not one of the program's commands.
  std::function<bool(shell::Shell&, ManagedState&, const std::string& name, const OrderedJson& args,
                     shell::Responder responder)>
      invoke_handler;
  // A close request of the window; set `prevent_close` to keep the window open.
  std::function<void(shell::Shell&, ManagedState&, const std::string& label, bool& prevent_close)> on_close_requested;
  // An item of the tray menu was chosen ("show" or "quit").
  std::function<void(shell::Shell&, ManagedState&, const std::string& item_id)> on_tray_menu_event;
  // The program was launched again; that launch has handed over and ends.
  std::function<void(shell::Shell&, ManagedState&, const std::vector<std::string>& args, const std::string& cwd)>
      on_second_instance;
  // Started once by the setup step as a background task of the shell (its own thread).
  std::function<void(shell::Shell&)> update_check_task;
  // Started once by the setup step on its own detached thread; lives as long as the process.
  std::function<void(shell::Shell&, ManagedState&)> run_idle_return_watcher;
  // Run first by the setup step, once this process is known to be the one running instance.
  std::function<void(ManagedState&)> close_sessions_left_open;
  // The desktop is ending the program (a signal, or the display gone); any thread, see
  // shell::ShellHandlers::end_requested.
  std::function<void(shell::Shell&, ManagedState&, shell::EndReason)> on_end_requested;
};

// The handlers of this build of the program; an update restarts it with `launch.args`.
StartupHooks app_hooks(const LaunchOptions& launch);

// The process entry: runs the start-up sequence and gives the exit code.
int app_main(int argc, char** argv);

// Builds the state, the shell and the context, registers the handlers and runs the event loop. Returns when
// the event loop ends; ends the process itself with 101 when the context thread cannot be created or fails,
// or when the shell cannot run.
void run(const LaunchOptions& launch, StartupHooks hooks);

// The setup step: closes the sessions an earlier run left open, builds the tray menu ("Show Window"
// `show`, then "Quit Velgrove" `quit`), then starts the update check task and the idle-return watcher.
Status<> on_setup(shell::Shell& shell, ManagedState& state, const StartupHooks& hooks);

// The body of the context thread.
config::AppContext build_context_thread();

// Runs `build_context_thread` on a new thread with an 8 MiB stack and waits for it. Ends the process with
// 101 when the thread cannot be created ("unable to create thread with 8MiB stack") or fails.
config::AppContext build_context_on_big_stack();

inline constexpr size_t kContextThreadStack = 8 * 1024 * 1024;

}  // namespace velgrove::lib
