// lib/test_settings.h — settings that only a test build reads (a shorter sampling interval, a loopback
// update server and a stand-in installer); a release build ignores the environment and keeps the defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velgrove::lib {

struct TestSettings {
  std::optional<int64_t> sample_interval_ms;        // VELGROVE_TEST_SAMPLE_INTERVAL_MS
  std::optional<std::string> updater_endpoint;      // VELGROVE_TEST_UPDATER_ENDPOINT
  std::optional<std::string> updater_pubkey;        // VELGROVE_TEST_UPDATER_PUBKEY
  std::optional<std::string> installer;             // VELGROVE_TEST_INSTALLER: runs as "<installer> <package>"

  // Plain http to a loopback host is allowed exactly when a test update server is given.
  bool allow_loopback_http() const { return updater_endpoint.has_value(); }

  // Reads the variables in a build configured with VELGROVE_TEST_SETTINGS=ON; otherwise all defaults.
  static TestSettings from_environment();
};

// Whether this build reads test settings at all.
bool test_settings_enabled();

}  // namespace velgrove::lib
