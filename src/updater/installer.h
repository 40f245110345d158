// updater/installer.h — the hand-over of a verified update package to the system; called on the updater's
// thread.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"

namespace velgrove::updater {

// A downloaded package whose minisign signature has been checked against the update key.
struct VerifiedPackage {
  std::filesystem::path path;  // inside a private (0700) folder; removed after the hand-over
  std::string version;         // the release's version text
  std::string signature;       // the release's signature (Base64 of the .minisig file), for a second check
};

class Installer {
 public:
  virtual ~Installer() = default;
  // Installs the package and returns when the installation has finished.
  virtual Status<> install(const VerifiedPackage& package) = 0;
  // Ends the running program and starts the installed version. Returns only when that failed.
  virtual Status<> restart() = 0;
};

}  // namespace velgrove::updater
