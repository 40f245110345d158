// fakes/fake_shell.h — a recording shell for tests: keeps every window request, event, notification, dialog,
// opened address and exit, and runs posted work when the test says so. Thread-safe where the real one is.
#pragma once

#include "shell/shell.h"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <optional>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velgrove::testing {

class FakeShell : public shell::Shell {
 public:
  struct Event {
    std::string name;
    OrderedJson payload;
  };
  struct Notification {
    std::string title;
    std::string body;
  };
  struct Dialog {
    shell::MessageDialog dialog;
    std::function<void()> on_closed;
  };
  // Thrown by exit() so that a test can see the exit code without ending the process.
  struct ExitCalled {
    int code;
  };

  // --- what the test sets ---
  bool window_exists = true;
  std::optional<std::string> notify_error;  // notify() fails with this text when set
  std::optional<std::string> tray_error;

  // --- what the code under test did (lock with `mutex` when other threads may write) ---
  mutable std::mutex mutex;
  std::vector<std::pair<std::string, shell::WindowRequest>> window_requests;
  std::vector<Event> events;
  std::vector<Notification> notifications;
  std::vector<Dialog> dialogs;
  std::vector<std::string> opened_urls;
  std::vector<shell::TrayMenuItem> tray_items;
  std::function<void(Shell&, const std::string&)> tray_handler;
  std::optional<int> exit_code;
  int spawned = 0;

  FakeShell() : m_main(std::this_thread::get_id()) {}

  void post(std::function<void()> fn) override {
    std::lock_guard lock(mutex);
    m_posted.push_back(std::move(fn));
    m_cv.notify_all();
  }
  // Runs everything posted so far (and what that posts), on the calling thread.
  void run_posted() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mutex);
        if (m_posted.empty()) return;
        fn = std::move(m_posted.front());
        m_posted.pop_front();
      }
      fn();
    }
  }
  void emit(std::string_view event, const OrderedJson& payload) override {
    std::lock_guard lock(mutex);
    events.push_back({std::string(event), payload});
    m_cv.notify_all();
  }
  // Waits until `count` events were emitted (or the time runs out); returns how many there are.
  size_t wait_for_events(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex);
    m_cv.wait_for(lock, limit, [&] { return events.size() >= count; });
    return events.size();
  }
  void spawn(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex);
      ++spawned;
    }
    std::thread(std::move(fn)).detach();
  }
  bool is_main_thread() const override { return std::this_thread::get_id() == m_main; }
  bool has_window(std::string_view label) const override { return window_exists && label == "main"; }
  bool window_request(std::string_view label, shell::WindowRequest request) override {
    if (!has_window(label)) return false;
    std::lock_guard lock(mutex);
    window_requests.emplace_back(std::string(label), request);
    return true;
  }
  Status<> set_tray(const std::vector<shell::TrayMenuItem>& items,
                    std::function<void(Shell&, const std::string&)> on_menu_event) override {
    if (tray_error) return Error{Error::Code::Unavailable, *tray_error};
    tray_items = items;
    tray_handler = std::move(on_menu_event);
    return Unit{};
  }
  Status<> notify(const std::string& title, const std::string& body) override {
    if (notify_error) return Error{Error::Code::Unavailable, *notify_error};
    std::lock_guard lock(mutex);
    notifications.push_back({title, body});
    return Unit{};
  }
  void show_message_dialog(const shell::MessageDialog& dialog, std::function<void()> on_closed) override {
    std::lock_guard lock(mutex);
    dialogs.push_back({dialog, std::move(on_closed)});
  }
  Status<> open_url(const std::string& url) override {
    bool allowed = url.starts_with("http://") || url.starts_with("https://") || url.starts_with("mailto:") ||
                   url.starts_with("tel:");
    if (!allowed) return Error{Error::Code::Invalid, fmt::format("Not allowed to open url {}", url)};
    opened_urls.push_back(url);
    return Unit{};
  }
  [[noreturn]] void exit(int code) override {
    exit_code = code;
    throw ExitCalled{code};
  }

  // Only the window requests' kinds, in order.
  std::vector<shell::WindowRequest> requests() const {
    std::lock_guard lock(mutex);
    std::vector<shell::WindowRequest> out;
    for (const auto& [label, r] : window_requests) out.push_back(r);
    return out;
  }

 private:
  std::thread::id m_main;
  std::deque<std::function<void()>> m_posted;
  std::condition_variable m_cv;
};

}  // namespace velgrove::testing
