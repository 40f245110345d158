// tests/cache/fake_backend.h — a REST backend on loopback whose answers each test scripts; it
// records every request it receives. The server runs on its own thread.
#pragma once

#include <httplib.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/loopback_http.h"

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
    m_http.emplace(m_server);
  }
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  std::string url() const { return m_http->url(); }
  int port() const { return m_http->port(); }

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
  mutable std::mutex m_mutex;
  std::vector<SeenRequest> m_requests;
  Script m_script;
  std::optional<velgrove::testing::LoopbackHttp> m_http;  // last: stops serving first
};

}  // namespace velgrove::cache::testing
