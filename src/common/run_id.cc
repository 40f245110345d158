// common/run_id.cc — random ids from the kernel's generator.
#include "common/run_id.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <random>

namespace velgrove {

std::string random_hex_id() {
  uint8_t bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got < sizeof bytes) {
    // No kernel generator (a very old kernel or a seccomp filter): the standard library's source.
    std::random_device device;
    for (auto& b : bytes) b = static_cast<uint8_t>(device());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

const std::string& this_run_id() {
  static const std::string id = random_hex_id();
  return id;
}

}  // namespace velgrove
