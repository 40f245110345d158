// platform/child_process.cc — posix_spawn, a pipe and poll with a deadline; caller's thread.
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace velgrove::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

}  // namespace

Result<ChildOutput> run_child(const std::vector<std::string>& argv, std::chrono::milliseconds time_limit,
                              size_t max_bytes) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    return Error{Error::Code::Invalid, "the helper program must be named by an absolute path"};
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Error{Error::Code::Io, std::string("pipe: ") + std::strerror(errno)};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(&attr, &no_signals);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return Error{Error::Code::Io, "cannot start " + argv[0] + ": " + std::strerror(rc)};
  }

  ChildOutput result;
  const auto deadline = SteadyClock::now() + time_limit;
  bool timed_out = false;
  bool open = true;
  char buf[4096];
  while (open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd pfd{fds[0], POLLIN, 0};
    int ready = poll(&pfd, 1, static_cast<int>(left));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      open = false;
      break;
    }
    size_t room = max_bytes - std::min(max_bytes, result.out.size());
    result.out.append(buf, std::min(room, static_cast<size_t>(n)));
  }
  close(fds[0]);

  // The output is closed: the child is ending, or it closed its output and went on. Either way
  // give it what is left of the time limit before ending the whole group.
  int status = 0;
  pid_t waited = 0;
  while (!timed_out) {
    waited = waitpid(pid, &status, WNOHANG);
    if (waited == pid || (waited < 0 && errno != EINTR)) break;
    if (SteadyClock::now() >= deadline) {
      timed_out = true;
      break;
    }
    usleep(2000);
  }
  if (timed_out) {
    kill(-pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Error{Error::Code::Io,
                 argv[0] + " did not end within " + std::to_string(time_limit.count()) + " ms"};
  }
  kill(-pid, SIGKILL);  // grandchildren it may have left behind
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace velgrove::platform
