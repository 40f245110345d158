// net/backend_clock.cc — the learned offset, one atomic value for the whole process.
#include "net/backend_clock.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>

namespace velgrove::net {
namespace {

using std::chrono::milliseconds;

// Milliseconds; kUnknown until the first reply.
constexpr int64_t kUnknown = std::numeric_limits<int64_t>::min();
std::atomic<int64_t> g_offset_ms{kUnknown};

// A `Date` value is cut to the second: the backend's clock read anywhere in that second, half a
// second after it on average. Readings that differ from the kept one by less than this are the cut,
// not a change of either clock, and leave it as it is.
constexpr milliseconds kHalfSecond{500};
constexpr milliseconds kJitter{1500};
// Clocks this close agree as far as a `Date` value can tell: their times are used as they are.
constexpr milliseconds kAgree{2000};

}  // namespace

void note_backend_date(SystemTime backend_date, SystemTime received) {
  int64_t measured = std::chrono::duration_cast<milliseconds>(backend_date + kHalfSecond - received).count();
  if (measured < kAgree.count() && -measured < kAgree.count()) measured = 0;
  int64_t kept = g_offset_ms.load();
  for (;;) {
    if (kept != kUnknown && measured - kept < kJitter.count() && kept - measured < kJitter.count()) return;
    if (g_offset_ms.compare_exchange_weak(kept, measured)) return;
  }
}

void note_backend_date(std::string_view http_date, SystemTime received) {
  const std::string text(http_date);
  const time_t seconds = curl_getdate(text.c_str(), nullptr);
  if (seconds <= 0) return;
  note_backend_date(SystemTime(std::chrono::seconds(seconds)), received);
}

std::optional<milliseconds> backend_clock_offset() {
  const int64_t offset = g_offset_ms.load();
  if (offset == kUnknown) return std::nullopt;
  return milliseconds(offset);
}

SystemTime to_backend_time(SystemTime local) {
  const auto offset = backend_clock_offset();
  return offset ? local + *offset : local;
}

SystemTime backend_now() { return to_backend_time(std::chrono::system_clock::now()); }

void forget_backend_clock() { g_offset_ms.store(kUnknown); }

}  // namespace velgrove::net
