// updater/deb_installer.h — installs a verified .deb through polkit and apt-get, then restarts; updater's
// thread.
//
// The command runs without a shell: each element is one argument, and the element "{package}"
// is replaced by the package's absolute path. apt-get (rather than dpkg -i) also installs any
// new dependency the release declares; pkexec asks the member for an administrator's consent.
#pragma once

#include <string>
#include <vector>

#include "updater/installer.h"

namespace velgrove::updater {

struct DebInstallerOptions {
  std::vector<std::string> command = {"/usr/bin/pkexec", "/usr/bin/apt-get",        "install",
                                      "--yes",           "--no-install-recommends", "{package}"};
  // The installed program and the arguments it is restarted with (normally the program's own).
  std::string program = "/usr/bin/velgrove";
  std::vector<std::string> arguments;
};

class DebInstaller final : public Installer {
 public:
  explicit DebInstaller(DebInstallerOptions options) : m_options(std::move(options)) {}
  // Runs the command and waits for it; any exit status but 0 is an error.
  Status<> install(const VerifiedPackage& package) override;
  // Replaces the running process with the installed program (execv).
  Status<> restart() override;

 private:
  DebInstallerOptions m_options;
};

// Runs `argv` (argv[0] an absolute path) without a shell and waits for it; an error unless it exits with 0.
Status<> run_and_wait(const std::vector<std::string>& argv);

}  // namespace velgrove::updater
