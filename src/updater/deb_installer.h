// updater/deb_installer.h — hands a verified .deb to the install helper through polkit, then restarts;
// updater's thread.
//
// The command runs without a shell: each element is one argument, and the elements "{package}",
// "{version}" and "{signature}" are replaced by the package's absolute path, the release's version
// and its signature. pkexec asks for consent under the helper's own polkit action; the helper
// checks a private copy of the package again and installs it with apt-get.
#pragma once

#include <string>
#include <vector>

#include "updater/install_helper.h"
#include "updater/installer.h"

namespace velgrove::updater {

struct DebInstallerOptions {
  std::vector<std::string> command = {"/usr/bin/pkexec", kInstallHelperPath, "--version", "{version}",
                                      "--signature",     "{signature}",      "{package}"};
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

struct RunOptions {
  // "NAME=value" texts; this process's environment when not given.
  const std::vector<std::string>* environment = nullptr;
  // When set, the program's stdout and stderr go to this descriptor and its stdin is /dev/null.
  int output_fd = -1;
  // A session of its own, every signal's default handling and nothing blocked.
  bool own_session = false;
};

// Runs `argv` (argv[0] an absolute path) without a shell and waits for it; an error unless it exits with 0.
Status<> run_and_wait(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace velgrove::updater
