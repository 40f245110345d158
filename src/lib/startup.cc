// lib/startup.cc — process entry and start-up sequence.
#include "lib/startup.h"

#include "common/console.h"
#include "shell/gtk_shell.h"

#include <fmt/format.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

namespace velgrove::lib {

namespace {

constexpr const char* kShowItem = "show";
constexpr const char* kQuitItem = "quit";

struct ContextJob {
  std::optional<config::AppContext> context;
  std::string failure;
};

void* context_thread_main(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = build_context_thread();
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

}  // namespace

config::AppContext build_context_thread() {
  // The page may talk to the backend the program was started with, also when it is not the built-in one.
  const char* backend = std::getenv("VITE_SUPABASE_URL");
  return config::build_app_context(config::embedded_assets(), backend ? backend : "");
}

config::AppContext build_context_on_big_stack() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_t thread;
  bool created = pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, kContextThreadStack) == 0 &&
                 pthread_create(&thread, &attr, context_thread_main, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!created) {
    log_err("unable to create thread with 8MiB stack");
    shell::exit_process(101);
  }
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  if (!job.context) {
    log_err("the generated application context failed during creation: {}", job.failure);
    shell::exit_process(101);
  }
  return std::move(*job.context);
}

Status<> on_setup(shell::Shell& shell, ManagedState& state, const StartupHooks& hooks) {
  if (hooks.close_sessions_left_open) hooks.close_sessions_left_open(state);
  std::vector<shell::TrayMenuItem> items = {{kShowItem, "Show Window", true}, {kQuitItem, "Quit Velgrove", true}};
  auto tray = shell.set_tray(items, [&state, on_event = hooks.on_tray_menu_event](shell::Shell& s, const std::string& id) {
    if (on_event) on_event(s, state, id);
  });
  if (!tray) return tray;
  if (hooks.update_check_task) {
    shell.spawn([&shell, task = hooks.update_check_task] { task(shell); });
  }
  if (hooks.run_idle_return_watcher) {
    std::thread([&shell, &state, watcher = hooks.run_idle_return_watcher] {
      try {
        watcher(shell, state);
      } catch (...) {
        log_err("[lib] idle-return watcher failed");
      }
    }).detach();
  }
  return Unit{};
}

void run(const LaunchOptions& launch, StartupHooks hooks) {
  // The state first, so that a later launch also opens (and prunes) the cache before it hands over.
  // It lives until the process ends, like the shell.
  auto* state = new ManagedState(AppState::create());

  shell::ShellOptions options;
  options.args = launch.args;
  options.automation = launch.automation;
  auto* app = new shell::GtkShell(options);

  shell::ShellHandlers handlers;
  handlers.setup = [state, hooks](shell::Shell& s) { return on_setup(s, *state, hooks); };
  handlers.invoke = [state, on_invoke = hooks.invoke_handler](shell::Shell& s, const std::string& name,
                                                              const OrderedJson& args, shell::Responder responder) {
    return on_invoke && on_invoke(s, *state, name, args, std::move(responder));
  };
  handlers.close_requested = [state, on_close = hooks.on_close_requested](shell::Shell& s, const std::string& label,
                                                                          bool& prevent) {
    if (on_close) on_close(s, *state, label, prevent);
  };
  handlers.second_instance = [state, on_second = hooks.on_second_instance](
                                 shell::Shell& s, const std::vector<std::string>& args, const std::string& cwd) {
    if (on_second) on_second(s, *state, args, cwd);
  };

  if (hooks.on_end_requested) {
    handlers.end_requested = [state, on_end = hooks.on_end_requested](shell::Shell& s, shell::EndReason reason) {
      on_end(s, *state, reason);
    };
  }

  config::AppContext context = build_context_on_big_stack();

  auto ran = app->run(std::move(context), std::move(handlers));
  if (!ran) {
    log_err("error while running Velgrove: {}", ran.error().detail);
    shell::exit_process(101);
  }
}

int app_main(int argc, char** argv) {
  const LaunchOptions launch = parse_launch_options(argc, argv);
  run(launch, app_hooks(launch));
  return 0;
}

}  // namespace velgrove::lib
