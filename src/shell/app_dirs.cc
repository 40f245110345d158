// shell/app_dirs.cc — data and runtime folders.
#include "shell/app_dirs.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace velgrove::shell {

namespace {

// A folder named by the environment; only an absolute path counts (as the XDG rules have it).
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0] == '/' ? std::string(v) : std::string();
}

// Creates every missing folder of `dir` (the last one with mode 0700) and checks the last one is ours.
Result<std::filesystem::path> private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error{Error::Code::Io, fmt::format("cannot create {}: {}", dir.string(), std::strerror(errno))};
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Error{Error::Code::Io, fmt::format("{} is not a folder", dir.string())};
  }
  if (st.st_uid != ::getuid()) {
    return Error{Error::Code::Io, fmt::format("{} belongs to another user", dir.string())};
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return Error{Error::Code::Io, fmt::format("cannot restrict {}", dir.string())};
  }
  return dir;
}

}  // namespace

Result<std::filesystem::path> app_data_dir() {
  std::filesystem::path base;
  if (auto appdata = env("APPDATA"); !appdata.empty()) {
    base = appdata;
  } else if (auto xdg = env("XDG_DATA_HOME"); !xdg.empty()) {
    base = xdg;
  } else if (auto home = env("HOME"); !home.empty()) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return Error{Error::Code::Unavailable, "no data folder: neither APPDATA, XDG_DATA_HOME nor HOME is set"};
  }
  return private_dir(base / "Velgrove");
}

Result<std::filesystem::path> app_runtime_dir() {
  if (auto runtime = env("XDG_RUNTIME_DIR"); !runtime.empty()) {
    return private_dir(std::filesystem::path(runtime) / "velgrove");
  }
  // Without a runtime folder of the session: one in the user's own cache folder, which nobody else can
  // make first (a fixed name in /tmp could be taken by any user, and the program refused to start).
  if (auto cache = env("XDG_CACHE_HOME"); !cache.empty()) {
    return private_dir(std::filesystem::path(cache) / "velgrove" / "run");
  }
  if (auto home = env("HOME"); !home.empty()) {
    return private_dir(std::filesystem::path(home) / ".cache" / "velgrove" / "run");
  }
  // Not even a home folder: a fresh folder of this run, under a name no one can guess.
  static const Result<std::filesystem::path> fresh = []() -> Result<std::filesystem::path> {
    std::string tmpl = fmt::format("/tmp/velgrove-{}-XXXXXX", ::getuid());
    if (::mkdtemp(tmpl.data()) == nullptr) {
      return Error{Error::Code::Io, fmt::format("cannot create {}: {}", tmpl, std::strerror(errno))};
    }
    return std::filesystem::path(tmpl);
  }();
  return fresh;
}

}  // namespace velgrove::shell
