// updater/manifest.h — the release manifest (latest.json) and the pick of this platform's entry; any thread.
//
//   {"version": "2.1.0", "notes": "…", "pub_date": "2026-12-01T10:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://…/velgrove_2.1.0_amd64.deb",
//                                   "signature": "<Base64 of the .minisig file>"}}}
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velgrove::updater {

struct PlatformEntry {
  std::string url;
  std::string signature;

  friend bool operator==(const PlatformEntry&, const PlatformEntry&) = default;
};

struct Manifest {
  std::string version;                  // a valid semantic version
  std::optional<std::string> notes;     // absent or null: none
  std::optional<std::string> pub_date;  // kept as given
  std::map<std::string, PlatformEntry> platforms;
};

// Parses the manifest text. The version must be a semantic version; `platforms` must be an object
// (entries that are not objects with string `url` and `signature` are malformed).
Result<Manifest> parse_manifest(std::string_view text);

}  // namespace velgrove::updater
