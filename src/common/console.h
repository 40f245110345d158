// common/console.h — the program's console lines: one whole, flushed line per message; any thread.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace velgrove {

enum class Stream { Out, Err };

// Writes `line` plus a newline to standard output or standard error in one write, so lines
// from different threads never interleave, and flushes it.
void console_line(Stream stream, std::string_view line);

template <typename... Args>
void log_out(fmt::format_string<Args...> f, Args&&... args) {
  console_line(Stream::Out, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void log_err(fmt::format_string<Args...> f, Args&&... args) {
  console_line(Stream::Err, fmt::format(f, std::forward<Args>(args)...));
}

// Redirects console lines to `sink` while the object lives (tests read what a unit printed).
// Only one capture at a time; lines still go nowhere else meanwhile.
class ConsoleCapture {
 public:
  using Sink = std::function<void(Stream, std::string_view)>;
  explicit ConsoleCapture(Sink sink);
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;
};

}  // namespace velgrove
