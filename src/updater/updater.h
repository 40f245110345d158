// updater/updater.h — the update service: manifest check, signed download and hand-over; one caller thread
// per object.
//
// Each check and each installation builds its own Updater (cheap: it only holds parsed settings),
// so nothing is shared between the periodic check and the install command.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/version.h"
#include "updater/http_transfer.h"
#include "updater/installer.h"
#include "updater/minisign.h"
#include "updater/semver.h"

namespace velgrove::updater {

struct UpdaterConfig {
  // Addresses of latest.json, tried in order until one answers; https only.
  std::vector<std::string> endpoints;
  // The update key: Base64 of the minisign public-key file (comment line and key line).
  std::string pubkey;
  std::string current_version = kVersion;
  // The manifest's platform entry for this build.
  std::string target = "linux-x86_64";
  // Where the private download folder is made; empty: $TMPDIR, else /tmp.
  std::filesystem::path download_parent;
  // Transfer settings; `limits.allow_loopback_http` is for tests and stays off in release builds.
  TransferLimits limits;
};

// Removes the download folders this user's earlier runs left in the download folder's place (a
// program ended midway), never one a running download holds. Run once at start.
void remove_stale_downloads(const UpdaterConfig& config);

// A newer release offered by the manifest for this platform.
struct Release {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
};

class Updater {
 public:
  // Checks the settings (https endpoints, the public key, the running version).
  static Result<std::unique_ptr<Updater>> create(const UpdaterConfig& config);

  // Fetches the manifest: no value when it offers nothing newer (or answers 204 No Content),
  // an error when it cannot be fetched or read, or offers a newer release without an entry for
  // this platform.
  Result<std::optional<Release>> check() const;

  // Downloads the release's package into a fresh private folder, reporting each piece through
  // `on_chunk` and the complete body through `on_downloaded`, checks its signature, hands it to
  // `installer` and then asks the installer to restart. The folder is removed in every case
  // before the restart. Returns an error, or Unit when the installer's restart returned success
  // (only a test installer does that). A stop requested through `stop` before the hand-over ends it
  // with the error kPutAside; once the installer runs, it is left to finish.
  Status<> download_and_install(const Release& release, Installer& installer, const ChunkCallback& on_chunk,
                                const std::function<void()>& on_downloaded, std::stop_token stop = {}) const;

 private:
  Updater(UpdaterConfig config, MinisignKey key, SemVer current)
      : m_config(std::move(config)), m_key(key), m_current(std::move(current)) {}
  Result<std::optional<Release>> check_one(const std::string& endpoint) const;

  UpdaterConfig m_config;
  MinisignKey m_key;
  SemVer m_current;
};

}  // namespace velgrove::updater
