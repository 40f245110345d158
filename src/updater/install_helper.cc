// updater/install_helper.cc — leaving the caller behind, the private copy, its checks and the hand-over
// to the package installer.
#include "updater/install_helper.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>

#include "updater/deb_installer.h"
#include "updater/minisign.h"
#include "updater/private_file.h"
#include "updater/semver.h"

namespace velgrove::updater {
namespace {

constexpr PrivateFile::Names kCopyNames{"update-", "velgrove-update.deb", "private folder", "private copy"};
constexpr const char* kLogName = "install.log";

// Set by INT, TERM, HUP and PIPE: a copy in progress stops, and the clean-up runs.
volatile std::sig_atomic_t g_stop_signal = 0;

extern "C" void on_stop_signal(int signal) { g_stop_signal = signal; }

Error io_error(std::string_view what) {
  return Error{Error::Code::Io, fmt::format("{}: {}", what, std::strerror(errno))};
}

class Fd {
 public:
  explicit Fd(int fd = -1) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Fd(Fd&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
  Fd& operator=(Fd&&) = delete;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }

 private:
  int m_fd;
};

// Root's limits as a fresh boot gives them, instead of whatever the caller lowered them to.
void reset_limits() {
  struct Limit {
    int resource;
    rlim_t soft;
    rlim_t hard;
  };
  constexpr rlim_t kInf = RLIM_INFINITY;
  for (const Limit& l : {Limit{RLIMIT_CPU, kInf, kInf}, Limit{RLIMIT_FSIZE, kInf, kInf}, Limit{RLIMIT_DATA, kInf, kInf},
                         Limit{RLIMIT_STACK, 8u << 20, kInf}, Limit{RLIMIT_CORE, 0, kInf}, Limit{RLIMIT_RSS, kInf, kInf},
                         Limit{RLIMIT_NOFILE, 1024, 524288}, Limit{RLIMIT_AS, kInf, kInf},
                         Limit{RLIMIT_LOCKS, kInf, kInf}, Limit{RLIMIT_MEMLOCK, 8u << 20, 8u << 20},
                         Limit{RLIMIT_RTTIME, kInf, kInf}}) {
    rlimit value{l.soft, l.hard};
    if (::setrlimit(l.resource, &value) == 0) continue;
    // Without CAP_SYS_RESOURCE (a container) a lowered hard limit stays: the soft one goes up to it.
    if (::getrlimit(l.resource, &value) != 0) continue;
    value.rlim_cur = l.soft == kInf || value.rlim_max == kInf ? value.rlim_max : std::min(l.soft, value.rlim_max);
    ::setrlimit(l.resource, &value);
  }
  ::setpriority(PRIO_PROCESS, 0, 0);
}

void reset_signals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int s = 1; s < NSIG; ++s)
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
  struct sigaction stop {};
  stop.sa_handler = on_stop_signal;
  sigemptyset(&stop.sa_mask);
  stop.sa_flags = 0;  // no SA_RESTART: a blocked read or write returns, and the copy loop looks
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::sigaction(s, &stop, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Makes `parent` when missing and opens it; an error unless it is a folder of this user that no one
// else may enter.
Result<Fd> open_private_parent(const std::filesystem::path& parent) {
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
  return parent_fd;
}

// Takes the file-system identity of the caller for as long as it lives.
class AsCaller {
 public:
  AsCaller(uid_t uid, gid_t gid) {
    ::setfsgid(gid);
    ::setfsuid(uid);
  }
  ~AsCaller() {
    ::setfsuid(::geteuid());
    ::setfsgid(::getegid());
  }
  AsCaller(const AsCaller&) = delete;
  AsCaller& operator=(const AsCaller&) = delete;
};

struct Package {
  Fd fd;
  std::uint64_t size = 0;
};

// Opens the package with the caller's rights: only a regular file of the caller, never through a
// link at its end, never a device, a pipe or a socket. Whatever the reason, the answer is the same,
// so that it tells nothing about what root could see there.
Result<Package> open_package(const std::filesystem::path& path, const InstallHelperSettings& settings) {
  if (!path.is_absolute())
    return Error{Error::Code::Invalid, fmt::format("the package path must be absolute: {}", path.string())};
  const Error unreadable{Error::Code::Invalid,
                         fmt::format("{} is not a readable package file of the calling user (a regular file "
                                     "of at most {} bytes)",
                                     path.string(), settings.max_bytes)};
  AsCaller caller(settings.caller_uid, settings.caller_gid);
  // A path-only descriptor opens nothing: its file is looked at before it is opened for reading.
  Fd where(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (where.get() < 0) return unreadable;
  struct stat st {};
  if (::fstat(where.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != settings.caller_uid ||
      static_cast<std::uint64_t>(st.st_size) > settings.max_bytes)
    return unreadable;
  // Reopening through /proc reaches the same file, with the caller's read permission checked.
  const std::string same = fmt::format("/proc/self/fd/{}", where.get());
  Package package{Fd(::open(same.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)),
                  static_cast<std::uint64_t>(st.st_size)};
  struct stat opened {};
  if (package.fd.get() < 0 || ::fstat(package.fd.get(), &opened) != 0 || opened.st_ino != st.st_ino ||
      opened.st_dev != st.st_dev)
    return unreadable;
  return package;
}

Status<> check_free_space(int parent, const std::filesystem::path& where, std::uint64_t size,
                          const InstallHelperSettings& settings) {
  struct statvfs fs {};
  if (::fstatvfs(parent, &fs) != 0) return io_error(fmt::format("reading the free space of {} failed", where.string()));
  const std::uint64_t available = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  if (available < size + settings.spare_bytes)
    return Error{Error::Code::Unavailable,
                 fmt::format("there is not enough free space in {} for the package ({} bytes free, {} bytes "
                             "needed with room to spare)",
                             where.string(), available, size + settings.spare_bytes)};
  return Unit{};
}

// The limits whose excess ends a process by a signal must be lifted before anything is written: a
// copy or dpkg cut off midway is what the reset is for.
Status<> check_limits() {
  rlimit fsize {}, cpu {};
  if (::getrlimit(RLIMIT_FSIZE, &fsize) != 0 || ::getrlimit(RLIMIT_CPU, &cpu) != 0)
    return io_error("reading the resource limits failed");
  if (fsize.rlim_cur != RLIM_INFINITY || cpu.rlim_cur != RLIM_INFINITY)
    return Error{Error::Code::Unavailable, "the caller's file-size or CPU-time limit cannot be lifted"};
  return Unit{};
}

Error stopped() {
  return Error{Error::Code::Other, fmt::format("stopped by signal {}", static_cast<int>(g_stop_signal))};
}

// Copies `from` into `to`, no more than the `size` it had when it was opened (the free space was
// checked for that); a caught signal stops it.
Status<> copy_package(int from, int to, std::uint64_t size) {
  std::vector<char> buf(1 << 16);
  std::uint64_t copied = 0;
  while (true) {
    if (g_stop_signal != 0) return stopped();
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_error("reading the package failed");
    if (n == 0) break;
    copied += static_cast<std::uint64_t>(n);
    if (copied > size) return Error{Error::Code::Invalid, "the package changed while it was copied"};
    for (ssize_t done = 0; done < n;) {
      if (g_stop_signal != 0) return stopped();
      ssize_t w = ::write(to, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return io_error("writing the private copy failed");
      done += w;
    }
  }
  return Unit{};
}

}  // namespace

std::optional<int> detach_from_caller() {
  reset_limits();
  reset_signals();
  ::prctl(PR_SET_PDEATHSIG, 0);
  ::setgroups(0, nullptr);
  if (int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC); null >= 0) {
    ::dup2(null, 0);
    ::close(null);
  }
  if (::setsid() >= 0) return std::nullopt;
  // A process-group leader cannot start a session: a child does the work, and this process only
  // waits for it (its caught signals end nothing).
  pid_t child = ::fork();
  if (child < 0) return std::nullopt;  // goes on in the caller's session, with everything else reset
  if (child == 0) {
    ::setsid();
    return std::nullopt;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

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
  // Everything that needs no file comes before the file is even opened.
  auto comment = verify_minisign_comment(signature.value(), key.value());
  if (!comment) return comment.error();
  if (auto pinned = check_signed_version(comment.value(), request.version); !pinned) return pinned.error();

  if (auto ok = check_limits(); !ok) return ok.error();
  auto package = open_package(request.package, settings);
  if (!package) return package.error();
  auto parent = open_private_parent(settings.private_parent);
  if (!parent) return parent.error();
  // One run at a time: whatever `update-*` folder another run holds is no one's once the lock is ours.
  if (::flock(parent.value().get(), LOCK_EX | LOCK_NB) != 0)
    return Error{Error::Code::Unavailable, "another update is being installed"};
  // What a helper ended by SIGKILL or a power cut left behind.
  PrivateFile::remove_stale(settings.private_parent, kCopyNames);
  if (auto ok = check_free_space(parent.value().get(), settings.private_parent, package.value().size, settings); !ok)
    return ok.error();

  PrivateFile copy(kCopyNames);
  if (auto ok = copy.create(settings.private_parent); !ok) return ok.error();
  if (auto ok = copy_package(package.value().fd.get(), copy.fd(), package.value().size); !ok) return ok.error();
  // From here on only the copy counts: no one but this user can change it.
  auto trusted = verify_minisign_fd(copy.fd(), signature.value(), key.value());
  if (!trusted) return trusted.error();
  if (g_stop_signal != 0) return stopped();
  copy.close_file();

  Fd log(::openat(parent.value().get(), kLogName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (log.get() < 0) return io_error(fmt::format("creating {} failed", (settings.private_parent / kLogName).string()));
  std::vector<std::string> argv = settings.installer;
  argv.push_back(copy.path().string());
  const std::vector<std::string> environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DEBIAN_FRONTEND=noninteractive",
                                                "LC_ALL=C.UTF-8"};
  // Once started, the installer is left to finish: a signal now would leave dpkg's database
  // half-written, so it only ends the wait's clean-up, which follows anyway.
  return run_and_wait(argv, RunOptions{&environment, log.get(), true});
}

}  // namespace velgrove::updater
