// shell/shell.h — the desktop shell as the rest of the program sees it: the window `main`, events to the page,
// tray, notifications, message dialogs, the opener and exit. Main thread only, except `post`, `emit` and
// `spawn`, which any thread may call. No GTK type appears here; tests use tests/fakes/fake_shell.h.
#pragma once

#include "common/event_sink.h"
#include "common/json.h"
#include "common/result.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velgrove::shell {

// A request to a window; its result is never reported.
struct WindowRequest {
  enum class Kind { unminimize, show, set_always_on_top, set_focus, request_user_attention };
  Kind kind;
  bool value = false;  // set_always_on_top only
  friend bool operator==(const WindowRequest&, const WindowRequest&) = default;
};

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct MessageDialog {
  enum class Kind { info, warning, error };
  Kind kind = Kind::info;
  std::string title;
  std::string message;  // plain text
  std::string ok_label = "OK";
};

// The one answer to a page invocation: resolve with a JSON value or reject with an error text. Copies share
// one answer; the first call wins and later ones are ignored. Safe to call from any thread.
class Responder {
 public:
  using Deliver = std::function<void(bool ok, const OrderedJson& value)>;
  Responder(std::string command, Deliver deliver);
  Responder() = default;

  void resolve(const OrderedJson& value) const;
  void reject(std::string_view error) const;
  bool answered() const;
  const std::string& command() const;

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

class Shell;

// Why the desktop is ending the program without the member asking for it.
enum class EndReason {
  terminate,     // SIGTERM: a logout, a shutdown, a service manager
  hangup,        // SIGHUP: the terminal or session that started the program went away
  interrupt,     // SIGINT: Ctrl+C in the terminal
  display_lost,  // the connection to the X display broke
};
inline std::string_view end_reason_name(EndReason reason) {
  switch (reason) {
    case EndReason::terminate: return "SIGTERM";
    case EndReason::hangup: return "SIGHUP";
    case EndReason::interrupt: return "SIGINT";
    case EndReason::display_lost: return "display lost";
  }
  return "unknown";
}

// The program's handlers, registered before the shell runs. Each runs on the main thread unless said
// otherwise.
struct ShellHandlers {
  // Runs once the window `main` exists, before the event loop; a failure ends start-up.
  std::function<Status<>(Shell&)> setup;
  // Every page invocation of a program command (names without the "plugin:" form), one at a time.
  // Returns false when the name is not one of the program's commands; the shell then rejects it with
  // "Command {} not found". The responder may be answered later, from any thread.
  std::function<bool(Shell&, const std::string& name, const OrderedJson& args, Responder responder)> invoke;
  // A close request of a window. Set `prevent_close` to keep the window; otherwise it closes and the event
  // loop ends.
  std::function<void(Shell&, const std::string& label, bool& prevent_close)> close_requested;
  // Another launch of the program handed over to this one (its arguments and working folder).
  std::function<void(Shell&, const std::vector<std::string>& args, const std::string& cwd)> second_instance;
  // The page of the window finished loading (its load event ran). For measurements and tests.
  std::function<void(Shell&)> page_loaded;
  // The desktop is ending the program. Called at once, on a thread that is not necessarily the main
  // thread (which may be busy, or unable to go on once the display is gone): a signal arrives on a
  // thread of the shell's own, a lost display on the thread that found it. Called again for every
  // later signal or thread that finds the display gone. The handler must see to it that the process
  // ends; a thread that found the display gone never gets control back once the handler returns.
  // Without a handler the signals and a lost display end the process as they did before.
  std::function<void(Shell&, EndReason)> end_requested;
};

class Shell : public EventSink {
 public:
  ~Shell() override = default;

  // Any thread: runs `fn` on the main thread, in posting order.
  virtual void post(std::function<void()> fn) = 0;
  // Any thread: emits an app-wide event to every page listener of it. Failures are dropped.
  void emit(std::string_view event, const OrderedJson& payload) override = 0;
  // Any thread: runs `fn` as a background task of the shell (a detached thread that may outlive everything
  // but the process).
  virtual void spawn(std::function<void()> fn) = 0;

  // True on the thread that runs the event loop.
  virtual bool is_main_thread() const = 0;

  // Main thread: whether a window with this label exists.
  virtual bool has_window(std::string_view label) const = 0;
  // Main thread: sends one request to the window; false when no such window exists.
  virtual bool window_request(std::string_view label, WindowRequest request) = 0;

  // Main thread: shows the tray icon (the default window icon) with the menu; `on_menu_event` gets the item id.
  virtual Status<> set_tray(const std::vector<TrayMenuItem>& items, std::function<void(Shell&, const std::string&)> on_menu_event) = 0;
  // Main thread: a desktop notification; the body is shown as plain text. The error text on failure.
  virtual Status<> notify(const std::string& title, const std::string& body) = 0;
  // Main thread: shows a message dialog without waiting; `on_closed` runs on the main thread when it closes
  // (by its button, the close box or Escape).
  virtual void show_message_dialog(const MessageDialog& dialog, std::function<void()> on_closed) = 0;
  // Main thread: opens an address in the system's default handler; only "http:", "https:", "mailto:" and
  // "tel:" addresses are allowed ("Not allowed to open url {}" otherwise).
  virtual Status<> open_url(const std::string& url) = 0;
  // Main thread: ends the process with `code` at once; worker threads are not waited for.
  [[noreturn]] virtual void exit(int code) = 0;
};

// How the real shell is started.
struct ShellOptions {
  std::vector<std::string> args;  // the program's arguments, for the single-instance hand-over
  bool automation = false;        // let WebKit's WebDriver control the window
  bool single_instance = true;
  bool console_to_stdout = false;  // page console messages to standard output
};

}  // namespace velgrove::shell
