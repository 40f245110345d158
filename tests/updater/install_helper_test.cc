// The root-run install helper, run as the program runs it (without pkexec), with a stand-in for the
// package installer: it installs only its own private copy, and only when that copy is signed for
// the version it was asked to install.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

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

  // Runs `argv` with the test settings of the helper in its environment.
  HelperRun run_helper(std::vector<std::string> argv) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("VELGROVE_TEST_UPDATER_PUBKEY=" + s_key->config());
    env.push_back("VELGROVE_TEST_INSTALL_DIR=" + m_private.string());
    env.push_back("VELGROVE_TEST_PACKAGE_INSTALLER=" + m_installer.string());
    std::vector<char*> raw_argv, raw_env;
    for (auto& a : argv) raw_argv.push_back(a.data());
    raw_argv.push_back(nullptr);
    for (auto& e : env) raw_env.push_back(e.data());
    raw_env.push_back(nullptr);
    fs::path err = m_dir.path() / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    HelperRun r;
    if (posix_spawn(&pid, raw_argv[0], &actions, nullptr, raw_argv.data(), raw_env.data()) == 0) {
      int status = 0;
      waitpid(pid, &status, 0);
      r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    r.err = read_file(err);
    return r;
  }
  HelperRun install(const fs::path& file, const std::string& version, const std::string& signature) {
    return run_helper({helper_path().string(), "--version", version, "--signature", signature, file.string()});
  }
  bool private_folder_empty() const { return !fs::exists(m_private) || fs::is_empty(m_private); }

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
  const std::string command = "/usr/bin/apt-get\ninstall\n--yes\n--no-install-recommends\n";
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
  fs::path old_file = m_dir.path() / "old.deb";
  fs::path unversioned_file = m_dir.path() / "unversioned.deb";

  struct Case {
    const char* name;
    std::function<fs::path()> setup;  // answers the path handed to the helper
    std::string version;
    const std::string* signature;
    std::string error;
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
      {"signed for another version", [&] { return file; }, newer_version(1), &good,
       fmt::format("the update package is signed as version {}, not {}", version, newer_version(1))},
      {"signature without a version", [&] { return unversioned_file; }, version, &unversioned,
       "the update package's signature names no version"},
      {"not newer than this version", [&] { return old_file; }, kVersion, &old_version,
       fmt::format("version {0} is not newer than the installed version {0}", kVersion)},
      {"signed with another key", [&] { return file; }, version, &other_key, "the update was signed with key "},
      {"a link to the package",
       [&] {
         fs::create_symlink(file, m_dir.path() / "link.deb");
         return m_dir.path() / "link.deb";
       },
       version, &good, "opening " + (m_dir.path() / "link.deb").string() + " failed: Too many levels of symbolic links"},
      {"a pipe in its place",
       [&] {
         ::mkfifo((m_dir.path() / "pipe.deb").c_str(), 0600);
         return m_dir.path() / "pipe.deb";
       },
       version, &good, (m_dir.path() / "pipe.deb").string() + " is not a regular file"},
      {"a relative path", [&] { return fs::path("velgrove.deb"); }, version, &good,
       "the package path must be absolute: velgrove.deb"},
      {"a private place others may enter",
       [&] {
         fs::create_directory(m_private);
         fs::permissions(m_private, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
         return file;
       },
       version, &good, m_private.string() + " is not a private folder of this user"},
  };
  for (auto& [name, setup, asked, signature, error] : cases) {
    SCOPED_TRACE(name);
    std::error_code ec;
    fs::remove_all(m_private, ec);
    HelperRun r = install(setup(), asked, *signature);
    EXPECT_EQ(r.status, 1);
    const std::string prefix = "velgrove-install-update: " + error;
    EXPECT_EQ(r.err.substr(0, prefix.size()), prefix) << r.err;
    EXPECT_FALSE(fs::exists(m_record)) << "the package installer never ran";
    if (fs::exists(m_private)) {
      EXPECT_TRUE(private_folder_empty());
    }
  }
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
