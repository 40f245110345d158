// One running instance per user: the lock, the socket hand-over, and a stale socket left behind.
#include "shell/app_dirs.h"
#include "shell/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace velgrove::shell {
namespace {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/velgrove-si-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

TEST(SingleInstance, LaterLaunchHandsOverItsArgumentsAndFolder) {
  TempDir dir;
  std::mutex m;
  std::condition_variable cv;
  std::vector<Launch> received;
  bool handed_over = true;
  auto first = SingleInstance::claim(dir.path, {{"velgrove"}, "/"}, [&](Launch l) {
    std::lock_guard lock(m);
    received.push_back(std::move(l));
    cv.notify_all();
  }, handed_over);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first.value());
  EXPECT_FALSE(handed_over);

  auto second = SingleInstance::claim(dir.path, {{"velgrove", "--x", "ü"}, "/home/someone"}, nullptr, handed_over);
  ASSERT_TRUE(second) << second.error().detail;
  EXPECT_FALSE(second.value());
  EXPECT_TRUE(handed_over);
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !received.empty(); }));
  EXPECT_EQ(received[0].args, (std::vector<std::string>{"velgrove", "--x", "ü"}));
  EXPECT_EQ(received[0].cwd, "/home/someone");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path / "instance.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);  // nobody else may connect
}

TEST(SingleInstance, TakesOverAfterTheFirstInstanceEnded) {
  TempDir dir;
  bool handed_over = false;
  {
    auto first = SingleInstance::claim(dir.path, {}, nullptr, handed_over);
    ASSERT_TRUE(first && first.value());
  }
  // A socket file left by an instance that died without cleaning up.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (dir.path / "instance.sock").string();
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  auto next = SingleInstance::claim(dir.path, {}, nullptr, handed_over);
  ASSERT_TRUE(next) << next.error().detail;
  EXPECT_TRUE(next.value());
  EXPECT_FALSE(handed_over);
}

TEST(AppDirs, DataFolderFollowsTheEnvironmentAndIsPrivate) {
  TempDir dir;
  ::setenv("APPDATA", (dir.path / "appdata").c_str(), 1);
  auto data = app_data_dir();
  ASSERT_TRUE(data) << data.error().detail;
  EXPECT_EQ(data.value(), dir.path / "appdata" / "Velgrove");
  ::unsetenv("APPDATA");
  ::setenv("XDG_DATA_HOME", (dir.path / "xdg").c_str(), 1);
  EXPECT_EQ(app_data_dir().value(), dir.path / "xdg" / "Velgrove");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path / "xdg" / "Velgrove").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::setenv("XDG_RUNTIME_DIR", dir.path.c_str(), 1);
  EXPECT_EQ(app_runtime_dir().value(), dir.path / "velgrove");
}

}  // namespace
}  // namespace velgrove::shell
