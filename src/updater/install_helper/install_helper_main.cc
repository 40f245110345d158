// velgrove-install-update — installs a signed Velgrove update as root. Usage:
//   velgrove-install-update --version <version> --signature <minisig, Base64> <package.deb>
// Run by the program through pkexec under the polkit action com.norvanta.velgrove.install-update; never
// through a shell. Exit 0 once the package is installed, 1 when it was refused or the install failed,
// 2 for a wrong command line. See updater/install_helper.h for what it checks.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/version.h"
#include "updater/install_helper.h"

namespace {

#ifdef VELGROVE_TEST_SETTINGS
// A test build takes another key, another private folder and a stand-in for the package installer
// (run with the real installer's command line as its arguments) from the environment.
void apply_test_settings(velgrove::updater::InstallHelperSettings& settings) {
  auto env = [](const char* name) -> const char* {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] != '\0' ? v : nullptr;
  };
  if (const char* key = env("VELGROVE_TEST_UPDATER_PUBKEY")) settings.pubkey = key;
  if (const char* dir = env("VELGROVE_TEST_INSTALL_DIR")) settings.private_parent = dir;
  if (const char* installer = env("VELGROVE_TEST_PACKAGE_INSTALLER"))
    settings.installer.insert(settings.installer.begin(), installer);
}
#endif

// The user who asked for the install: pkexec's PKEXEC_UID, else (root running the helper itself)
// this process's real user. Answers false when PKEXEC_UID is not a user of this machine.
bool set_caller(velgrove::updater::InstallHelperSettings& settings) {
  uid_t uid = ::getuid();
  if (const char* text = std::getenv("PKEXEC_UID")) {
    const char* end = text + std::strlen(text);
    auto [at, ec] = std::from_chars(text, end, uid);
    if (ec != std::errc{} || at != end || text == end) return false;
  }
  const passwd* user = ::getpwuid(uid);
  if (user == nullptr) return false;
  settings.caller_uid = uid;
  settings.caller_gid = user->pw_gid;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velgrove::updater;
  if (auto waited = detach_from_caller()) return *waited;
  ::umask(077);
  auto request = parse_install_request(std::vector<std::string>(argv + 1, argv + argc));
  if (!request) {
    std::fprintf(stderr, "velgrove-install-update: %s\n", request.error().detail.c_str());
    return 2;
  }
  InstallHelperSettings settings;
  settings.pubkey = VELGROVE_HELPER_PUBKEY;
  settings.own_version = velgrove::kVersion;
  if (!set_caller(settings)) {
    std::fprintf(stderr, "velgrove-install-update: the calling user is not known\n");
    return 1;
  }
#ifdef VELGROVE_TEST_SETTINGS
  apply_test_settings(settings);
#endif
  auto installed = install_signed_package(request.value(), settings);
  if (!installed) {
    std::fprintf(stderr, "velgrove-install-update: %s\n", installed.error().detail.c_str());
    return 1;
  }
  std::printf("velgrove-install-update: installed version %s\n", request.value().version.c_str());
  return 0;
}
