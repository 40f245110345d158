// shell/gtk_shell.h — the real shell on GTK 3 and WebKitGTK 4.1. Created and run on the main thread; see
// shell/shell.h for which calls other threads may make. No GTK type appears here.
#pragma once

#include "config/app_config.h"
#include "shell/shell.h"

#include <memory>

namespace velgrove::shell {

class GtkShell final : public Shell {
 public:
  // Records the calling thread as the main thread. GTK is initialised by `run`.
  explicit GtkShell(ShellOptions options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Claims the single instance (a later launch hands over and ends the process with 0 here), opens the
  // display, creates the window `main` from the context, runs `handlers.setup` and then the event loop.
  // Returns when the event loop ends; an error when any step before it fails.
  Status<> run(config::AppContext context, ShellHandlers handlers);

  void post(std::function<void()> fn) override;
  void emit(std::string_view event, const OrderedJson& payload) override;
  void spawn(std::function<void()> fn) override;
  bool is_main_thread() const override;
  bool has_window(std::string_view label) const override;
  bool window_request(std::string_view label, WindowRequest request) override;
  Status<> set_tray(const std::vector<TrayMenuItem>& items,
                    std::function<void(Shell&, const std::string&)> on_menu_event) override;
  Status<> notify(const std::string& title, const std::string& body) override;
  void show_message_dialog(const MessageDialog& dialog, std::function<void()> on_closed) override;
  Status<> open_url(const std::string& url) override;
  [[noreturn]] void exit(int code) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> m_impl;
};

// Flushes the standard streams and ends the process at once, without running static destructors that
// worker threads may still be using.
[[noreturn]] void exit_process(int code);

}  // namespace velgrove::shell
