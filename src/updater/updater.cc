// updater/updater.cc — manifest check, private download folder, signature check and hand-over.
#include "updater/updater.h"

#include <fmt/format.h>

#include <cstdlib>

#include "updater/manifest.h"
#include "updater/private_file.h"

namespace velgrove::updater {
namespace {

constexpr PrivateFile::Names kDownloadNames{"velgrove-update-", "velgrove-update.deb", "update folder",
                                            "update file"};

// Where the download folder is made: `parent`, else $TMPDIR, else /tmp.
std::filesystem::path download_parent(const std::filesystem::path& parent) {
  if (!parent.empty()) return parent;
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
}

}  // namespace

void remove_stale_downloads(const UpdaterConfig& config) {
  PrivateFile::remove_stale(download_parent(config.download_parent), kDownloadNames);
}

Result<std::unique_ptr<Updater>> Updater::create(const UpdaterConfig& config) {
  if (config.endpoints.empty()) return Error{Error::Code::Invalid, "no update endpoint is configured"};
  for (const auto& endpoint : config.endpoints)
    if (auto ok = check_update_url(endpoint, config.limits.allow_loopback_http); !ok) return ok.error();
  auto key = MinisignKey::parse(config.pubkey);
  if (!key) return Error{key.error().code, fmt::format("invalid update public key: {}", key.error().detail)};
  auto current = SemVer::parse(config.current_version);
  if (!current) return current.error();
  if (config.target.empty()) return Error{Error::Code::Invalid, "no update platform is configured"};
  return std::unique_ptr<Updater>(new Updater(config, key.value(), std::move(current).value()));
}

Result<std::optional<Release>> Updater::check() const {
  Result<std::optional<Release>> last = Error{Error::Code::Other, "no update endpoint answered"};
  for (const auto& endpoint : m_config.endpoints) {
    last = check_one(endpoint);
    if (last.ok()) break;
  }
  return last;
}

Result<std::optional<Release>> Updater::check_one(const std::string& endpoint) const {
  auto answer = fetch_manifest(endpoint, m_config.limits);
  if (!answer) return answer.error();
  if (answer.value().status == 204) return std::optional<Release>{};
  if (answer.value().status < 200 || answer.value().status > 299)
    return Error{Error::Code::Io, fmt::format("the update manifest request failed with HTTP status {}",
                                              answer.value().status)};
  auto manifest = parse_manifest(answer.value().body);
  if (!manifest) return manifest.error();
  const Manifest& m = manifest.value();
  if (compare(SemVer::parse(m.version).value(), m_current) <= 0) return std::optional<Release>{};
  auto entry = m.platforms.find(m_config.target);
  if (entry == m.platforms.end())
    return Error{Error::Code::Unavailable,
                 fmt::format("the update manifest has no entry for platform \"{}\"", m_config.target)};
  if (auto ok = check_update_url(entry->second.url, m_config.limits.allow_loopback_http); !ok)
    return ok.error();
  return std::optional<Release>{Release{m.version, m_config.current_version, m.notes, m.pub_date,
                                        entry->second.url, entry->second.signature}};
}

Status<> Updater::download_and_install(const Release& release, Installer& installer,
                                       const ChunkCallback& on_chunk,
                                       const std::function<void()>& on_downloaded, std::stop_token stop) const {
  auto signature = MinisignSignature::parse(release.signature);
  if (!signature) return signature.error();
  Status<> installed = Unit{};
  {
    PrivateFile folder(kDownloadNames);
    if (auto ok = folder.create(download_parent(m_config.download_parent)); !ok) return ok.error();
    if (auto ok = download_to_fd(release.url, folder.fd(), m_config.limits, on_chunk, stop); !ok) return ok.error();
    if (on_downloaded) on_downloaded();
    auto trusted = verify_minisign_fd(folder.fd(), signature.value(), m_key);
    if (!trusted) return trusted.error();
    // The signed version pins the package to its release, so an older signed package cannot be
    // offered under a newer version number.
    if (auto pinned = check_signed_version(trusted.value(), release.version); !pinned) return pinned.error();
    if (stop.stop_requested()) return Error{Error::Code::Other, kPutAside};
    installed = installer.install(VerifiedPackage{folder.path(), release.version, release.signature});
  }
  if (!installed) return installed.error();
  return installer.restart();
}

}  // namespace velgrove::updater
