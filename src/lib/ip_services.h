// lib/ip_services.h — the public-address echo and the two IP-location services; blocking, any thread.
#pragma once

#include "common/result.h"

#include <chrono>
#include <optional>
#include <string>

namespace velgrove::lib {

// Addresses of the outside services. Settings, not constants: each can be replaced through the
// environment (VELGROVE_IP_ECHO_URL, VELGROVE_GEO_PRIMARY_URL, VELGROVE_GEO_SECONDARY_URL).
struct IpServiceSettings {
  std::string echo_url = "https://api.ipify.org/";
  // Answers a JSON object with "city" and "country_name".
  std::string geo_primary_url = "https://ipapi.co/json/";
  // Answers a JSON object with "city" and "country".
  std::string geo_secondary_url = "https://ipwho.is/";
  // Whole-request limit of the public-address lookup; it runs on the main thread, so a hanging
  // service must not freeze the window for long.
  std::chrono::milliseconds echo_timeout{4'000};
  // Whole-request limit of each location lookup.
  std::chrono::milliseconds geo_timeout{5'000};

  static IpServiceSettings from_environment();
};

// The caller's public address: the whole body of the echo service's answer, unchanged (neither
// trimmed nor validated as an address). Nothing when the request fails, answers 400 or more,
// times out, or answers bytes that are not valid UTF-8.
std::optional<std::string> lookup_public_ip(const IpServiceSettings& settings);

// "{city}, {country}" from the first service, else from the second; the error text is
// "Could not detect location".
Result<std::string, std::string> lookup_location(const IpServiceSettings& settings);

}  // namespace velgrove::lib
