#include "tracker/browser_domain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velgrove::tracker {
namespace {

// Answers what the accessibility helper would have printed, and records the calls.
class ScriptedProbe final : public platform::AddressProbe {
 public:
  explicit ScriptedProbe(Result<std::string> answer) : m_answer(std::move(answer)) {}
  Result<std::string> focused_address(pid_t pid) override {
    pids.push_back(pid);
    return m_answer;
  }
  std::vector<pid_t> pids;

 private:
  Result<std::string> m_answer;
};

TEST(BrowserDomain, BrowserNamesAreLowerCasedSubstrings) {
  struct Case {
    const char* app;
    bool browser;
  };
  const Case cases[] = {
      {"Google Chrome", true},
      {"CHROMIUM", true},
      {"Firefox ESR", true},
      {"Brave Browser", true},
      {"Opera", true},
      {"Research Notes", true},  // "arc" inside a word
      {"Visual Studio Code", false},
      {"Terminal", false},
      {"", false},
      {"Unknown", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_browser_name(c.app), c.browser) << c.app;
}

TEST(BrowserDomain, AddressIsCutToAValidHost) {
  struct Case {
    const char* address;
    const char* domain;
  };
  const Case cases[] = {
      {"https://example.com/path?q=1#top", "example.com"},
      {"http://Example.COM:8080/x", "Example.COM:8080"},  // case and port kept
      {"https://a.com?x=/y", "a.com"},
      {"https://a.com#frag/x", "a.com"},
      {"http://", ""},      // an empty host is an answer; the title is not looked at
      {"about:blank", ""},  // not a web address
      {"example.com", ""},
      // A capitalised scheme is still a scheme: never the whole address with its path and query.
      {"HTTPS://Example.com/account?token=secret", "Example.com"},
      {"Http://example.org/x", "example.org"},
      // Credentials written into the address never reach the domain.
      {"https://user:pass@host.example/x", "host.example"},
      {"https://user@host.example:8443", "host.example:8443"},
      {"https://a:b@c@d.example/", "d.example"},
      // Text after the address is no part of it, an "@" in it included.
      {"https://x.example and then private words\u2026", "x.example"},
      {"https://x.example and mail me at me@home.example", "x.example"},
      {"https://x.example\nsecond line", "x.example"},
      {"https://x.example,private", "x.example"},
      {"https://x.example\u00b7private", "x.example"},
      {"https://x.example\\private", "x.example"},
      {"https://x.example\"private\"", "x.example"},
      {"https://x.example<b>", "x.example"},
      {"https://x.example[private]", "x.example"},
      // Hosts: names in any script, IPv4 and bracketed IPv6 addresses, one trailing dot.
      {"https://b\u00fccher.example/", "b\u00fccher.example"},
      {"http://127.0.0.1:3000/api", "127.0.0.1:3000"},
      {"http://[::1]:8080/", "[::1]:8080"},
      {"http://[fe80::1%eth0]/", ""},
      {"http://[private words]/", ""},
      {"https://localhost", "localhost"},
      {"https://example.com./", "example.com."},
      {"https://my_host.example/", "my_host.example"},
      // Ports: kept when valid, dropped otherwise.
      {"https://a.example:/x", "a.example"},
      {"https://a.example:65535", "a.example:65535"},
      {"https://a.example:65536", "a.example"},
      {"https://a.example:0080", "a.example:0080"},
      {"https://a.example:123456", "a.example"},
      {"https://a.example:private notes", "a.example"},
      // Not a host name at all: nothing.
      {"https:// private words", ""},
      {"https://a..b/", ""},
      {"https://.a.example/", ""},
      {"https://..", ""},
      {"https://user@/x", ""},
      {"https://\u2026", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(domain_from_address(c.address), c.domain) << c.address;
  // Labels of up to 63 characters, names of up to 253 bytes.
  const std::string longest_label = std::string(63, 'a') + ".example";
  EXPECT_EQ(domain_from_address("https://" + longest_label + "/"), longest_label);
  EXPECT_EQ(domain_from_address("https://a" + longest_label), "");
  std::string long_name;
  for (int i = 0; i < 64; ++i) long_name += "abc.";
  long_name += "ex";  // 258 bytes
  EXPECT_EQ(domain_from_address("https://" + long_name), "");
}

TEST(BrowserDomain, TitleRule) {
  struct Case {
    const char* title;
    const char* domain;
  };
  const Case cases[] = {
      {"GitHub - example.org - Google Chrome", "example.org"},
      {"(Docs.Google.com) - Mozilla Firefox", "docs.google.com"},  // brackets trimmed, lower-cased
      {"\u201cQuoted.Example.NET\u201d \u2014 Firefox", "quoted.example.net"},
      {"news.bbc.co.uk \u2014 Firefox", "news.bbc.co.uk"},
      {"Release 2.1 notes - Brave", ""},  // last dotted part of one character
      {"Price 1.25 today - Microsoft Edge", "1.25"},
      {"Nothing dotted here", ""},
      {"", ""},
      {"example.com.", ""},                // the trailing dot is kept, so the last part is empty
      {"\u00c4PFEL.DE", "\u00e4pfel.de"},  // Unicode lower-casing
      {"v1.2.3 then site.io", "site.io"},
      // Only the first matching suffix, once: what stands before it stays.
      {"Tab - Brave - Google Chrome", ""},
      {"shop.example - Google Chrome - Brave", "shop.example"},
      {"a.b\u00e9", "a.b\u00e9"},  // "b\u00e9" is one character but three bytes
  };
  for (const auto& c : cases) EXPECT_EQ(domain_from_title(c.title), c.domain) << c.title;
}

TEST(BrowserDomain, ProbeFirstThenTitle) {
  struct Case {
    const char* name;
    const char* app;
    std::optional<std::string> printed;  // nullopt: the helper could not run or timed out
    const char* title;
    const char* domain;
    bool probed;
  };
  const Case cases[] = {
      {"non-browser", "Terminal", "https://x.example/", "see shop.example", "", false},
      {"address wins", "Chromium", "  https://Mail.Example.com/inbox\n", "other.example - Chromium",
       "Mail.Example.com", true},
      {"empty output", "Firefox", "", "Read docs.rs/foo \u2014 Firefox", "docs.rs/foo", true},
      {"blank output", "Firefox", " \n\t", "docs.rs \u2014 Firefox", "docs.rs", true},
      {"probe failed", "Google Chrome", std::nullopt, "w3.org - Google Chrome", "w3.org", true},
      {"bare scheme", "Brave", "http://", "site.example - Brave", "", true},
      {"not a web address", "Brave", "about:blank", "site.example - Brave", "site.example", true},
      {"typed words after the address", "Chromium", "https://x.example and then private words\n",
       "New Tab - Chromium", "x.example", true},
      {"not a host", "Chromium", "https:// my private notes", "notes.example - Chromium", "", true},
  };
  for (const auto& c : cases) {
    ScriptedProbe probe(c.printed ? Result<std::string>(*c.printed)
                                  : Result<std::string>(Error{Error::Code::Io, "timed out"}));
    EXPECT_EQ(detect_browser_domain(c.app, c.title, 4242, probe), c.domain) << c.name;
    EXPECT_EQ(!probe.pids.empty(), c.probed) << c.name;
    if (c.probed) {
      EXPECT_EQ(probe.pids, std::vector<pid_t>{4242}) << c.name;
    }
  }
}

TEST(BrowserDomain, AHangingHelperIsEndedAndTheTitleDecides) {
  // A helper that never answers (here: sleep, given the process id as its seconds).
  platform::AtspiAddressProbe probe("/bin/sleep", std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(detect_browser_domain("Google Chrome", "w3.org - Google Chrome", 30, probe), "w3.org");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // A helper that is not there at all.
  platform::AtspiAddressProbe missing("/nonexistent/velgrove-url-probe");
  EXPECT_EQ(detect_browser_domain("Brave", "site.example - Brave", 1, missing), "site.example");
}

}  // namespace
}  // namespace velgrove::tracker
