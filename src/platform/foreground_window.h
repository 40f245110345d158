// platform/foreground_window.h — which window the member is looking at and which program owns
// it; each object is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/result.h"

namespace velgrove::platform {

struct ForegroundWindow {
  std::string app_name;    // the program's human name, else its executable's name without extension
  std::string title;       // the window title as UTF-8, at most 254 UTF-16 code units
  pid_t pid = 0;           // the owning process
  std::string executable;  // absolute path of the owning process's executable

  friend bool operator==(const ForegroundWindow&, const ForegroundWindow&) = default;
};

class ForegroundWindowQuery {
 public:
  virtual ~ForegroundWindowQuery() = default;

  // Fails when there is no usable foreground window or its process's executable cannot be read.
  virtual Result<ForegroundWindow> query() = 0;
};

}  // namespace velgrove::platform
