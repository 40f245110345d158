// shell/single_instance.h — one running instance per data folder without a session bus: a lock file in
// the data folder and a Unix socket in the user's runtime folder, whose path the lock file names. The
// listener runs on its own thread and accepts only the same user.
#pragma once

#include "common/result.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velgrove::shell {

// What a later launch hands over.
struct Launch {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstance {
 public:
  // Called on the listener thread for each later launch.
  using OnLaunch = std::function<void(Launch)>;

  // Becomes the running instance for the data in `lock_dir` (listening in `socket_dir`), or, when
  // another program holds it, hands `self` over to that one, wherever its socket is, and returns
  // nothing with `handed_over` set. An error when neither works.
  static Result<std::unique_ptr<SingleInstance>> claim(const std::filesystem::path& lock_dir,
                                                      const std::filesystem::path& socket_dir, const Launch& self,
                                                      OnLaunch on_launch, bool& handed_over);

  // Where the instance for `lock_dir` listens in `socket_dir`: one name per data folder, so programs on
  // different data folders that share a runtime folder keep apart.
  static std::filesystem::path socket_path(const std::filesystem::path& lock_dir,
                                           const std::filesystem::path& socket_dir);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

 private:
  SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path, OnLaunch on_launch);
  void serve();
  void serve_one(int client);

  int m_lock_fd;
  int m_listen_fd;
  int m_wake[2] = {-1, -1};
  std::filesystem::path m_socket_path;
  OnLaunch m_on_launch;
  std::thread m_thread;
};

}  // namespace velgrove::shell
