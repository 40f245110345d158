// The root-run install helper, run as the program runs it (without pkexec), with a stand-in for the
// package installer: it installs only its own private copy, and only when that copy is signed for
// the version it was asked to install.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <optional>
#include <thread>

#include "common/version.h"
#include "release_fixture.h"
#include "updater/deb_installer.h"
#include "updater/install_helper.h"
#include "updater/semver.h"

namespace velgrove::updater {
namespace {

using namespace testing;

// A version newer than this build's, so that the helper may install it.
std::string newer_version(int minor = 0) {
  SemVer own = SemVer::parse(kVersion).value();
  return fmt::format("{}.{}.0", own.major + 1, minor);
}

std::string comment(const std::string& version) {
  return fmt::format("timestamp:1796000000\tfile:velgrove_{0}_amd64.deb\tversion:{0}", version);
}

fs::path helper_path() {
  const char* dir = std::getenv("VELGROVE_BINARY_DIR");
  return fs::path(dir ? dir : ".") / "src" / "lib" / "velgrove-install-update";
}

struct HelperRun {
  int status = -1;
  std::string err;
};

// How a run is started: what starts the helper (a caller standing in for pkexec, a limit), extra
// environment, and whether the first program leads a process group of its own.
struct Start {
  std::vector<std::string> prefix;
  std::vector<std::string> env;
  bool group_leader = false;
};

// A caller that dies while the helper runs: the helper gets pkexec's parent-death signal (SIGTERM).
const std::vector<std::string> kDyingCaller{"/bin/sh", "-c", "/usr/bin/setpriv --pdeathsig TERM -- \"$@\" & wait", "sh"};

// A signature of the right shape that no key made: a random key id and zero signatures.
std::string forged_signature(const std::string& version) {
  std::string main = "ED";
  for (int i = 0; i < 8; ++i) main.push_back(static_cast<char>(0x5a ^ (i * 37)));
  main += std::string(64, '\0');
  return base64(fmt::format("untrusted comment: signature from minisign secret key\n{}\ntrusted comment: {}\n{}\n",
                            base64(main), comment(version), base64(std::string(64, '\0'))));
}

// Waits until `done` answers true, for at most 60 s.
bool wait_until(const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60); std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

class InstallHelper : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dir = new TempDir();
    s_key = new KeyPair(make_key(s_dir->path(), "release"));
    s_other = new KeyPair(make_key(s_dir->path(), "other"));
  }
  static void TearDownTestSuite() {
    delete s_other;
    delete s_key;
    delete s_dir;
  }

  void SetUp() override {
    m_private = m_dir.path() / "private";
    m_record = m_dir.path() / "installer.log";
    // Records its command line and what it was given, as the package installer would see it.
    set_installer(fmt::format(
        "#!/bin/sh\nprintf '%s\\n' \"$@\" >'{0}'\nfor last; do :; done\ncp \"$last\" '{1}'\n"
        "stat -c '%a %u' \"$(dirname \"$last\")\" >'{2}'\nexit 0\n",
        m_record.string(), (m_dir.path() / "installed.deb").string(), (m_dir.path() / "folder").string()));
  }

  void set_installer(const std::string& script) {
    m_installer = m_dir.path() / "fake-installer";
    write_file(m_installer, script);
    fs::permissions(m_installer, fs::perms::owner_all);
  }

  // A package signed for `signed_as` (a default comment when empty).
  fs::path package(const std::string& name, const std::string& bytes, const std::string& signed_as,
                   const KeyPair& key, std::string* signature) {
    fs::path file = m_dir.path() / name;
    write_file(file, bytes);
    std::string trusted = signed_as.empty() ? "timestamp:1796000000\tfile:" + name : comment(signed_as);
    *signature = base64(sign(key, file, trusted, false));
    return file;
  }

  // Starts `argv` (after `start.prefix`) with the test settings of the helper in its environment;
  // answers the first program's process id.
  pid_t spawn_helper(std::vector<std::string> argv, const Start& start = {}) {
    argv.insert(argv.begin(), start.prefix.begin(), start.prefix.end());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("VELGROVE_TEST_UPDATER_PUBKEY=" + s_key->config());
    env.push_back("VELGROVE_TEST_INSTALL_DIR=" + m_private.string());
    env.push_back("VELGROVE_TEST_PACKAGE_INSTALLER=" + m_installer.string());
    env.insert(env.end(), start.env.begin(), start.env.end());
    std::vector<char*> raw_argv, raw_env;
    for (auto& a : argv) raw_argv.push_back(a.data());
    raw_argv.push_back(nullptr);
    for (auto& e : env) raw_env.push_back(e.data());
    raw_env.push_back(nullptr);
    // The caller's own stdin: a file of the test, which the package installer must not get.
    write_file(m_dir.path() / "stdin", "y\n");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, (m_dir.path() / "stdin").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, (m_dir.path() / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (start.group_leader) {
      posix_spawnattr_setpgroup(&attr, 0);
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    }
    pid_t pid = -1;
    if (posix_spawn(&pid, raw_argv[0], &actions, &attr, raw_argv.data(), raw_env.data()) != 0) pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  HelperRun finish(pid_t pid) {
    HelperRun r;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid) r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = read_file(m_dir.path() / "stderr");
    return r;
  }
  HelperRun run_helper(std::vector<std::string> argv, const Start& start = {}) {
    return finish(spawn_helper(std::move(argv), start));
  }
  std::vector<std::string> helper_args(const fs::path& file, const std::string& version, const std::string& signature) {
    return {helper_path().string(), "--version", version, "--signature", signature, file.string()};
  }
  HelperRun install(const fs::path& file, const std::string& version, const std::string& signature,
                    const Start& start = {}) {
    return run_helper(helper_args(file, version, signature), start);
  }
  // No copy, whole or partial, is left in the private place (the installer's log may be).
  bool private_folder_empty() const {
    if (!fs::exists(m_private)) return true;
    for (const auto& entry : fs::directory_iterator(m_private))
      if (entry.path().filename() != "install.log") return false;
    return true;
  }
  std::string leftovers() const {
    std::string names;
    if (fs::exists(m_private))
      for (const auto& entry : fs::recursive_directory_iterator(m_private))
        names += fmt::format("{} ({} bytes) ", entry.path().string(), entry.is_regular_file() ? entry.file_size() : 0);
    return names;
  }

  static inline TempDir* s_dir = nullptr;
  static inline KeyPair* s_key = nullptr;
  static inline KeyPair* s_other = nullptr;

  TempDir m_dir;
  fs::path m_private, m_record, m_installer;
};

TEST_F(InstallHelper, InstallsItsOwnCheckedCopyWithAptGet) {
  const std::string version = newer_version();
  const std::string bytes = payload();
  std::string signature;
  fs::path file = package("velgrove.deb", bytes, version, *s_key, &signature);
  HelperRun r = install(file, version, signature);
  ASSERT_EQ(r.status, 0) << r.err;

  std::string record = read_file(m_record);
  const std::string command =
      "/usr/bin/apt-get\ninstall\n--yes\n--no-install-recommends\n-o\nDpkg::Options::=--force-confdef\n"
      "-o\nDpkg::Options::=--force-confold\n-o\nDPkg::Lock::Timeout=300\n";
  ASSERT_EQ(record.substr(0, command.size()), command);
  fs::path copy = record.substr(command.size(), record.size() - command.size() - 1);
  EXPECT_EQ(copy.parent_path().parent_path(), m_private) << "a fresh folder in the private place";
  EXPECT_NE(copy, file);
  EXPECT_TRUE(read_file(m_dir.path() / "installed.deb") == bytes);
  EXPECT_EQ(read_file(m_dir.path() / "folder"), fmt::format("700 {}\n", ::geteuid()));
  struct stat parent {};
  ASSERT_EQ(::lstat(m_private.c_str(), &parent), 0);
  EXPECT_EQ(parent.st_mode & 07777u, 0700u);
  EXPECT_TRUE(private_folder_empty()) << "the copy is removed after the install";
  EXPECT_TRUE(fs::exists(file)) << "the member's file is left alone";
}

TEST_F(InstallHelper, RefusesAnythingButASignedNewerPackageOfTheAskedVersion) {
  const std::string version = newer_version();
  const std::string bytes = payload();
  std::string good, old_version, unversioned, other_key;
  fs::path file = package("velgrove.deb", bytes, version, *s_key, &good);
  package("old.deb", bytes, kVersion, *s_key, &old_version);
  package("unversioned.deb", bytes, "", *s_key, &unversioned);
  package("other.deb", bytes, version, *s_other, &other_key);
  const std::string forged = forged_signature(version);
  fs::path old_file = m_dir.path() / "old.deb";
  // What needs no file is checked before the file is opened: these cases name a file that is not there.
  fs::path absent = m_dir.path() / "absent.deb";
  // Whatever keeps the caller's file from being read, the helper says the same.
  auto unreadable = [](const fs::path& path) {
    return path.string() + " is not a readable package file of the calling user";
  };

  struct Case {
    const char* name;
    std::function<fs::path()> setup;  // answers the path handed to the helper
    std::string version;
    const std::string* signature;
    std::string error;
    bool opens_file = true;  // false: refused before the package is opened or anything is made
  };
  std::vector<Case> cases{
      {"changed after the program checked it",
       [&] {
         std::string swapped = bytes;
         swapped[swapped.size() / 2] ^= 0x20;
         write_file(m_dir.path() / "swapped.deb", swapped);
         return m_dir.path() / "swapped.deb";
       },
       version, &good, "the update's signature does not match its contents"},
      {"forged: a random key id and no signatures", [&] { return absent; }, version, &forged,
       "the update was signed with key ", false},
      {"signed with another key", [&] { return absent; }, version, &other_key, "the update was signed with key ", false},
      {"signed for another version", [&] { return absent; }, newer_version(1), &good,
       fmt::format("the update package is signed as version {}, not {}", version, newer_version(1)), false},
      {"signature without a version", [&] { return absent; }, version, &unversioned,
       "the update package's signature names no version", false},
      {"not newer than this version", [&] { return old_file; }, kVersion, &old_version,
       fmt::format("version {0} is not newer than the installed version {0}", kVersion), false},
      {"no file there", [&] { return absent; }, version, &good, unreadable(absent)},
      {"a link to the package",
       [&] {
         fs::create_symlink(file, m_dir.path() / "link.deb");
         return m_dir.path() / "link.deb";
       },
       version, &good, unreadable(m_dir.path() / "link.deb")},
      {"a pipe in its place",
       [&] {
         ::mkfifo((m_dir.path() / "pipe.deb").c_str(), 0600);
         return m_dir.path() / "pipe.deb";
       },
       version, &good, unreadable(m_dir.path() / "pipe.deb")},
      {"a device node", [&] { return fs::path("/dev/zero"); }, version, &good, unreadable("/dev/zero")},
      {"a folder", [&] { return m_dir.path(); }, version, &good, unreadable(m_dir.path())},
      {"another user's file",
       [&] {
         fs::copy_file(file, m_dir.path() / "theirs.deb");
         EXPECT_EQ(::chown((m_dir.path() / "theirs.deb").c_str(), 12345, 12345), 0);
         return m_dir.path() / "theirs.deb";
       },
       version, &good, unreadable(m_dir.path() / "theirs.deb")},
      {"a relative path", [&] { return fs::path("velgrove.deb"); }, version, &good,
       "the package path must be absolute: velgrove.deb", false},
      {"a private place others may enter",
       [&] {
         fs::create_directory(m_private);
         fs::permissions(m_private, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
         return file;
       },
       version, &good, m_private.string() + " is not a private folder of this user"},
  };
  for (auto& [name, setup, asked, signature, error, opens_file] : cases) {
    SCOPED_TRACE(name);
    std::error_code ec;
    fs::remove_all(m_private, ec);
    fs::remove(m_record, ec);
    HelperRun r = install(setup(), asked, *signature);
    EXPECT_EQ(r.status, 1);
    const std::string prefix = "velgrove-install-update: " + error;
    EXPECT_EQ(r.err.substr(0, prefix.size()), prefix) << r.err;
    EXPECT_FALSE(fs::exists(m_record)) << "the package installer never ran";
    if (!opens_file) EXPECT_FALSE(fs::exists(m_private)) << "nothing was made, not a byte copied";
    EXPECT_TRUE(private_folder_empty()) << leftovers();
  }
}

// The package is opened with the rights of the user pkexec names: a file that user owns but cannot
// reach is refused like a missing one, even though root could read it.
TEST_F(InstallHelper, OpensThePackageWithTheCallersRights) {
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string version = newer_version();
  std::string signature;
  fs::path file = package("velgrove.deb", payload(), version, *s_key, &signature);
  const Start as_nobody{{}, {fmt::format("PKEXEC_UID={}", nobody->pw_uid)}};
  // The caller's folder: open to them on the way (the test's own folder may not be).
  fs::path open = m_dir.path() / "open";
  fs::path closed = m_dir.path() / "closed";
  for (const fs::path& folder : {open, closed}) {
    fs::create_directory(folder);
    fs::copy_file(file, folder / "velgrove.deb");
    ASSERT_EQ(::chown((folder / "velgrove.deb").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  fs::permissions(m_dir.path(), fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(open, fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(closed, fs::perms::owner_all);

  HelperRun hidden = install(closed / "velgrove.deb", version, signature, as_nobody);
  EXPECT_EQ(hidden.status, 1);
  EXPECT_EQ(hidden.err, fmt::format("velgrove-install-update: {} is not a readable package file of the calling user "
                                    "(a regular file of at most 1073741824 bytes)\n",
                                    (closed / "velgrove.deb").string()));
  EXPECT_FALSE(fs::exists(m_record));
  // Root's own file is not the caller's.
  HelperRun roots = install(file, version, signature, as_nobody);
  EXPECT_EQ(roots.status, 1);
  EXPECT_NE(roots.err.find("is not a readable package file of the calling user"), std::string::npos) << roots.err;

  HelperRun theirs = install(open / "velgrove.deb", version, signature, as_nobody);
  ASSERT_EQ(theirs.status, 0) << theirs.err;
  EXPECT_TRUE(read_file(m_dir.path() / "installed.deb") == read_file(file));
  EXPECT_TRUE(private_folder_empty()) << leftovers();
}

// Whatever the caller does to the helper midway (it dies, its terminal sends Ctrl-C or hangs up,
// its file-size limit is low), the helper finishes or gives up cleanly: no copy is left behind.
TEST_F(InstallHelper, LeavesNothingBehindWhateverTheCallerDoes) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << "the helper is waited for once its caller is gone";
  const std::string version = newer_version();
  std::string signature;
  fs::path file = package("velgrove.deb", payload(), version, *s_key, &signature);
  const fs::path started = m_dir.path() / "started";
  const fs::path go = m_dir.path() / "go";
  // Tells the test its parent (the helper), then waits to be let go.
  set_installer(fmt::format("#!/bin/sh\necho $PPID >'{0}.tmp'; mv '{0}.tmp' '{0}'\n"
                            "while [ ! -e '{1}' ]; do sleep 0.02; done\nfor last; do :; done\ncp \"$last\" '{2}'\n",
                            started.string(), go.string(), (m_dir.path() / "installed.deb").string()));

  struct Case {
    const char* name;
    Start start;
    // Done to the first started program and the helper while the package installer runs.
    std::function<void(pid_t first, pid_t helper)> midway;
  };
  std::vector<Case> cases{
      {"its caller dies (parent-death signal)", {kDyingCaller}, [](pid_t first, pid_t) { ::kill(first, SIGKILL); }},
      {"Ctrl-C", {}, [](pid_t, pid_t helper) { ::kill(helper, SIGINT); }},
      {"hang-up", {}, [](pid_t, pid_t helper) { ::kill(helper, SIGHUP); }},
      {"a file-size limit below the package's size (SIGXFSZ)", {{"/usr/bin/prlimit", "--fsize=65536", "--"}}, nullptr},
  };
  for (const auto& [name, start, midway] : cases) {
    SCOPED_TRACE(name);
    std::error_code ec;
    for (const fs::path& p : {started, go, m_dir.path() / "installed.deb"}) fs::remove(p, ec);
    if (!midway) write_file(go, "");
    pid_t first = spawn_helper(helper_args(file, version, signature), start);
    ASSERT_GT(first, 0);
    pid_t helper = first;
    if (midway) {
      ASSERT_TRUE(wait_until([&] { return fs::exists(started); })) << read_file(m_dir.path() / "stderr");
      helper = std::stoi(read_file(started));
      midway(first, helper);
      write_file(go, "");
    }
    HelperRun r = finish(first);
    if (helper != first) r = finish(helper);
    if (r.status == 1 && !midway) {
      // Without CAP_SYS_RESOURCE (in a container) a lowered hard limit cannot be lifted: refused first.
      EXPECT_EQ(r.err, "velgrove-install-update: the caller's file-size or CPU-time limit cannot be lifted\n");
    } else {
      EXPECT_EQ(r.status, 0) << "the install was not cut off: " << r.err;
      EXPECT_TRUE(read_file(m_dir.path() / "installed.deb") == read_file(file));
    }
    EXPECT_TRUE(private_folder_empty()) << leftovers();
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A copy an earlier run could not remove (ended by SIGKILL, say) goes at the next run.
TEST_F(InstallHelper, RemovesWhatEarlierRunsLeftBehind) {
  fs::create_directories(m_private / "update-Ab12Cd");
  fs::permissions(m_private, fs::perms::owner_all);
  write_file(m_private / "update-Ab12Cd" / "velgrove-update.deb", payload(100 * 1024));
  fs::create_directories(m_private / "update-empty");
  write_file(m_private / "update-file", "x");
  fs::path outside = m_dir.path() / "outside";
  fs::create_directories(outside);
  write_file(outside / "keep", "kept");
  fs::create_directory_symlink(outside, m_private / "update-link");
  write_file(m_private / "other", "not the helper's");

  const std::string version = newer_version();
  std::string signature;
  fs::path file = package("velgrove.deb", payload(), version, *s_key, &signature);
  HelperRun r = install(file, version, signature);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(m_private)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"install.log", "other"}));
  EXPECT_EQ(read_file(outside / "keep"), "kept") << "a link is removed, never followed";
}

// The copy must fit with room to spare; a full disk under /var is refused before copying.
TEST_F(InstallHelper, RefusesAPackageThatWouldNotFit) {
  fs::create_directories(m_private);
  if (::mount("tmpfs", m_private.c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  const std::string version = newer_version();
  std::string signature;
  fs::path file = package("velgrove.deb", payload(), version, *s_key, &signature);
  HelperRun r = install(file, version, signature);
  EXPECT_EQ(r.status, 1);
  const std::string prefix = fmt::format("velgrove-install-update: there is not enough free space in {}", m_private.string());
  EXPECT_EQ(r.err.substr(0, prefix.size()), prefix) << r.err;
  EXPECT_FALSE(fs::exists(m_record));
  EXPECT_TRUE(private_folder_empty()) << leftovers();
  ::umount(m_private.c_str());
}

// apt-get gets nothing of the caller: not its terminal (stdin is /dev/null, output goes to a log only
// root can read), not its session, limits or ignored signals; it keeps changed configuration files
// without asking and waits for the package database's lock.
TEST_F(InstallHelper, RunsTheInstallerApartFromTheCaller) {
  const fs::path seen = m_dir.path() / "seen";
  set_installer(fmt::format(
      "#!/bin/sh\n{{\nprintf 'args %s\\n' \"$*\"\nprintf 'stdin %s\\n' \"$(readlink /proc/$$/fd/0)\"\n"
      "set -- $(cat /proc/$$/stat)\n[ \"$6\" = $$ ] && echo 'own session' || echo \"session $6 of $$\"\n"
      "printf 'file size %s\\n' \"$(ulimit -f)\"\ngrep -E '^Sig(Ign|Blk)' /proc/self/status\n}} >'{}'\n"
      "echo 'apt-get says hello'\necho 'apt-get warns' >&2\n",
      seen.string()));
  const std::string version = newer_version();
  std::string signature;
  fs::path file = package("velgrove.deb", payload(), version, *s_key, &signature);
  // A caller in its own process group, ignoring Ctrl-C and hang-ups, with a file-size limit.
  const Start start{{"/bin/sh", "-c", "trap '' INT HUP PIPE; exec \"$@\"", "sh", "/usr/bin/prlimit", "--fsize=1000000:unlimited", "--"},
                    {},
                    true};
  HelperRun r = install(file, version, signature, start);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string record = read_file(seen);
  EXPECT_NE(record.find("args /usr/bin/apt-get install --yes --no-install-recommends -o Dpkg::Options::=--force-confdef -o "
                        "Dpkg::Options::=--force-confold -o DPkg::Lock::Timeout=300 " + m_private.string()),
            std::string::npos)
      << record;
  EXPECT_NE(record.find("stdin /dev/null\n"), std::string::npos) << record;
  EXPECT_NE(record.find("own session\n"), std::string::npos) << record;
  EXPECT_NE(record.find("file size unlimited\n"), std::string::npos) << record;
  // Signals 1-31 (glibc keeps its two internal ones, 32 and 33, to itself).
  auto mask = [&](const std::string& field) {
    size_t at = record.find(field + ":\t");
    return at == std::string::npos ? ~0ull : std::stoull(record.substr(at + field.size() + 2, 16), nullptr, 16) & 0x7fffffffull;
  };
  EXPECT_EQ(mask("SigIgn"), 0u) << record;
  EXPECT_EQ(mask("SigBlk"), 0u) << record;
  EXPECT_EQ(r.err.find("apt-get"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(m_private / "install.log"), "apt-get says hello\napt-get warns\n");
  struct stat log {};
  ASSERT_EQ(::lstat((m_private / "install.log").c_str(), &log), 0);
  EXPECT_EQ(log.st_mode & 07777u, 0600u);
  EXPECT_EQ(log.st_uid, ::geteuid());
}

TEST_F(InstallHelper, ReportsAFailedInstallAndAWrongCommandLine) {
  const std::string version = newer_version();
  std::string signature;
  fs::path file = package("velgrove.deb", payload(1000), version, *s_key, &signature);
  set_installer("#!/bin/sh\nexit 100\n");
  HelperRun failed = install(file, version, signature);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "velgrove-install-update: the installer exited with status 100\n");
  EXPECT_TRUE(private_folder_empty());

  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {},
           {"--version", version, file.string()},
           {"--version", version, "--signature", signature, file.string(), file.string()},
           {"--version", version, "--signature", signature, "--force", file.string()},
       }) {
    std::vector<std::string> argv{helper_path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    HelperRun r = run_helper(argv);
    EXPECT_EQ(r.status, 2) << r.err;
  }
}

// The program's own command, with the helper of this build in place of the installed one and
// without pkexec: what the program hands over is what the helper needs.
TEST_F(InstallHelper, TakesWhatTheProgramHandsOver) {
  DebInstallerOptions options;
  ASSERT_EQ(options.command.front(), "/usr/bin/pkexec");
  ASSERT_EQ(options.command[1], kInstallHelperPath);
  std::vector<std::string> command(options.command.begin() + 1, options.command.end());
  command[0] = helper_path().string();
  // The helper's test settings, as the program's environment would carry them.
  ::setenv("VELGROVE_TEST_UPDATER_PUBKEY", s_key->config().c_str(), 1);
  ::setenv("VELGROVE_TEST_INSTALL_DIR", m_private.c_str(), 1);
  ::setenv("VELGROVE_TEST_PACKAGE_INSTALLER", m_installer.c_str(), 1);

  const std::string version = newer_version();
  std::string signature;
  fs::path file = package("velgrove-update.deb", payload(), version, *s_key, &signature);
  DebInstaller installer({command, "/nonexistent", {}});
  auto done = installer.install(VerifiedPackage{file, version, signature});
  EXPECT_TRUE(done.ok()) << done.error().detail;
  EXPECT_TRUE(read_file(m_dir.path() / "installed.deb") == read_file(file));

  // A package whose release signature does not cover it is refused by the helper too.
  write_file(file, payload(2000));
  fs::remove(m_record);
  auto refused = installer.install(VerifiedPackage{file, version, signature});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().detail, "the installer exited with status 1");
  EXPECT_FALSE(fs::exists(m_record));
  for (const char* name : {"VELGROVE_TEST_UPDATER_PUBKEY", "VELGROVE_TEST_INSTALL_DIR", "VELGROVE_TEST_PACKAGE_INSTALLER"})
    ::unsetenv(name);
}

// The helper's real installer command in apt's simulation mode: apt-get takes the private copy by
// its path and would install it.
TEST_F(InstallHelper, AptGetAcceptsThePrivateCopy) {
  const std::string version = newer_version();
  fs::path root = m_dir.path() / "root";
  fs::create_directories(root / "DEBIAN");
  write_file(root / "DEBIAN" / "control",
             fmt::format("Package: velgrove-updater-probe\nVersion: {}\nArchitecture: all\n"
                         "Maintainer: Velgrove <releases@velgrove.invalid>\nDescription: probe package\n",
                         version));
  fs::path file = m_dir.path() / "velgrove.deb";
  ASSERT_EQ(run({"dpkg-deb", "--root-owner-group", "--build", root.string(), file.string()}), 0);
  std::string signature = base64(sign(*s_key, file, comment(version), false));
  // Runs the real command with --simulate after apt-get's "install".
  set_installer("#!/bin/sh\napt=$1; shift; action=$1; shift\nexec \"$apt\" \"$action\" --simulate \"$@\"\n");
  HelperRun r = install(file, version, signature);
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
}  // namespace velgrove::updater
