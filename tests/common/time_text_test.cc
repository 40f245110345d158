#include "common/time_text.h"

#include <gtest/gtest.h>

namespace velgrove {
namespace {

using namespace std::chrono;

SystemTime at(int64_t secs, int64_t nanos) { return SystemTime(duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos))); }

TEST(Rfc3339Utc, WritesTheFewestFractionDigitsThatHoldTheValue) {
  struct Case {
    int64_t secs, nanos;
    const char* text;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00+00:00"},
      {1'700'000'000, 0, "2023-11-14T22:13:20+00:00"},
      {1'700'000'000, 500'000'000, "2023-11-14T22:13:20.500+00:00"},
      {1'700'000'000, 1'000'000, "2023-11-14T22:13:20.001+00:00"},
      {1'700'000'000, 123'456'000, "2023-11-14T22:13:20.123456+00:00"},
      {1'700'000'000, 1'000, "2023-11-14T22:13:20.000001+00:00"},
      {1'700'000'000, 123'456'789, "2023-11-14T22:13:20.123456789+00:00"},
      {1'709'164'799, 999'999'999, "2024-02-28T23:59:59.999999999+00:00"},
      {951'782'400, 0, "2000-02-29T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339_utc(at(c.secs, c.nanos)), c.text) << c.secs << "." << c.nanos;
  }
}

TEST(Rfc3339Utc, SortsAsTextInTimeOrder) {
  // The cache compares these texts as strings; a whole second must sort before its fractions.
  const auto a = rfc3339_utc(at(1'700'000'000, 0));
  const auto b = rfc3339_utc(at(1'700'000'000, 5'000'000));
  const auto c = rfc3339_utc(at(1'700'000'001, 0));
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

}  // namespace
}  // namespace velgrove
