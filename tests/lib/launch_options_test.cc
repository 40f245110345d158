// The command line, as a test build (VELGROVE_TEST_SETTINGS defined) and as a release build reads it: both
// builds of this suite compile the unit themselves, so each checks its own kind.
#include "lib/launch_options.h"

#include "lib/test_settings.h"
#include "support/console_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velgrove::lib {
namespace {

#ifdef VELGROVE_TEST_SETTINGS
constexpr bool kTestBuild = true;
#else
constexpr bool kTestBuild = false;
#endif

LaunchOptions parse(std::vector<std::string> args) {
  args.insert(args.begin(), "velgrove");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  return parse_launch_options(static_cast<int>(argv.size()), argv.data());
}

TEST(LaunchOptions, AutomationOnlyInABuildWithTestSettings) {
  ASSERT_EQ(test_settings_enabled(), kTestBuild);
  struct Case {
    std::vector<std::string> args;
    bool asked;
  };
  for (const auto& [args, asked] : std::initializer_list<Case>{
           {{}, false},
           {{"--other"}, false},
           {{"--automation"}, true},
           {{"--restarted", "--automation"}, true},
           {{"--automation=1", "automation"}, false},
       }) {
    velgrove::testing::ConsoleLines console;
    LaunchOptions options = parse(args);
    EXPECT_EQ(options.args, args) << "every argument is kept for a restart";
    EXPECT_EQ(options.automation, asked && kTestBuild) << ::testing::PrintToString(args);
    const std::string refused = "[lib] --automation is refused: only a test build lets WebDriver control the window";
    EXPECT_EQ(console.count(Stream::Err, refused), asked && !kTestBuild ? 1u : 0u) << ::testing::PrintToString(args);
    EXPECT_EQ(console.size(), asked && !kTestBuild ? 1u : 0u);
  }
}

}  // namespace
}  // namespace velgrove::lib
