// shell/single_instance.cc — lock file, Unix socket and the hand-over protocol (one JSON line, "ok" back).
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

// Hands the launch over to the running instance; retries while it is still starting up.
Status<> hand_over(const std::filesystem::path& socket_path, const Launch& self) {
  sockaddr_un addr{};
  if (!fill_address(socket_path, addr)) return Error{Error::Code::Io, "instance socket path too long"};
  Json message = {{"args", self.args}, {"cwd", self.cwd}};
  std::string line = dump_json(message) + "\n";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return io_error("socket");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      bool sent = write_all(fd, line);
      auto reply = sent ? read_line(fd) : std::nullopt;
      ::close(fd);
      if (reply && *reply == "ok") return Unit{};
      return Error{Error::Code::Io, "the running instance did not accept the launch"};
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() > deadline) {
      return Error{Error::Code::Io, "another instance is running but does not answer"};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(const std::filesystem::path& dir, const Launch& self,
                                                             OnLaunch on_launch, bool& handed_over) {
  handed_over = false;
  auto lock_path = dir / "instance.lock";
  auto socket_path = dir / "instance.sock";
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return io_error("cannot open the instance lock");
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(lock_fd);
    if (err != EWOULDBLOCK) {
      errno = err;
      return io_error("cannot lock the instance lock");
    }
    auto sent = hand_over(socket_path, self);
    if (!sent) return sent.error();
    handed_over = true;
    return std::unique_ptr<SingleInstance>();
  }

  sockaddr_un addr{};
  if (!fill_address(socket_path, addr)) {
    ::close(lock_fd);
    return Error{Error::Code::Io, "instance socket path too long"};
  }
  ::unlink(socket_path.c_str());  // left behind by an instance that ended without cleaning up
  int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd < 0) {
    ::close(lock_fd);
    return io_error("socket");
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
  return std::unique_ptr<SingleInstance>(new SingleInstance(lock_fd, listen_fd, socket_path, std::move(on_launch)));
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
