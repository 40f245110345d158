// platform/address_probe.h — the web address that a browser window's focused element shows;
// blocks the calling thread, one call at a time per object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "common/result.h"

namespace velgrove::platform {

class AddressProbe {
 public:
  virtual ~AddressProbe() = default;

  // The web address ("http://" or "https://", any case) of the page around the focused element,
  // or the text of the focused address bar when the focus is in the browser's own interface, in
  // the program `pid` (0: any program); an empty text when there is none. Fails when the probe
  // could not run or did not end in time.
  virtual Result<std::string> focused_address(pid_t pid) = 0;
};

// Asks the accessibility bus (AT-SPI) in a helper process of our own, started directly (no
// shell) and killed when it runs past the time limit, so an unresponsive application or bus
// can never hold up the caller for longer than that.
class AtspiAddressProbe final : public AddressProbe {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeLimit{3000};

  // `helper` empty: default_address_helper().
  explicit AtspiAddressProbe(std::string helper = {},
                             std::chrono::milliseconds time_limit = kDefaultTimeLimit);

  Result<std::string> focused_address(pid_t pid) override;

 private:
  std::string m_helper;
  std::chrono::milliseconds m_time_limit;
};

// The helper program "velgrove-url-probe": next to the running executable, else in
// <prefix>/libexec/velgrove/ of the executable's <prefix>/bin; empty when neither exists.
std::string default_address_helper();

}  // namespace velgrove::platform
