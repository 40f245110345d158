// updater/deb_installer.cc — running the package installer and restarting into the new version.
#include "updater/deb_installer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace velgrove::updater {
namespace {

std::vector<char*> c_argv(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (auto& a : args) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

// posix_spawn's settings, released with it.
class SpawnSettings {
 public:
  explicit SpawnSettings(const RunOptions& options) {
    posix_spawn_file_actions_init(&m_actions);
    posix_spawnattr_init(&m_attr);
    if (options.output_fd >= 0) {
      posix_spawn_file_actions_addopen(&m_actions, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_adddup2(&m_actions, options.output_fd, 1);
      posix_spawn_file_actions_adddup2(&m_actions, options.output_fd, 2);
    }
    if (options.own_session) {
      sigset_t all, none;
      sigfillset(&all);
      sigemptyset(&none);
      posix_spawnattr_setsigdefault(&m_attr, &all);
      posix_spawnattr_setsigmask(&m_attr, &none);
      posix_spawnattr_setflags(&m_attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
  }
  ~SpawnSettings() {
    posix_spawnattr_destroy(&m_attr);
    posix_spawn_file_actions_destroy(&m_actions);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
  const posix_spawn_file_actions_t* actions() const { return &m_actions; }
  const posix_spawnattr_t* attr() const { return &m_attr; }

 private:
  posix_spawn_file_actions_t m_actions;
  posix_spawnattr_t m_attr;
};

}  // namespace

Status<> run_and_wait(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/')
    return Error{Error::Code::Invalid, "the installer command must start with an absolute path"};
  std::vector<std::string> args = argv;
  auto raw = c_argv(args);
  std::vector<std::string> env_texts = options.environment ? *options.environment : std::vector<std::string>{};
  auto raw_env = c_argv(env_texts);
  SpawnSettings settings(options);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, raw[0], settings.actions(), settings.attr(), raw.data(),
                       options.environment ? raw_env.data() : environ);
  if (rc != 0)
    return Error{Error::Code::Io, fmt::format("starting {} failed: {}", argv[0], std::strerror(rc))};
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return Error{Error::Code::Io, fmt::format("waiting for {} failed: {}", argv[0], std::strerror(errno))};
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Unit{};
  if (WIFEXITED(status))
    return Error{Error::Code::Other, fmt::format("the installer exited with status {}", WEXITSTATUS(status))};
  return Error{Error::Code::Other, fmt::format("the installer was ended by signal {}", WTERMSIG(status))};
}

Status<> DebInstaller::install(const VerifiedPackage& package) {
  std::vector<std::string> argv = m_options.command;
  std::string path = std::filesystem::absolute(package.path).string();
  for (auto& a : argv) {
    if (a == "{package}")
      a = path;
    else if (a == "{version}")
      a = package.version;
    else if (a == "{signature}")
      a = package.signature;
  }
  return run_and_wait(argv);
}

Status<> DebInstaller::restart() {
  std::vector<std::string> args{m_options.program};
  args.insert(args.end(), m_options.arguments.begin(), m_options.arguments.end());
  auto raw = c_argv(args);
  ::execv(raw[0], raw.data());
  return Error{Error::Code::Io, fmt::format("the update was installed, but starting {} failed: {}",
                                            m_options.program, std::strerror(errno))};
}

}  // namespace velgrove::updater
