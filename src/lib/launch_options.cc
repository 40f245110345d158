// lib/launch_options.cc — reading the command line.
#include "lib/launch_options.h"

#include "common/console.h"
#include "lib/test_settings.h"

namespace velgrove::lib {

LaunchOptions parse_launch_options(int argc, char** argv) {
  LaunchOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--automation") {
      if (test_settings_enabled()) {
        options.automation = true;
      } else {
        log_err("[lib] --automation is refused: only a test build lets WebDriver control the window");
      }
    }
    options.args.push_back(std::move(arg));
  }
  return options;
}

}  // namespace velgrove::lib
