#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "support/xvfb.h"
#include "tracker/browser_domain.h"

namespace velgrove::tracker {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A child process with its standard output on a pipe; killed on destruction.
class Child {
 public:
  Child(std::vector<std::string> argv) {
    int fds[2];
    if (pipe(fds) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    m_out = fds[0];
  }
  ~Child() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0) close(m_out);
  }
  // The first line the child prints (without its newline); empty at end of output.
  std::string line() {
    std::string s;
    char c;
    while (read(m_out, &c, 1) == 1 && c != '\n') s.push_back(c);
    return s;
  }
  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  int m_out = -1;
};

// A desktop of its own: X server, session bus (which starts the accessibility bus on demand) and
// a runtime folder for that bus's socket, so nothing is shared with other suites.
class A11yDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = (fs::temp_directory_path() / "velgrove-a11y-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    m_runtime = dir;
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    setenv("DISPLAY", m_xvfb.display().c_str(), 1);
    unsetenv("NO_AT_BRIDGE");
    m_bus = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork",
                                                             "--nopidfile", "--print-address=1"});
    std::string address = m_bus->line();
    ASSERT_FALSE(address.empty()) << "no session bus";
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  void TearDown() override {
    m_window.reset();
    m_bus.reset();  // the accessibility bus and its registry end with the session bus
    std::error_code ec;
    fs::remove_all(m_runtime, ec);
  }
  // Opens the accessible window with `text` in its focused field; false when it never got ready.
  bool open_window(const std::string& text) {
    m_window = std::make_unique<Child>(std::vector<std::string>{VELGROVE_A11Y_WINDOW, text});
    return m_window->line() == "ready";
  }

  testing::Xvfb m_xvfb{1280, 800};
  fs::path m_runtime;
  std::unique_ptr<Child> m_bus;
  std::unique_ptr<Child> m_window;
  platform::AtspiAddressProbe m_probe{std::string(std::getenv("VELGROVE_BINARY_DIR")) +
                                      "/src/lib/velgrove-url-probe"};
};

TEST_F(A11yDesktop, FocusedFieldAddressIsReadAndCutToItsHost) {
  ASSERT_TRUE(open_window("HTTPS://User:pw@Example.com/inbox?token=1"));
  auto printed = m_probe.focused_address(m_window->pid());
  ASSERT_TRUE(printed.ok()) << printed.error().detail;
  EXPECT_EQ(printed.value(), "HTTPS://User:pw@Example.com/inbox?token=1\n");
  // The whole probe as the sampler runs it: capitalised scheme and credentials handled.
  EXPECT_EQ(detect_browser_domain("Chromium", "Inbox - other.example - Chromium", m_window->pid(), m_probe),
            "Example.com");
  // Another program's focus is not looked at: the title decides.
  EXPECT_EQ(detect_browser_domain("Chromium", "Inbox - other.example - Chromium", getpid(), m_probe),
            "other.example");
}

TEST_F(A11yDesktop, FocusedFieldWithoutAnAddressFallsBackToTheTitle) {
  ASSERT_TRUE(open_window("just some search words"));
  auto printed = m_probe.focused_address(m_window->pid());
  ASSERT_TRUE(printed.ok()) << printed.error().detail;
  EXPECT_EQ(printed.value(), "");  // the unfocused field's address is not taken either
  EXPECT_EQ(detect_browser_domain("Firefox", "Search \u2014 Firefox", m_window->pid(), m_probe), "");
  EXPECT_EQ(detect_browser_domain("Firefox", "docs.example.org \u2014 Firefox", m_window->pid(), m_probe),
            "docs.example.org");
}

}  // namespace
}  // namespace velgrove::tracker
