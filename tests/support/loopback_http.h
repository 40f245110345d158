// support/loopback_http.h — serves a test's httplib::Server on 127.0.0.1 at a free port, on a thread
// of its own, until destroyed. Made and destroyed on the test's thread; the routes run on the
// server's threads.
#pragma once

#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace velgrove::testing {

class LoopbackHttp {
 public:
  // `server` has its routes set and outlives this object; declare this member after everything
  // the routes use, so that the server stops before any of it goes away.
  explicit LoopbackHttp(httplib::Server& server) : m_server(server) {
    m_port = m_server.bind_to_any_port("127.0.0.1");
    if (m_port <= 0) throw std::runtime_error("no free loopback port");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    while (!m_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackHttp() {
    m_server.stop();
    m_thread.join();
  }
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  int port() const { return m_port; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

 private:
  httplib::Server& m_server;
  int m_port = 0;
  std::thread m_thread;
};

}  // namespace velgrove::testing
