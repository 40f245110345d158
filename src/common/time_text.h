// common/time_text.h — the UTC time texts the cache and the backend exchange, and Unix time helpers; pure,
// any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace velgrove {

using SystemTime = std::chrono::system_clock::time_point;

// RFC 3339 in UTC: "YYYY-MM-DDTHH:MM:SS", a fraction only when it is not zero
// (3, 6 or 9 digits, the fewest that hold it exactly), then "+00:00".
std::string rfc3339_utc(SystemTime t);

inline std::string now_rfc3339_utc() { return rfc3339_utc(std::chrono::system_clock::now()); }

inline int64_t unix_millis(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
inline int64_t unix_seconds(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace velgrove
