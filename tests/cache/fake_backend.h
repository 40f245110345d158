// tests/cache/fake_backend.h — a REST backend on loopback whose answers each test scripts; it
// records every request it receives. The server runs on its own thread.
#pragma once

#include <httplib.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"

namespace velgrove::cache::testing {

struct SeenRequest {
  std::string path;  // e.g. "/rest/v1/activity_samples"
  std::string body;
  std::string apikey;
  std::string authorization;
  std::string prefer;
  bool has_authorization = false;
};

struct Answer {
  int status = 201;
  std::string body;
  std::string content_type = "application/json";
};

// A PostgREST-style error answer.
inline Answer pg_error(int status, const std::string& code, const std::string& message) {
  return Answer{
      status, dump_json(Json{{"code", code}, {"details", nullptr}, {"hint", nullptr}, {"message", message}})};
}

class FakeBackend {
 public:
  using Script = std::function<Answer(const SeenRequest&)>;

  FakeBackend() {
    m_server.Post(R"(/rest/v1/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      SeenRequest seen{req.path,
                       req.body,
                       req.get_header_value("apikey"),
                       req.get_header_value("Authorization"),
                       req.get_header_value("Prefer"),
                       req.has_header("Authorization")};
      Script script;
      {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(seen);
        script = m_script;
      }
      Answer a = script ? script(seen) : Answer{seen.path.find("/rpc/") != std::string::npos ? 204 : 201, ""};
      res.status = a.status;
      if (!a.body.empty()) res.set_content(a.body, a.content_type.c_str());
    });
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
  }
  ~FakeBackend() {
    m_server.stop();
    m_thread.join();
  }
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  int port() const { return m_port; }

  void script(Script s) {
    std::lock_guard lock(m_mutex);
    m_script = std::move(s);
  }
  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
  }
  void clear() {
    std::lock_guard lock(m_mutex);
    m_requests.clear();
  }

 private:
  httplib::Server m_server;
  int m_port = 0;
  std::thread m_thread;
  mutable std::mutex m_mutex;
  std::vector<SeenRequest> m_requests;
  Script m_script;
};

}  // namespace velgrove::cache::testing
