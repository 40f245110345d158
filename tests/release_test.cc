// What a release is made of: one version throughout, the release settings scripts/package-deb accepts,
// and the package's contents, read with dpkg-deb from a package built of this build's programs.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/version.h"
#include "support/temp_dir.h"
#include "updater/install_helper.h"

namespace velgrove {
namespace {

namespace fs = std::filesystem;

struct Ran {
  int status = -1;
  std::string output;  // standard output and error
};

Ran sh(const std::string& command) {
  Ran r;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return r;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) r.output.append(buf, n);
  int status = ::pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path source_dir() { return std::getenv("VELGROVE_SOURCE_DIR"); }
fs::path binary_dir() { return std::getenv("VELGROVE_BINARY_DIR"); }

TEST(Release, TheBuildStopsWhenThePageHasAnotherVersion) {
  struct Case {
    const char* package_version;
    const char* lock_version;
    int status;
  };
  for (auto [package_version, lock_version, status] :
       std::initializer_list<Case>{{"4.5.6", "4.5.6", 0}, {"4.5.5", "4.5.6", 1}, {"4.5.6", "4.5.7", 1}}) {
    testing::TempDir tree("velgrove-version");
    fs::create_directory(tree.path() / "web");
    std::ofstream(tree.path() / "CMakeLists.txt") << "project(velgrove VERSION 4.5.6 LANGUAGES C CXX)\n";
    std::ofstream(tree.path() / "web/package.json") << R"({"name":"velgrove-web","version":")" << package_version
                                                     << "\"}";
    std::ofstream(tree.path() / "web/package-lock.json") << R"({"version":")" << lock_version << "\"}";
    Ran r = sh("cmake -DVELGROVE_ROOT=" + tree.path().string() + " -P " +
               (source_dir() / "cmake/version_check.cmake").string());
    EXPECT_EQ(r.status, status) << package_version << "/" << lock_version << ": " << r.output;
  }
  // And this repository's own files agree.
  Ran own = sh("cmake -DVELGROVE_ROOT=" + source_dir().string() + " -P " +
               (source_dir() / "cmake/version_check.cmake").string());
  EXPECT_EQ(own.status, 0) << own.output;
}

TEST(Release, PackagingRefusesSettingsMembersCouldNotUse) {
  struct Case {
    std::string args;
    std::string error;
  };
  const std::string key = " --anon-key eyJhbGciOi.release";
  for (const auto& [args, error] : std::vector<Case>{
           {key, "--backend-url is required"},
           {"--backend-url https://abc.supabase.co", "--anon-key is required"},
           {"--backend-url https://abc.supabase.co --anon-key public-anon-key", "--anon-key is required"},
           {"--backend-url http://abc.supabase.co" + key, "--backend-url must be an https address"},
           {"--backend-url https://127.0.0.1:54321" + key, "--backend-url must not be a loopback address"},
           {"--backend-url https://localhost" + key, "--backend-url must not be a loopback address"},
           {"--backend-url https://[::1]:8000" + key, "--backend-url must not be a loopback address"},
           {"--backend-url https://user@127.0.0.1" + key, "--backend-url must be an https address"},
           {"--backend-url https://abc.supabase.co --portal-url http://portal.example.com" + key,
            "--portal-url must be an https address"},
           {"--backend-url https://abc.supabase.co --updater-endpoint https://127.0.0.2/latest.json" + key,
            "--updater-endpoint must not be a loopback address"},
       }) {
    Ran r = sh((source_dir() / "scripts/package-deb").string() + " " + args);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_NE(r.output.find("package-deb: " + error), std::string::npos) << args << ": " << r.output;
  }
}

// Packs the programs of this build (its page and settings are a test build's, which is why the script
// calls such a package no release) and reads the package back without installing it.
TEST(Release, ThePackageHoldsTheProgramsThePolkitActionAndTheDesktopEntry) {
  testing::TempDir out("velgrove-package");
  Ran built = sh("VELGROVE_PACKAGE_FROM_BUILD=" + binary_dir().string() + " " +
                 (source_dir() / "scripts/package-deb").string() + " --out " + out.path().string());
  ASSERT_EQ(built.status, 0) << built.output;
  const fs::path deb = out.path() / ("velgrove_" + std::string(kVersion) + "_amd64.deb");
  ASSERT_TRUE(fs::exists(deb)) << built.output;

  Ran contents = sh("dpkg-deb --contents " + deb.string());
  ASSERT_EQ(contents.status, 0) << contents.output;
  struct Entry {
    const char* mode;
    const char* path;
  };
  for (auto [mode, path] : std::initializer_list<Entry>{
           {"-rwxr-xr-x root/root", "./usr/bin/velgrove"},
           {"-rwxr-xr-x root/root", "./usr/libexec/velgrove/velgrove-url-probe"},
           {"-rwxr-xr-x root/root", "./usr/libexec/velgrove/velgrove-install-update"},
           {"-rw-r--r-- root/root", "./usr/share/polkit-1/actions/com.norvanta.velgrove.install-update.policy"},
           {"-rw-r--r-- root/root", "./usr/share/applications/velgrove.desktop"},
           {"-rw-r--r-- root/root", "./usr/share/icons/hicolor/32x32/apps/velgrove.png"},
           {"-rw-r--r-- root/root", "./usr/share/icons/hicolor/128x128/apps/velgrove.png"},
           {"-rw-r--r-- root/root", "./usr/share/icons/hicolor/256x256/apps/velgrove.png"},
       }) {
    bool found = false;
    std::istringstream lines(contents.output);
    for (std::string line; std::getline(lines, line);)
      found = found || (line.starts_with(mode) && line.ends_with(std::string(" ") + path));
    EXPECT_TRUE(found) << mode << " " << path << " in\n" << contents.output;
  }

  Ran fields = sh("dpkg-deb --field " + deb.string() + " Package Version Architecture Depends");
  ASSERT_EQ(fields.status, 0) << fields.output;
  EXPECT_NE(fields.output.find("Package: velgrove\n"), std::string::npos) << fields.output;
  EXPECT_NE(fields.output.find("Version: " + std::string(kVersion) + "\n"), std::string::npos) << fields.output;
  EXPECT_NE(fields.output.find("Architecture: amd64\n"), std::string::npos) << fields.output;
  for (const char* dependency : {"Depends: pkexec, apt, ", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libayatana-appindicator3-1",
                                 "libnotify4", "libcurl4", "libsqlite3-0", "libsodium23", "libatspi2.0-0", "libxi6"})
    EXPECT_NE(fields.output.find(dependency), std::string::npos) << dependency << " in " << fields.output;

  // The polkit action names the helper where the package puts it and the program looks for it.
  testing::TempDir unpacked("velgrove-unpacked");
  ASSERT_EQ(sh("dpkg-deb -x " + deb.string() + " " + unpacked.path().string()).status, 0);
  const std::string policy =
      read_file(unpacked.path() / "usr/share/polkit-1/actions/com.norvanta.velgrove.install-update.policy");
  EXPECT_NE(policy.find("<action id=\"com.norvanta.velgrove.install-update\">"), std::string::npos);
  EXPECT_NE(policy.find("<message>Authentication is required to install the Velgrove update</message>"),
            std::string::npos);
  EXPECT_NE(policy.find("<annotate key=\"org.freedesktop.policykit.exec.path\">" +
                        std::string(updater::kInstallHelperPath) + "</annotate>"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(unpacked.path() / std::string(updater::kInstallHelperPath).substr(1)));
  const std::string desktop = read_file(unpacked.path() / "usr/share/applications/velgrove.desktop");
  for (const char* line : {"[Desktop Entry]\n", "Name=Velgrove\n", "Exec=velgrove\n", "Icon=velgrove\n"})
    EXPECT_NE(desktop.find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace velgrove
