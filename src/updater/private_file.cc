// updater/private_file.cc — the private folder and its one file.
#include "updater/private_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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
  m_fd = ::openat(m_dir_fd, m_names.file, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (m_fd < 0) return io_error("creating", m_names.file_text);
  return Unit{};
}

void PrivateFile::close_file() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

}  // namespace velgrove::updater
