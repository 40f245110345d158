// support/console_lines.h — every console line printed while the object lives, from any thread,
// for a test to read back on its own thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/console.h"

namespace velgrove::testing {

class ConsoleLines {
 public:
  ConsoleLines()
      : m_capture([this](Stream s, std::string_view l) {
          std::lock_guard lock(m_mutex);
          m_lines.emplace_back(s, std::string(l));
        }) {}
  ConsoleLines(const ConsoleLines&) = delete;
  ConsoleLines& operator=(const ConsoleLines&) = delete;

  // Each line with the stream it went to.
  std::vector<std::pair<Stream, std::string>> all() const {
    std::lock_guard lock(m_mutex);
    return m_lines;
  }
  // The texts alone.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& [s, l] : all()) out.push_back(l);
    return out;
  }
  // Each line prefixed "out: " or "err: ".
  std::vector<std::string> tagged() const {
    std::vector<std::string> out;
    for (const auto& [s, l] : all()) out.push_back((s == Stream::Out ? "out: " : "err: ") + l);
    return out;
  }
  // How often `line` went to `s`.
  std::size_t count(Stream s, std::string_view line) const {
    const auto lines = all();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.first == s && l.second == line; }));
  }
  std::size_t size() const {
    std::lock_guard lock(m_mutex);
    return m_lines.size();
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::pair<Stream, std::string>> m_lines;
  ConsoleCapture m_capture;  // last: it stops capturing before the lines above go away
};

}  // namespace velgrove::testing
