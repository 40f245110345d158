// tests/net/loopback_server.h — a scripted HTTP/1.1 server on 127.0.0.1 for client tests; own thread.
//
// Each connection gets exactly one request read (head plus Content-Length body), recorded raw so
// tests can check header order byte for byte, and one scripted reply written as given. A reply
// may stall before closing (time limits) or close early (broken answers).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <strings.h>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velgrove::testing {

struct RecordedRequest {
  std::string raw;          // request line and headers, up to and including the blank line
  std::string body;
  std::string request_line; // "GET /rest/v1/x?y HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received

  std::vector<std::string> header_names() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) out.push_back(k);
    return out;
  }
  const std::string* header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return &v;
    }
    return nullptr;
  }
};

struct ScriptedReply {
  std::string bytes;                        // written as is
  std::chrono::milliseconds stall{0};       // wait this long after writing, before closing
  bool never_answer = false;                // write nothing and hold the connection until stop
};

// Builds a complete HTTP/1.1 answer with Content-Length and Connection: close.
inline std::string http_reply(int status, std::string_view body, std::string_view extra_headers = "",
                              std::string_view content_type = "application/json") {
  std::string s = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  s += "Content-Type: " + std::string(content_type) + "\r\n";
  s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  s += "Connection: close\r\n";
  s += extra_headers;
  s += "\r\n";
  s += body;
  return s;
}

class LoopbackServer {
 public:
  using Handler = std::function<ScriptedReply(const RecordedRequest&)>;

  explicit LoopbackServer(Handler handler) : m_handler(std::move(handler)) {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (m_fd < 0) throw std::runtime_error("socket");
    int one = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
    if (::listen(m_fd, 16) != 0) throw std::runtime_error("listen");
    socklen_t len = sizeof addr;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    m_stop = true;
    m_thread.join();
    ::close(m_fd);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return m_port; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(m_mu);
    return m_requests;
  }

 private:
  void serve() {
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(m_fd, nullptr, nullptr);
      if (c < 0) continue;
      RecordedRequest req;
      if (read_request(c, req)) {
        {
          std::lock_guard lock(m_mu);
          m_requests.push_back(req);
        }
        const ScriptedReply reply = m_handler(req);
        if (reply.never_answer) {
          while (!m_stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } else {
          write_all(c, reply.bytes);
          const auto until = std::chrono::steady_clock::now() + reply.stall;
          while (!m_stop && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }
      }
      ::close(c);
    }
  }

  bool read_request(int c, RecordedRequest& req) {
    std::string buf;
    char tmp[65536];
    size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
      if (!wait_readable(c)) return false;
      const ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
      head_end = buf.find("\r\n\r\n");
    }
    req.raw = buf.substr(0, head_end + 4);
    size_t pos = req.raw.find("\r\n");
    req.request_line = req.raw.substr(0, pos);
    pos += 2;
    size_t content_length = 0;
    while (pos < head_end) {
      const size_t eol = req.raw.find("\r\n", pos);
      const std::string line = req.raw.substr(pos, eol - pos);
      const size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      if (!value.empty() && value[0] == ' ') value.erase(0, 1);
      if (strcasecmp(name.c_str(), "Content-Length") == 0) content_length = std::stoul(value);
      req.headers.emplace_back(std::move(name), std::move(value));
      pos = eol + 2;
    }
    req.body = buf.substr(head_end + 4);
    while (req.body.size() < content_length) {
      if (!wait_readable(c)) return false;
      const ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      req.body.append(tmp, static_cast<size_t>(n));
    }
    return true;
  }

  bool wait_readable(int c) {
    while (!m_stop) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  static void write_all(int c, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  Handler m_handler;
  int m_fd = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_mu;
  std::vector<RecordedRequest> m_requests;
  std::thread m_thread;
};

}  // namespace velgrove::testing
