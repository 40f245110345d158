#include "updater/semver.h"

#include <gtest/gtest.h>

namespace velgrove::updater {
namespace {

int cmp(const char* a, const char* b) {
  auto x = SemVer::parse(a);
  auto y = SemVer::parse(b);
  EXPECT_TRUE(x.ok() && y.ok()) << a << " / " << b;
  return compare(x.value(), y.value());
}

TEST(SemVer, OrdersByPrecedence) {
  struct Case {
    const char* lower;
    const char* higher;
  };
  // Each pair in increasing order; numeric parts compare as numbers, not text.
  for (auto [lower, higher] : std::initializer_list<Case>{
           {"2.0.57", "2.0.58"},
           {"2.0.57", "2.1.0"},
           {"2.0.57", "10.0.0"},
           {"2.0.9", "2.0.10"},
           {"2.1.0-rc.1", "2.1.0"},
           {"2.1.0-alpha", "2.1.0-alpha.1"},
           {"2.1.0-alpha.1", "2.1.0-alpha.beta"},
           {"2.1.0-beta.2", "2.1.0-beta.11"},
           {"2.1.0-beta.11", "2.1.0-rc.1"},
           {"2.0.57", "2.1.0-rc.1"},
       }) {
    EXPECT_LT(cmp(lower, higher), 0) << lower << " < " << higher;
    EXPECT_GT(cmp(higher, lower), 0) << higher << " > " << lower;
  }
  EXPECT_EQ(cmp("2.0.57", "2.0.57"), 0);
  EXPECT_EQ(cmp("2.0.57+build.5", "2.0.57"), 0) << "build metadata has no precedence";
}

TEST(SemVer, RejectsTextsThatAreNotVersions) {
  for (const char* text : {"", "2", "2.0", "2.0.57.0", "v2.0.58", "02.0.1", "2.0.1-", "2.0.1-01", "2.0.1+",
                           "2.0.x", "2.0.1-a..b", " 2.0.1", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(SemVer::parse(text).ok()) << '"' << text << '"';
  }
  auto v = SemVer::parse("2.1.0-rc.1+linux");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.value().minor, 1u);
  EXPECT_EQ(v.value().pre, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v.value().build, "linux");
}

}  // namespace
}  // namespace velgrove::updater
