// support/session_bus.h — a private D-Bus session bus (which starts the accessibility bus on demand)
// with a runtime folder of its own for that bus's socket, so nothing is shared with other suites or
// the desktop. It points this process's environment at itself while it lives; one owner thread.
#pragma once

#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace velgrove::testing {

class SessionBus {
 public:
  // `quiet` keeps the daemon's error output off the console.
  explicit SessionBus(bool quiet = false) {
    setenv("XDG_RUNTIME_DIR", m_runtime.path().c_str(), 1);
    m_daemon = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
        quiet);
    m_address = m_daemon->line();
    if (!m_address.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", m_address.c_str(), 1);
  }
  // The accessibility bus and its registry end with the session bus.
  ~SessionBus() {
    m_daemon.reset();
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // The bus's address; empty when the daemon did not start.
  const std::string& address() const { return m_address; }

 private:
  TempDir m_runtime{"velgrove-a11y"};
  std::unique_ptr<ChildProcess> m_daemon;
  std::string m_address;
};

}  // namespace velgrove::testing
