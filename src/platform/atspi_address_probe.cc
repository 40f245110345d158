// platform/atspi_address_probe.cc — starts the accessibility helper and reads its answer; caller's thread.
#include <unistd.h>

#include <filesystem>

#include "platform/address_probe.h"
#include "platform/child_process.h"

namespace velgrove::platform {

namespace fs = std::filesystem;

AtspiAddressProbe::AtspiAddressProbe(std::string helper, std::chrono::milliseconds time_limit)
    : m_helper(helper.empty() ? default_address_helper() : std::move(helper)), m_time_limit(time_limit) {}

Result<std::string> AtspiAddressProbe::focused_address(pid_t pid) {
  if (m_helper.empty()) return Error{Error::Code::Unavailable, "the address helper is not installed"};
  auto out = run_child({m_helper, std::to_string(pid)}, m_time_limit);
  if (!out.ok()) return out.error();
  return std::move(out.value().out);
}

std::string default_address_helper() {
  constexpr const char* kName = "velgrove-url-probe";
  // Only places that belong to the installation itself: beside the executable (the build tree,
  // /usr/bin), or its libexec folder. Never a path taken from the environment or a build folder
  // that someone else could create.
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  const fs::path dir = self.parent_path();
  for (const fs::path& candidate : {dir / kName, dir.parent_path() / "libexec" / "velgrove" / kName}) {
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

}  // namespace velgrove::platform
