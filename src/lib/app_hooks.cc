// lib/app_hooks.cc — wires the program's real handlers and services for start-up; main thread.
#include "common/console.h"
#include "config/app_config.h"
#include "lib/commands.h"
#include "lib/startup.h"
#include "lib/test_settings.h"
#include "shell/gtk_shell.h"
#include "updater/deb_installer.h"
#include "updater/update_tasks.h"

#include <atomic>
#include <memory>
#include <stop_token>

namespace velgrove::lib {
namespace {

// Events raised by workers started before or after the shell exists reach the shell once it is
// known; until then they are dropped, as failed emissions are.
class ShellEvents : public EventSink {
 public:
  void attach(shell::Shell& shell) { m_shell.store(&shell); }
  void emit(std::string_view event, const OrderedJson& payload) override {
    if (auto* shell = m_shell.load()) shell->emit(event, payload);
  }

 private:
  std::atomic<shell::Shell*> m_shell{nullptr};
};

updater::UpdaterConfig updater_config(const TestSettings& test) {
  updater::UpdaterConfig cfg;
  const auto context = config::build_app_context(config::AssetSet{});
  cfg.endpoints = context.config.updater.endpoints;
  cfg.pubkey = context.config.updater.pubkey;
  cfg.current_version = config::kVersion;
  if (test.updater_endpoint) cfg.endpoints = {*test.updater_endpoint};
  if (test.updater_pubkey) cfg.pubkey = *test.updater_pubkey;
  cfg.limits.allow_loopback_http = test.allow_loopback_http();
  return cfg;
}

// The installed program is started again with the arguments this one was started with.
std::unique_ptr<updater::Installer> make_installer(const TestSettings& test, const std::vector<std::string>& args) {
  updater::DebInstallerOptions options;
  options.arguments = args;
  if (test.installer) {
    // A test build hands the package to a stand-in, which then takes the program's place.
    options.command = {*test.installer, "{package}"};
    options.program = *test.installer;
    options.arguments.insert(options.arguments.begin(), "--restarted");
  }
  return std::make_unique<updater::DebInstaller>(std::move(options));
}

// Ends the waits of the periodic update check when the program ends.
std::stop_source& program_ending() {
  static std::stop_source ending;
  return ending;
}

}  // namespace

StartupHooks app_hooks(const LaunchOptions& launch) {
  const TestSettings test = TestSettings::from_environment();
  auto events = std::make_shared<ShellEvents>();
  auto services = std::make_shared<CommandServices>();
  services->session = SessionServices::standard(events, test.sample_interval_ms);
  services->sync = SyncEngine::standard();
  services->ip = IpServiceSettings::from_environment();
  const auto update_config = std::make_shared<updater::UpdaterConfig>(updater_config(test));
  const auto update_runs = std::make_shared<updater::UpdateRuns>();
  services->install_update = [update_config, update_runs, test, args = launch.args](EventSink& sink) -> Status<> {
    auto installer = make_installer(test, args);
    return updater::install_update(*update_config, *installer, sink, update_runs->token());
  };
  services->cancel_update = [update_runs] { update_runs->put_aside(); };

  auto check = [update_config](shell::Shell& shell) {
    shell.spawn([&shell, update_config] {
      updater::update_check_task(
          *update_config, shell,
          [&shell](const std::string& title, const std::string& body) {
            shell.post([&shell, title, body] { (void)shell.notify(title, body); });
          },
          updater::stoppable_sleep(program_ending().get_token()));
    });
  };
  EndingOptions ending;
  ending.exit = [](int code) {
    program_ending().request_stop();
    shell::exit_process(code);
  };
  StartupHooks hooks = command_hooks(services, check, std::make_shared<DesktopEnding>(services->session, ending));
  // Every handler first makes sure the workers' events reach this shell.
  auto invoke = hooks.invoke_handler;
  hooks.invoke_handler = [events, invoke](shell::Shell& shell, ManagedState& state, const std::string& name,
                                          const OrderedJson& args, shell::Responder responder) {
    events->attach(shell);
    return invoke(shell, state, name, args, std::move(responder));
  };
  auto watcher = hooks.run_idle_return_watcher;
  hooks.run_idle_return_watcher = [events, watcher](shell::Shell& shell, ManagedState& state) {
    events->attach(shell);
    watcher(shell, state);
  };
  return hooks;
}

}  // namespace velgrove::lib
