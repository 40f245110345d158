#include "tracker/sample_text.h"

#include <gtest/gtest.h>

#include <string>

#include "tracker/browser_domain.h"
#include "tracker/window_info.h"

namespace velgrove::tracker {
namespace {

using namespace std::string_literals;

TEST(SampleText, DropsNulAndRepairsInvalidUtf8) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"Plain title", "Plain title"},
      {"a\0b"s, "ab"},
      {"\0\0"s, ""},
      {"\0lead and trail\0"s, "lead and trail"},
      {"Caf\xc3\xa9\0 menu"s, "Caf\u00e9 menu"},
      {"bad \xff byte\0"s, "bad \ufffd byte"},
      {"\xc0\x80"s, "\ufffd\ufffd"},                   // an overlong NUL is invalid, never a NUL
      {"tab\tand\x01control", "tab\tand\x01control"},  // the backend stores other controls
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sample_text(c.in), c.out) << c.in;
}

class FixedWindow final : public platform::ForegroundWindowQuery {
 public:
  explicit FixedWindow(platform::ForegroundWindow w) : m_window(std::move(w)) {}
  Result<platform::ForegroundWindow> query() override { return m_window; }

 private:
  platform::ForegroundWindow m_window;
};

class FixedAddress final : public platform::AddressProbe {
 public:
  explicit FixedAddress(std::string printed) : m_printed(std::move(printed)) {}
  Result<std::string> focused_address(pid_t) override { return m_printed; }

 private:
  std::string m_printed;
};

TEST(SampleText, TheProbesReportNoNul) {
  // A window title may hold any bytes; the backend refuses a text with U+0000 for good.
  FixedWindow window(
      {"Fire\0fox"s, "Inbox\0 \xe2\x80\x94 mail\0.example.net - Firefox"s, 42, "/usr/bin/firefox"});
  const ActiveWindow seen = get_active_window_info(window);
  EXPECT_EQ(seen.app_name, "Firefox");
  EXPECT_EQ(seen.window_title, "Inbox \u2014 mail.example.net - Firefox");
  EXPECT_EQ(seen.pid, 42);

  struct Case {
    const char* name;
    std::string printed;
    std::string title;
    const char* domain;
  };
  const Case cases[] = {
      {"title rule", "", "docs\0.example.org \u2014 Firefox"s, "docs.example.org"},
      {"address", "https://mail.example\0.net/\n"s, "t", "mail.example.net"},
  };
  for (const auto& c : cases) {
    FixedAddress probe(c.printed);
    EXPECT_EQ(detect_browser_domain("Fire\0fox"s, c.title, 42, probe), c.domain) << c.name;
  }
}

}  // namespace
}  // namespace velgrove::tracker
