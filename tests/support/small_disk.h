// support/small_disk.h — a small tmpfs mounted on a fresh folder, for tests of a disk that fills up;
// needs root (the test skips otherwise). Unmounted and removed on destruction; the owner thread.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace velgrove::testing {

class SmallDisk {
 public:
  explicit SmallDisk(size_t bytes = 1 << 20) : m_dir("velgrove-small-disk") {
    if (::geteuid() != 0) return;
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    m_mounted = ::mount("tmpfs", m_dir.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (m_mounted) ::umount2(m_dir.path().c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return m_mounted; }
  const std::filesystem::path& path() const { return m_dir.path(); }

  // Writes a filler file until the disk has no room left.
  void fill() {
    FILE* f = std::fopen((m_dir.path() / "filler").c_str(), "ab");
    if (f == nullptr) return;
    const std::vector<char> block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  // Gives the room back.
  void free_up() { std::filesystem::remove(m_dir.path() / "filler"); }

 private:
  TempDir m_dir;
  bool m_mounted = false;
};

}  // namespace velgrove::testing
