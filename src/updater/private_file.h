// updater/private_file.h — a fresh folder only this user can enter, holding one new file; both are
// removed with it. Where the updater downloads a package and where the install helper copies it.
//
// The folder is locked (flock) while its PrivateFile lives, so that remove_stale, run by a later
// start, takes only what a process ended midway left behind.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"

namespace velgrove::updater {

class PrivateFile {
 public:
  // How the folder and its file are named, and what error messages call them.
  struct Names {
    const char* folder_prefix;  // the folder is <parent>/<folder_prefix>XXXXXX
    const char* file;           // the file's name inside it
    const char* folder_text;    // e.g. "update folder"
    const char* file_text;      // e.g. "update file"
  };

  explicit PrivateFile(const Names& names) : m_names(names) {}
  ~PrivateFile();
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;

  // Makes the folder (mode 0700) in `parent` and the file (mode 0600, opened read-write) in it,
  // neither through a link.
  Status<> create(const std::filesystem::path& parent);

  // Removes the folders named like these in `parent` that belong to this user and that no living
  // PrivateFile holds, with the files in them; links and files of that name are removed, never
  // followed. Failures are ignored: what stays is tried again next time.
  static void remove_stale(const std::filesystem::path& parent, const Names& names);

  int fd() const { return m_fd; }
  void close_file();
  std::filesystem::path path() const { return std::filesystem::path(m_dir) / m_names.file; }

 private:
  Names m_names;
  std::string m_dir;
  int m_dir_fd = -1;
  int m_fd = -1;
};

}  // namespace velgrove::updater
