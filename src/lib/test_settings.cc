// lib/test_settings.cc — reading the test-only settings.
#include "lib/test_settings.h"

#include <cstdlib>
#include <string>

namespace velgrove::lib {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace

bool test_settings_enabled() {
#ifdef VELGROVE_TEST_SETTINGS
  return true;
#else
  return false;
#endif
}

TestSettings TestSettings::from_environment() {
  TestSettings s;
  if (!test_settings_enabled()) return s;
  if (auto v = env("VELGROVE_TEST_SAMPLE_INTERVAL_MS")) {
    char* end = nullptr;
    const long long ms = std::strtoll(v->c_str(), &end, 10);
    if (end && *end == '\0' && ms >= 1000) s.sample_interval_ms = ms;
  }
  s.updater_endpoint = env("VELGROVE_TEST_UPDATER_ENDPOINT");
  s.updater_pubkey = env("VELGROVE_TEST_UPDATER_PUBKEY");
  s.installer = env("VELGROVE_TEST_INSTALLER");
  return s;
}

}  // namespace velgrove::lib
