#include "lib/ip_services.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

namespace velgrove::lib {
namespace {

using namespace std::chrono_literals;

// A loopback server whose routes the test scripts.
class Services : public ::testing::Test {
 protected:
  void SetUp() override {
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
  }
  void TearDown() override {
    server.stop();
    thread.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  IpServiceSettings settings(std::string echo, std::string primary, std::string secondary) const {
    IpServiceSettings s;
    s.echo_url = url(echo);
    s.geo_primary_url = url(primary);
    s.geo_secondary_url = url(secondary);
    s.echo_timeout = 500ms;
    s.geo_timeout = 500ms;
    return s;
  }
  void json_route(const std::string& path, const std::string& body, int status = 200) {
    server.Get(path, [body, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }

  httplib::Server server;
  int port = 0;
  std::thread thread;
};

TEST_F(Services, PublicAddressIsTheWholeAnswerOrNothing) {
  json_route("/newline", "203.0.113.7\n");
  json_route("/empty", "");
  json_route("/error", "203.0.113.7", 500);
  json_route("/not-text", "203.0.113.7\xff\xfe");
  server.Get("/hang", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(1500ms);
    res.set_content("late", "text/plain");
  });
  EXPECT_EQ(lookup_public_ip(settings("/newline", "", "")), std::optional<std::string>("203.0.113.7\n"));
  EXPECT_EQ(lookup_public_ip(settings("/empty", "", "")), std::optional<std::string>(""));
  EXPECT_EQ(lookup_public_ip(settings("/error", "", "")), std::nullopt);
  EXPECT_EQ(lookup_public_ip(settings("/missing", "", "")), std::nullopt);
  // Bytes that are not UTF-8 give no address, not a repaired text.
  EXPECT_EQ(lookup_public_ip(settings("/not-text", "", "")), std::nullopt);

  // A hanging service is cut off at the limit instead of holding the window for 30 s or more.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(lookup_public_ip(settings("/hang", "", "")), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
}

TEST_F(Services, LocationFallsBackToTheSecondServiceThenGivesUp) {
  json_route("/geo1", R"({"city":"Lisbon","country_name":"Portugal","country":"PT"})");
  json_route("/geo1-no-country", R"({"city":"Lisbon","country":"PT"})");
  json_route("/geo1-broken", "<html>rate limited</html>");
  json_route("/geo1-down", R"({"error":true})", 429);
  json_route("/geo2", R"({"city":"","country":"Portugal"})");
  json_route("/geo2-number", R"({"city":"Porto","country":7})");

  struct Case {
    const char* primary;
    const char* secondary;
    std::optional<std::string> location;
  } cases[] = {
      {"/geo1", "/geo2", "Lisbon, Portugal"},
      {"/geo1-no-country", "/geo2", ", Portugal"},
      {"/geo1-broken", "/geo2", ", Portugal"},
      {"/geo1-down", "/geo2", ", Portugal"},
      {"/geo1-down", "/geo2-number", std::nullopt},
      {"/nowhere", "/nowhere", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = lookup_location(settings("", c.primary, c.secondary));
    if (c.location) {
      ASSERT_TRUE(r.ok()) << c.primary << " " << c.secondary << ": " << r.error();
      EXPECT_EQ(r.value(), *c.location);
    } else {
      ASSERT_FALSE(r.ok()) << c.primary << " " << c.secondary;
      EXPECT_EQ(r.error(), "Could not detect location");
    }
  }
}

}  // namespace
}  // namespace velgrove::lib
