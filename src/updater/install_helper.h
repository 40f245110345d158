// updater/install_helper.h — the privileged half of an update: copies the package into a private folder,
// checks the copy and installs it; run as root by velgrove-install-update, one request per process.
//
// The program downloads and checks the package as the member, but the file stays where the member
// can change it until root reads it. So this half trusts nothing it is handed: it copies the file
// (a regular file only, never through a link at its end) into a fresh folder that only its own user
// can enter, checks that copy's minisign signature against the key built into it and the signed
// version against the one it was asked for (which must be newer than its own), and only then hands
// the copy to the package installer, without a shell.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace velgrove::updater {

// Where the package installs the helper; polkit's action for it names the same path.
inline constexpr const char* kInstallHelperPath = "/usr/libexec/velgrove/velgrove-install-update";

struct InstallRequest {
  std::string version;            // the release to install
  std::string signature;          // the release's .minisig file, as text or Base64
  std::filesystem::path package;  // absolute path of the downloaded package
};

// Reads the helper's arguments: --version <version> --signature <signature> <package>.
Result<InstallRequest> parse_install_request(const std::vector<std::string>& args);

struct InstallHelperSettings {
  std::string pubkey;       // Base64 of the minisign public-key file releases are signed with
  std::string own_version;  // the installed version; only a newer release is installed
  // Holds the private folders; made when missing, refused unless it is a folder of this user
  // that no one else may enter.
  std::filesystem::path private_parent = "/var/cache/velgrove";
  // Run with the copy's path appended, in a clean environment.
  std::vector<std::string> installer = {"/usr/bin/apt-get", "install", "--yes", "--no-install-recommends"};
  std::uint64_t max_bytes = std::uint64_t{1} << 30;
};

// Copies, checks and installs; the private folder is removed in every case.
Status<> install_signed_package(const InstallRequest& request, const InstallHelperSettings& settings);

}  // namespace velgrove::updater
