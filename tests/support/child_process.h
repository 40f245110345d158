// support/child_process.h — a helper program run by a test or benchmark with its standard output on
// a pipe, read line by line; stopped with SIGTERM on destruction. One owner thread.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace velgrove::testing {

class ChildProcess {
 public:
  // Runs `argv[0]` (a path) with `argv`; `quiet` sends its standard error to /dev/null.
  explicit ChildProcess(std::vector<std::string> argv, bool quiet = false) {
    int fds[2];
    if (pipe(fds) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      if (quiet) {
        const int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) dup2(devnull, STDERR_FILENO);
      }
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    m_out = fds[0];
  }
  ~ChildProcess() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0) close(m_out);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line the child prints (without its newline); empty at end of output.
  std::string line() {
    std::string s;
    char c;
    while (m_out >= 0 && read(m_out, &c, 1) == 1 && c != '\n') s.push_back(c);
    return s;
  }
  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  int m_out = -1;
};

}  // namespace velgrove::testing
