// shell/single_instance.cc — lock file naming the Unix socket, and the hand-over protocol (one JSON line,
// "ok" back).
#include "shell/single_instance.h"

#include "common/json.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

namespace velgrove::shell {

namespace {

constexpr size_t kMaxMessage = 64 * 1024;
constexpr int kIoTimeoutMs = 2000;

Error io_error(std::string_view what) { return Error{Error::Code::Io, fmt::format("{}: {}", what, std::strerror(errno))}; }

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  return true;
}

// Reads until EOF or a newline, within the time limit.
std::optional<std::string> read_line(int fd) {
  std::string data;
  char buf[4096];
  while (data.size() < kMaxMessage) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kIoTimeoutMs) <= 0) return std::nullopt;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.find('\n') != std::string::npos) break;
  }
  if (auto nl = data.find('\n'); nl != std::string::npos) data.resize(nl);
  return data;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The running instance's socket as its lock file names it; nothing while it is still starting up.
std::optional<std::filesystem::path> published_socket(int lock_fd) {
  char buf[sizeof(sockaddr_un::sun_path) + 2];
  ssize_t n = ::pread(lock_fd, buf, sizeof buf, 0);
  if (n <= 0) return std::nullopt;
  std::string text(buf, static_cast<size_t>(n));
  auto nl = text.find('\n');
  if (nl == std::string::npos) return std::nullopt;  // not written in full yet
  text.resize(nl);
  if (text.empty() || text[0] != '/' || text.find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(text);
}

enum class Handed { yes, no_answer };

// One attempt to hand the launch over through `socket_path`.
Result<Handed> try_hand_over(const std::filesystem::path& socket_path, const std::string& line) {
  sockaddr_un addr{};
  if (!fill_address(socket_path, addr)) return Error{Error::Code::Io, "instance socket path too long"};
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return io_error("socket");
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return Handed::no_answer;
  }
  // Only a program of our own user gets the launch.
  ucred cred{};
  socklen_t len = sizeof cred;
  bool ours = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
  bool sent = ours && write_all(fd, line);
  auto reply = sent ? read_line(fd) : std::nullopt;
  ::close(fd);
  if (reply && *reply == "ok") return Handed::yes;
  return Error{Error::Code::Io, "the running instance did not accept the launch"};
}

}  // namespace

std::filesystem::path SingleInstance::socket_path(const std::filesystem::path& lock_dir,
                                                  const std::filesystem::path& socket_dir) {
  // FNV-1a of the folder's path: the same on every build, so every program finds a stale socket of its
  // data folder and replaces it.
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : lock_dir.native()) hash = (hash ^ c) * 1099511628211ull;
  return socket_dir / fmt::format("instance-{:016x}.sock", hash);
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(const std::filesystem::path& lock_dir,
                                                             const std::filesystem::path& socket_dir,
                                                             const Launch& self, OnLaunch on_launch,
                                                             bool& handed_over) {
  handed_over = false;
  auto lock_path = lock_dir / "instance.lock";
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return io_error("cannot open the instance lock");
  // Another program holds the data: hand over to it through the socket its lock file names, for as
  // long as it is starting up; should it end meanwhile, this one takes over.
  std::string line = dump_json(Json{{"args", self.args}, {"cwd", self.cwd}}) + "\n";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      auto error = io_error("cannot lock the instance lock");
      ::close(lock_fd);
      return error;
    }
    if (auto published = published_socket(lock_fd)) {
      auto handed = try_hand_over(*published, line);
      if (!handed || handed.value() == Handed::yes) {
        ::close(lock_fd);
        if (!handed) return handed.error();
        handed_over = true;
        return std::unique_ptr<SingleInstance>();
      }
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::close(lock_fd);
      return Error{Error::Code::Io, "another instance is running but does not answer"};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  auto socket = socket_path(lock_dir, socket_dir);
  sockaddr_un addr{};
  if (!fill_address(socket, addr)) {
    ::close(lock_fd);
    return Error{Error::Code::Io, "instance socket path too long"};
  }
  ::unlink(socket.c_str());  // left behind by an instance that ended without cleaning up
  int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd < 0) {
    auto error = io_error("socket");
    ::close(lock_fd);
    return error;
  }
  mode_t old_mask = ::umask(077);
  int bound = ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old_mask);
  if (bound != 0 || ::listen(listen_fd, 8) != 0) {
    auto error = io_error("cannot listen on the instance socket");
    ::close(listen_fd);
    ::close(lock_fd);
    return error;
  }
  // Name the socket in the lock file, for programs started with another runtime folder.
  std::string published = socket.string() + "\n";
  if (::ftruncate(lock_fd, 0) != 0 ||
      ::pwrite(lock_fd, published.data(), published.size(), 0) != static_cast<ssize_t>(published.size())) {
    auto error = io_error("cannot write the instance lock");
    ::unlink(socket.c_str());
    ::close(listen_fd);
    ::close(lock_fd);
    return error;
  }
  return std::unique_ptr<SingleInstance>(new SingleInstance(lock_fd, listen_fd, socket, std::move(on_launch)));
}

SingleInstance::SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path, OnLaunch on_launch)
    : m_lock_fd(lock_fd), m_listen_fd(listen_fd), m_socket_path(std::move(socket_path)), m_on_launch(std::move(on_launch)) {
  if (::pipe2(m_wake, O_CLOEXEC) != 0) m_wake[0] = m_wake[1] = -1;
  m_thread = std::thread([this] { serve(); });
}

SingleInstance::~SingleInstance() {
  if (m_wake[1] >= 0) {
    char c = 'x';
    (void)!::write(m_wake[1], &c, 1);
  }
  if (m_thread.joinable()) m_thread.join();
  ::unlink(m_socket_path.c_str());
  (void)!::ftruncate(m_lock_fd, 0);  // names the socket no more
  ::close(m_listen_fd);
  for (int fd : m_wake) {
    if (fd >= 0) ::close(fd);
  }
  ::close(m_lock_fd);
}

void SingleInstance::serve() {
  for (;;) {
    pollfd fds[2] = {{m_listen_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    int n = ::poll(fds, m_wake[0] >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int client = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    try {
      serve_one(client);
    } catch (...) {
      // A broken hand-over must not end the listener.
    }
    ::close(client);
  }
}

void SingleInstance::serve_one(int client) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) return;
  auto line = read_line(client);
  if (!line) return;
  Json message = Json::parse(*line, nullptr, false);
  if (!message.is_object()) return;
  Launch launch;
  if (auto it = message.find("args"); it != message.end() && it->is_array()) {
    for (const auto& a : *it) {
      if (a.is_string()) launch.args.push_back(a.get<std::string>());
    }
  }
  if (auto it = message.find("cwd"); it != message.end() && it->is_string()) launch.cwd = it->get<std::string>();
  write_all(client, "ok\n");
  if (m_on_launch) m_on_launch(std::move(launch));
}

}  // namespace velgrove::shell
