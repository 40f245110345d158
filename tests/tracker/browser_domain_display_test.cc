#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/session_bus.h"
#include "support/xvfb.h"
#include "tracker/browser_domain.h"

namespace velgrove::tracker {
namespace {

using namespace std::chrono_literals;
using Child = testing::ChildProcess;

// A desktop of its own: X server and session bus (which starts the accessibility bus on demand),
// so nothing is shared with other suites.
class A11yDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("DISPLAY", m_xvfb.display().c_str(), 1);
    unsetenv("NO_AT_BRIDGE");
    m_bus = std::make_unique<testing::SessionBus>();
    ASSERT_FALSE(m_bus->address().empty()) << "no session bus";
  }
  void TearDown() override {
    m_window.reset();
    m_bus.reset();
  }
  // Opens the accessible window with `text` in its focused element, laid out as `layout` (see
  // a11y_window.c); false when it never got ready.
  bool open_window(const std::string& text, const std::string& layout = "address-bar") {
    m_window.reset();
    m_window = std::make_unique<Child>(std::vector<std::string>{VELGROVE_A11Y_WINDOW, text, layout});
    return m_window->line() == "ready";
  }

  testing::Xvfb m_xvfb{1280, 800};
  std::unique_ptr<testing::SessionBus> m_bus;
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

TEST_F(A11yDesktop, OnlyThePageAddressOrTheAddressBarIsRead) {
  const std::string private_text = "https://x.example and then private words\u2026";
  struct Case {
    const char* layout;
    std::string text;
    const char* printed;  // null: not looked at
    const char* domain;
  };
  const Case cases[] = {
      // What members write or read is never taken for the address, however it begins.
      {"note", private_text, "", "notes.example"},
      {"page-paragraph", private_text, "https://Page.Example:8443/inbox?id=7\n", "Page.Example:8443"},
      {"page-field", "https://typed.example/", "https://Page.Example:8443/inbox?id=7\n", "Page.Example:8443"},
      // The tab's own page, not the frame inside it.
      {"frame-paragraph", private_text, "https://Page.Example:8443/inbox?id=7\n", "Page.Example:8443"},
      // Typed into the address bar itself: the host it names, never the words after it.
      {"address-bar", private_text, nullptr, "x.example"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(open_window(c.text, c.layout)) << c.layout;
    auto printed = m_probe.focused_address(m_window->pid());
    ASSERT_TRUE(printed.ok()) << c.layout << ": " << printed.error().detail;
    if (c.printed != nullptr) {
      EXPECT_EQ(printed.value(), c.printed) << c.layout;
    }
    EXPECT_EQ(detect_browser_domain("Chromium", "Notes - notes.example - Chromium", m_window->pid(), m_probe),
              c.domain)
        << c.layout;
  }
}

}  // namespace
}  // namespace velgrove::tracker
