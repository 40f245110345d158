// updater/install_helper.h — the privileged half of an update: copies the package into a private folder,
// checks the copy and installs it; run as root by velgrove-install-update, one request per process.
//
// The program downloads and checks the package as the member, but the file stays where the member
// can change it until root reads it, and the member controls the helper's start: its signals,
// terminal, session and resource limits. So this half trusts nothing it is handed. It first leaves
// the caller's session, signals and limits behind (detach_from_caller), then checks everything the
// signature says without the file (the key id, the trusted comment's signature, the signed version
// against the one asked for, which must be newer than its own). Only then does it open the file,
// with the caller's own rights and only when it is a regular file of the caller, copy it into a
// fresh folder that only root can enter, check that copy's contents, and hand the copy to apt-get,
// without a shell, in a session of its own with its output in a log only root can read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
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

// How long apt-get waits for the package database's lock (held by unattended upgrades, say).
inline constexpr int kAptLockTimeoutSeconds = 300;

struct InstallHelperSettings {
  std::string pubkey;       // Base64 of the minisign public-key file releases are signed with
  std::string own_version;  // the installed version; only a newer release is installed
  // Who asked for the install (pkexec's PKEXEC_UID); the package is opened with this user's rights
  // and must belong to them.
  uid_t caller_uid = 0;
  gid_t caller_gid = 0;
  // Holds the private folders and the installer's log; made when missing, refused unless it is a
  // folder of this user that no one else may enter.
  std::filesystem::path private_parent = "/var/cache/velgrove";
  // Run with the copy's path appended, in a clean environment, its output in <private_parent>/install.log.
  std::vector<std::string> installer = {"/usr/bin/apt-get",
                                        "install",
                                        "--yes",
                                        "--no-install-recommends",
                                        "-o",
                                        "Dpkg::Options::=--force-confdef",
                                        "-o",
                                        "Dpkg::Options::=--force-confold",
                                        "-o",
                                        "DPkg::Lock::Timeout=" + std::to_string(kAptLockTimeoutSeconds)};
  std::uint64_t max_bytes = std::uint64_t{1} << 30;
  // Free space that must remain beside the copy.
  std::uint64_t spare_bytes = std::uint64_t{256} << 20;
};

// Makes this process independent of whoever started it: its own session (through a child when it
// leads a process group already), no parent-death signal, default signal handling with INT, TERM,
// HUP and PIPE caught (a caught signal stops a copy in progress; the clean-up then runs), nothing
// blocked, root's resource limits and priority, no supplementary groups, stdin from /dev/null.
// Answers the exit status to end with at once when this is the waiting parent of such a child.
std::optional<int> detach_from_caller();

// Copies, checks and installs; the private folder is removed in every case, and every run first
// removes the folders earlier runs left behind.
Status<> install_signed_package(const InstallRequest& request, const InstallHelperSettings& settings);

}  // namespace velgrove::updater
