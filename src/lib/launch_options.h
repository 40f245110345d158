// lib/launch_options.h — what the command line asks of the program; read once by the process entry.
#pragma once

#include <string>
#include <vector>

namespace velgrove::lib {

struct LaunchOptions {
  std::vector<std::string> args;  // every argument, as given (an update restarts the program with them)
  bool automation = false;        // "--automation": let WebKit's WebDriver drive the window
};

// Reads the arguments. "--automation" opens the window (and the page's tokens and commands) to any local
// WebDriver client, so only a build with test settings honours it; a release build refuses it with one
// line on standard error and runs as if it had not been given.
LaunchOptions parse_launch_options(int argc, char** argv);

}  // namespace velgrove::lib
