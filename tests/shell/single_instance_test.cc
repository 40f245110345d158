// One running instance per data folder: the lock, the socket hand-over, a stale socket left behind, and
// the folders they live in.
#include "shell/app_dirs.h"
#include "shell/single_instance.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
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
  auto first = SingleInstance::claim(dir.path, dir.path, {{"velgrove"}, "/"}, [&](Launch l) {
    std::lock_guard lock(m);
    received.push_back(std::move(l));
    cv.notify_all();
  }, handed_over);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first.value());
  EXPECT_FALSE(handed_over);

  auto second = SingleInstance::claim(dir.path, dir.path, {{"velgrove", "--x", "ü"}, "/home/someone"}, nullptr, handed_over);
  ASSERT_TRUE(second) << second.error().detail;
  EXPECT_FALSE(second.value());
  EXPECT_TRUE(handed_over);
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !received.empty(); }));
  EXPECT_EQ(received[0].args, (std::vector<std::string>{"velgrove", "--x", "ü"}));
  EXPECT_EQ(received[0].cwd, "/home/someone");
  struct stat st {};
  ASSERT_EQ(::stat(SingleInstance::socket_path(dir.path, dir.path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);  // nobody else may connect
}

TEST(SingleInstance, TakesOverAfterTheFirstInstanceEnded) {
  TempDir dir;
  bool handed_over = false;
  {
    auto first = SingleInstance::claim(dir.path, dir.path, {}, nullptr, handed_over);
    ASSERT_TRUE(first && first.value());
  }
  // A socket file left by an instance that died without cleaning up.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = SingleInstance::socket_path(dir.path, dir.path).string();
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  auto next = SingleInstance::claim(dir.path, dir.path, {}, nullptr, handed_over);
  ASSERT_TRUE(next) << next.error().detail;
  EXPECT_TRUE(next.value());
  EXPECT_FALSE(handed_over);
}

// Two programs on one data folder, started with different runtime folders (another session, a
// sandbox): the second hands over to the first. Programs on different data folders that share a runtime
// folder each run.
TEST(SingleInstance, TheClaimFollowsTheDataFolderNotTheRuntimeFolder) {
  TempDir data, other_data, run_a, run_b;
  std::mutex m;
  std::condition_variable cv;
  int launches = 0;
  bool handed_over = true;
  auto first = SingleInstance::claim(data.path, run_a.path, {{"velgrove"}, "/"}, [&](Launch) {
    std::lock_guard lock(m);
    ++launches;
    cv.notify_all();
  }, handed_over);
  ASSERT_TRUE(first && first.value());

  auto second = SingleInstance::claim(data.path, run_b.path, {{"velgrove", "--second"}, "/"}, nullptr, handed_over);
  ASSERT_TRUE(second) << second.error().detail;
  EXPECT_FALSE(second.value()) << "a second instance on the same data";
  EXPECT_TRUE(handed_over);
  {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return launches == 1; }));
  }

  auto elsewhere = SingleInstance::claim(other_data.path, run_a.path, {}, nullptr, handed_over);
  ASSERT_TRUE(elsewhere) << elsewhere.error().detail;
  EXPECT_TRUE(elsewhere.value()) << "other data: an instance of its own";
  EXPECT_FALSE(handed_over);
  // ...which left the first one's socket alone.
  auto third = SingleInstance::claim(data.path, run_b.path, {{"velgrove", "--third"}, "/"}, nullptr, handed_over);
  ASSERT_TRUE(third) << third.error().detail;
  EXPECT_TRUE(handed_over);
  std::unique_lock lock(m);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return launches == 2; }));
}

// Without XDG_RUNTIME_DIR, a folder another user made first where the runtime folder used to be
// (/tmp/velgrove-<uid>, open to all) stopped every start. Run in a mount namespace of its own with a
// fresh /tmp, so that the planted folder touches nothing else on this machine.
TEST(AppDirs, ARuntimeFolderPlantedByAnotherUserDoesNotStopTheProgram) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    auto say = [&](const std::string& text) {
      (void)!::write(out[1], text.data(), text.size());
      ::_exit(0);
    };
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/tmp", "tmpfs", 0, "size=1m,mode=1777") != 0) {
      say("skip");
    }
    const std::string planted = "/tmp/velgrove-" + std::to_string(::getuid());
    const uid_t other = ::getuid() == 65534 ? 65533 : 65534;
    if (::mkdir(planted.c_str(), 0777) != 0 || ::chmod(planted.c_str(), 0777) != 0 ||
        ::chown(planted.c_str(), other, other) != 0) {
      say("skip");  // only root can plant a folder of another user here
    }
    ::mkdir("/tmp/home", 0700);
    ::setenv("HOME", "/tmp/home", 1);
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("XDG_CACHE_HOME");
    auto dir = app_runtime_dir();
    if (!dir) say("error " + dir.error().detail);
    struct stat st {};
    ::stat(dir.value().c_str(), &st);
    say(dir.value().string() + " " + std::to_string(st.st_mode & 0777) + " " + std::to_string(st.st_uid));
  }
  ::close(out[1]);
  std::string answer;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  if (answer == "skip") GTEST_SKIP() << "needs root (a mount namespace, a folder of another user)";
  EXPECT_EQ(answer, "/tmp/home/.cache/velgrove/run " + std::to_string(0700) + " " + std::to_string(::getuid()));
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
  ::setenv("XDG_DATA_HOME", "relative/data", 1);  // not a folder the XDG rules accept
  ::setenv("HOME", (dir.path / "home").c_str(), 1);
  EXPECT_EQ(app_data_dir().value(), dir.path / "home" / ".local" / "share" / "Velgrove");

  // The runtime folder: the session's, else in the user's own cache folder.
  ::setenv("XDG_RUNTIME_DIR", dir.path.c_str(), 1);
  EXPECT_EQ(app_runtime_dir().value(), dir.path / "velgrove");
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("XDG_CACHE_HOME", (dir.path / "cache").c_str(), 1);
  EXPECT_EQ(app_runtime_dir().value(), dir.path / "cache" / "velgrove" / "run");
  ASSERT_EQ(::stat((dir.path / "cache" / "velgrove" / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::unsetenv("XDG_CACHE_HOME");
  EXPECT_EQ(app_runtime_dir().value(), dir.path / "home" / ".cache" / "velgrove" / "run");
}

}  // namespace
}  // namespace velgrove::shell
