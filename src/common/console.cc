// common/console.cc — serialised, flushed console lines.
#include "common/console.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace velgrove {
namespace {

std::mutex g_console_mutex;
ConsoleCapture::Sink g_sink;  // guarded by g_console_mutex

void write_all(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the console is gone; nothing sensible to do
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void console_line(Stream stream, std::string_view line) {
  std::lock_guard lock(g_console_mutex);
  if (g_sink) {
    g_sink(stream, line);
    return;
  }
  std::string text(line);
  text.push_back('\n');
  write_all(stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO, text);
}

ConsoleCapture::ConsoleCapture(Sink sink) {
  std::lock_guard lock(g_console_mutex);
  g_sink = std::move(sink);
}

ConsoleCapture::~ConsoleCapture() {
  std::lock_guard lock(g_console_mutex);
  g_sink = nullptr;
}

}  // namespace velgrove
