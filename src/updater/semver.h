// updater/semver.h — semantic version texts (major.minor.patch[-pre][+build]) and their precedence; any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velgrove::updater {

// A parsed version. Build metadata is kept for display but takes no part in comparisons.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers; empty for a release
  std::string build;

  // Parses the strict form: three numbers without leading zeros, optional pre-release and build.
  static Result<SemVer> parse(std::string_view text);
};

// Precedence: negative when a < b, 0 when equal, positive when a > b. A pre-release sorts before
// its release; numeric identifiers sort numerically and before alphanumeric ones.
int compare(const SemVer& a, const SemVer& b);

}  // namespace velgrove::updater
