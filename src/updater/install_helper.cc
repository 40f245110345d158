// updater/install_helper.cc — the private copy, its checks and the hand-over to the package installer.
#include "updater/install_helper.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "updater/deb_installer.h"
#include "updater/minisign.h"
#include "updater/private_file.h"
#include "updater/semver.h"

namespace velgrove::updater {
namespace {

constexpr PrivateFile::Names kCopyNames{"update-", "velgrove-update.deb", "private folder", "private copy"};

Error io_error(std::string_view what) {
  return Error{Error::Code::Io, fmt::format("{}: {}", what, std::strerror(errno))};
}

class Fd {
 public:
  explicit Fd(int fd = -1) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }

 private:
  int m_fd;
};

// Makes `parent` when missing; an error unless it is a folder of this user that no one else may enter.
Status<> check_private_parent(const std::filesystem::path& parent) {
  if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST)
    return io_error(fmt::format("creating {} failed", parent.string()));
  Fd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (parent_fd.get() < 0) return io_error(fmt::format("opening {} failed", parent.string()));
  struct stat st {};
  if (::fstat(parent_fd.get(), &st) != 0) return io_error(fmt::format("reading {} failed", parent.string()));
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return Error{Error::Code::Invalid,
                 fmt::format("{} is not a private folder of this user (owner {}, mode {:o})", parent.string(),
                             st.st_uid, st.st_mode & 07777)};
  return Unit{};
}

// Copies the regular file at `path` into `to`, reading it through one descriptor opened without
// following a link at its end, up to `max_bytes`.
Status<> copy_package(const std::filesystem::path& path, int to, std::uint64_t max_bytes) {
  if (!path.is_absolute())
    return Error{Error::Code::Invalid, fmt::format("the package path must be absolute: {}", path.string())};
  Fd from(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (from.get() < 0) return io_error(fmt::format("opening {} failed", path.string()));
  struct stat st {};
  if (::fstat(from.get(), &st) != 0) return io_error(fmt::format("reading {} failed", path.string()));
  if (!S_ISREG(st.st_mode)) return Error{Error::Code::Invalid, fmt::format("{} is not a regular file", path.string())};
  std::vector<char> buf(1 << 16);
  std::uint64_t copied = 0;
  while (true) {
    ssize_t n = ::read(from.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_error(fmt::format("reading {} failed", path.string()));
    if (n == 0) break;
    copied += static_cast<std::uint64_t>(n);
    if (copied > max_bytes)
      return Error{Error::Code::Invalid, fmt::format("the package is larger than {} bytes", max_bytes)};
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return io_error("writing the private copy failed");
      done += w;
    }
  }
  return Unit{};
}

}  // namespace

Result<InstallRequest> parse_install_request(const std::vector<std::string>& args) {
  InstallRequest request;
  bool have_version = false, have_signature = false, have_package = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if ((arg == "--version" || arg == "--signature") && i + 1 < args.size()) {
      bool& seen = arg == "--version" ? have_version : have_signature;
      if (seen) return Error{Error::Code::Invalid, fmt::format("{} is given twice", arg)};
      seen = true;
      (arg == "--version" ? request.version : request.signature) = args[++i];
    } else if (!arg.starts_with("-") && !have_package) {
      have_package = true;
      request.package = arg;
    } else {
      return Error{Error::Code::Invalid, fmt::format("unexpected argument \"{}\"", arg)};
    }
  }
  if (!have_version || !have_signature || !have_package)
    return Error{Error::Code::Invalid, "usage: velgrove-install-update --version <version> --signature <signature> <package>"};
  return request;
}

Status<> install_signed_package(const InstallRequest& request, const InstallHelperSettings& settings) {
  auto key = MinisignKey::parse(settings.pubkey);
  if (!key) return Error{key.error().code, fmt::format("invalid update public key: {}", key.error().detail)};
  auto own = SemVer::parse(settings.own_version);
  if (!own) return own.error();
  auto wanted = SemVer::parse(request.version);
  if (!wanted) return wanted.error();
  if (compare(wanted.value(), own.value()) <= 0)
    return Error{Error::Code::Invalid, fmt::format("version {} is not newer than the installed version {}",
                                                   request.version, settings.own_version)};
  auto signature = MinisignSignature::parse(request.signature);
  if (!signature) return signature.error();

  if (auto ok = check_private_parent(settings.private_parent); !ok) return ok.error();
  PrivateFile copy(kCopyNames);
  if (auto ok = copy.create(settings.private_parent); !ok) return ok.error();
  if (auto ok = copy_package(request.package, copy.fd(), settings.max_bytes); !ok) return ok.error();
  // From here on only the copy counts: no one but this user can change it.
  auto trusted = verify_minisign_fd(copy.fd(), signature.value(), key.value());
  if (!trusted) return trusted.error();
  if (auto pinned = check_signed_version(trusted.value(), request.version); !pinned) return pinned.error();
  copy.close_file();

  std::vector<std::string> argv = settings.installer;
  argv.push_back(copy.path().string());
  const std::vector<std::string> environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DEBIAN_FRONTEND=noninteractive",
                                                "LC_ALL=C.UTF-8"};
  return run_and_wait(argv, &environment);
}

}  // namespace velgrove::updater
