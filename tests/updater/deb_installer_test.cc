#include "updater/deb_installer.h"

#include <gtest/gtest.h>

#include "release_fixture.h"

namespace velgrove::updater {
namespace {

using namespace testing;

TEST(DebInstaller, RunsTheCommandWithoutAShellAndThePackagePathAsOneArgument) {
  TempDir dir;
  // A name a shell would split and interpret.
  fs::path package = dir.path() / "a b;touch injected$(id).deb";
  write_file(package, "package bytes");
  fs::path copy = dir.path() / "copy.deb";
  DebInstaller installer({{"/bin/cp", "{package}", copy.string()}, "/nonexistent", {}});
  auto done = installer.install(VerifiedPackage{package, "2.1.0"});
  ASSERT_TRUE(done.ok()) << done.error().detail;
  EXPECT_EQ(read_file(copy), "package bytes");
  EXPECT_FALSE(fs::exists(dir.path() / "injected"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// The default command without its privilege step and in apt's simulation mode: apt-get takes the
// downloaded package from a private folder by its path and would install it.
TEST(DebInstaller, AptGetAcceptsThePackageFromAPrivateFolder) {
  TempDir dir;
  fs::path root = dir.path() / "root";
  fs::create_directories(root / "DEBIAN");
  write_file(root / "DEBIAN" / "control",
             "Package: velgrove-updater-probe\nVersion: 2.1.0\nArchitecture: all\n"
             "Maintainer: Velgrove <releases@velgrove.invalid>\nDescription: probe package\n");
  fs::path folder = dir.path() / "private";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::owner_all);
  fs::path package = folder / "velgrove-update.deb";
  ASSERT_EQ(run({"dpkg-deb", "--root-owner-group", "--build", root.string(), package.string()}), 0);
  fs::permissions(package, fs::perms::owner_read | fs::perms::owner_write);

  DebInstallerOptions options;
  ASSERT_EQ(options.command.front(), "/usr/bin/pkexec");
  std::vector<std::string> command(options.command.begin() + 1, options.command.end());
  command.insert(command.begin() + 2, "--simulate");
  DebInstaller installer({command, "/nonexistent", {}});
  auto done = installer.install(VerifiedPackage{package, "2.1.0"});
  EXPECT_TRUE(done.ok()) << done.error().detail;
}

TEST(DebInstaller, ReportsWhyTheInstallerFailed) {
  struct Case {
    std::vector<std::string> command;
    std::string error;
  };
  for (const auto& [command, error] : std::vector<Case>{
           {{"/bin/false"}, "the installer exited with status 1"},
           {{"/bin/sh", "-c", "kill -TERM $$"}, "the installer was ended by signal 15"},
           {{"/nonexistent/pkexec", "{package}"},
            "starting /nonexistent/pkexec failed: No such file or directory"},
           {{"pkexec", "{package}"}, "the installer command must start with an absolute path"},
       }) {
    DebInstaller installer({command, "/nonexistent", {}});
    auto done = installer.install(VerifiedPackage{"/tmp/x.deb", "2.1.0"});
    ASSERT_FALSE(done.ok()) << error;
    EXPECT_EQ(done.error().detail, error);
  }
}

TEST(DebInstaller, DefaultsToAptGetThroughPolkitAndRestartsTheInstalledProgram) {
  DebInstallerOptions options;
  EXPECT_EQ(options.command, (std::vector<std::string>{"/usr/bin/pkexec", "/usr/bin/apt-get", "install",
                                                       "--yes", "--no-install-recommends", "{package}"}));
  EXPECT_EQ(options.program, "/usr/bin/velgrove");
  // A restart that cannot start the program reports it instead of ending the process.
  DebInstaller installer({options.command, "/nonexistent/velgrove", {"--flag"}});
  auto restarted = installer.restart();
  ASSERT_FALSE(restarted.ok());
  EXPECT_EQ(restarted.error().detail,
            "the update was installed, but starting /nonexistent/velgrove failed: No such file or directory");
}

}  // namespace
}  // namespace velgrove::updater
