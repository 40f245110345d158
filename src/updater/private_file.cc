// updater/private_file.cc — the private folder and its one file.
#include "updater/private_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace velgrove::updater {

namespace {

// "<action> the <thing> failed: <errno's text>".
Error io_error(const char* action, const char* thing) {
  const int err = errno;
  return Error{Error::Code::Io, fmt::format("{} the {} failed: {}", action, thing, std::strerror(err))};
}

}  // namespace

PrivateFile::~PrivateFile() {
  close_file();
  if (m_dir_fd >= 0) {
    ::unlinkat(m_dir_fd, m_names.file, 0);
    ::close(m_dir_fd);
  }
  if (!m_dir.empty()) ::rmdir(m_dir.c_str());
}

Status<> PrivateFile::create(const std::filesystem::path& parent) {
  std::string templ = (parent / (std::string(m_names.folder_prefix) + "XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) return io_error("creating", m_names.folder_text);
  m_dir = templ;  // mkdtemp makes it with mode 0700
  m_dir_fd = ::open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (m_dir_fd < 0) return io_error("opening", m_names.folder_text);
  if (::flock(m_dir_fd, LOCK_EX | LOCK_NB) != 0) return io_error("locking", m_names.folder_text);
  m_fd = ::openat(m_dir_fd, m_names.file, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (m_fd < 0) return io_error("creating", m_names.file_text);
  return Unit{};
}

void PrivateFile::remove_stale(const std::filesystem::path& parent, const Names& names) {
  const int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return;
  std::vector<std::string> stale;
  if (DIR* dir = ::fdopendir(::dup(parent_fd))) {
    while (const dirent* entry = ::readdir(dir))
      if (std::string_view(entry->d_name).starts_with(names.folder_prefix)) stale.emplace_back(entry->d_name);
    ::closedir(dir);
  }
  for (const std::string& name : stale) {
    struct stat st {};
    if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != ::geteuid()) continue;
    if (!S_ISDIR(st.st_mode)) {
      ::unlinkat(parent_fd, name.c_str(), 0);
      continue;
    }
    const int folder = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) continue;
    struct stat opened {};
    // Still the folder looked at, and no living PrivateFile holds it.
    if (::fstat(folder, &opened) == 0 && opened.st_ino == st.st_ino && opened.st_dev == st.st_dev &&
        ::flock(folder, LOCK_EX | LOCK_NB) == 0) {
      std::vector<std::string> files;
      if (DIR* inner = ::fdopendir(::dup(folder))) {
        while (const dirent* entry = ::readdir(inner))
          if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            files.emplace_back(entry->d_name);
        ::closedir(inner);
      }
      for (const std::string& file : files) ::unlinkat(folder, file.c_str(), 0);
      ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
    }
    ::close(folder);
  }
  ::close(parent_fd);
}

void PrivateFile::close_file() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

}  // namespace velgrove::updater
