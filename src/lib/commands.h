// lib/commands.h — the command dispatcher: the page's 19 named commands, their arguments and answers;
// main thread (install_update goes on as a background task).
#pragma once

#include "common/json.h"
#include "lib/app_state.h"
#include "lib/ending.h"
#include "lib/ip_services.h"
#include "lib/session_commands.h"
#include "lib/startup.h"
#include "lib/sync_commands.h"
#include "shell/shell.h"

#include <functional>
#include <memory>
#include <string>

namespace velgrove::lib {

// Everything the commands reach beyond the state and the shell.
struct CommandServices {
  SessionServices session;
  SyncEngine sync;
  IpServiceSettings ip;
  // Checks, downloads, verifies and hands over the update, emitting "update-progress" through
  // `events`; blocking. The error's detail is the rejection text.
  std::function<Status<>(EventSink& events)> install_update;
  // Ends the installs in progress before their hand-over (the member went on without the update).
  std::function<void()> cancel_update;
};

// Answers one page invocation through `responder` and returns true, or returns false without
// answering when `name` is not one of the program's commands (the shell then rejects it).
bool invoke_handler(shell::Shell& shell, ManagedState& state, const CommandServices& services,
                    const std::string& name, const OrderedJson& args, shell::Responder responder);

// The program's handlers for start-up, wired to the real services. Without `ending` the desktop's
// signals and a lost display end the process as they did before.
StartupHooks command_hooks(std::shared_ptr<CommandServices> services,
                           std::function<void(shell::Shell&)> update_check_task,
                           std::shared_ptr<DesktopEnding> ending = nullptr);

}  // namespace velgrove::lib
