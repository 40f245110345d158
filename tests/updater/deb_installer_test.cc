#include "updater/deb_installer.h"

#include <gtest/gtest.h>

#include "release_fixture.h"

namespace velgrove::updater {
namespace {

using namespace testing;

TEST(DebInstaller, RunsTheCommandWithoutAShellWithThePackageVersionAndSignature) {
  TempDir dir;
  // A name a shell would split and interpret.
  fs::path package = dir.path() / "a b;touch injected$(id).deb";
  write_file(package, "package bytes");
  fs::path record = dir.path() / "record";
  fs::path installer = dir.path() / "installer";
  write_file(installer, "#!/bin/sh\nprintf '%s\\n' \"$@\" >'" + record.string() + "'\n");
  fs::permissions(installer, fs::perms::owner_all);
  DebInstaller deb({{installer.string(), "--version", "{version}", "--signature", "{signature}", "{package}"},
                    "/nonexistent",
                    {}});
  auto done = deb.install(VerifiedPackage{package, "2.1.0", "c2lnbmF0dXJl"});
  ASSERT_TRUE(done.ok()) << done.error().detail;
  EXPECT_EQ(read_file(record), "--version\n2.1.0\n--signature\nc2lnbmF0dXJl\n" + package.string() + "\n");
  EXPECT_FALSE(fs::exists(dir.path() / "injected"));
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
    auto done = installer.install(VerifiedPackage{"/tmp/x.deb", "2.1.0", "c2ln"});
    ASSERT_FALSE(done.ok()) << error;
    EXPECT_EQ(done.error().detail, error);
  }
}

TEST(DebInstaller, DefaultsToTheInstallHelperThroughPolkitAndRestartsTheInstalledProgram) {
  DebInstallerOptions options;
  EXPECT_EQ(options.command,
            (std::vector<std::string>{"/usr/bin/pkexec", "/usr/libexec/velgrove/velgrove-install-update", "--version",
                                      "{version}", "--signature", "{signature}", "{package}"}));
  EXPECT_EQ(options.program, "/usr/bin/velgrove");
  // A restart that cannot start the program reports it instead of ending the process.
  DebInstaller installer({options.command, "/nonexistent/velgrove", {"--flag"}});
  auto restarted = installer.restart();
  ASSERT_FALSE(restarted.ok());
  EXPECT_EQ(restarted.error().detail,
            "the update was installed, but starting /nonexistent/velgrove failed: No such file or directory");
}

TEST(DebInstaller, RestartsTheProgramWithItsArguments) {
  TempDir dir;
  fs::path record = dir.path() / "record";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    DebInstaller installer({{}, "/bin/sh", {"-c", "printf '%s|' \"$@\" >\"$0\"", record.string(), "--automation", "a b"}});
    (void)installer.restart();
    _exit(99);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_file(record), "--automation|a b|");
}

}  // namespace
}  // namespace velgrove::updater
