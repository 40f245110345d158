// tests/tracker/screenshot_fixture.h — a loopback storage-and-REST server, a recording event sink,
// console capture and a temporary cache file for the screenshot tests. The server answers on its own
// thread; the sink and the capture take calls from any thread; the rest belongs to the test's thread.
#pragma once

#include "cache/cache_db.h"
#include "common/console.h"
#include "common/event_sink.h"
#include "support/console_lines.h"
#include "support/loopback_http.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velgrove::tracker::testing {

// One request as the server saw it.
struct SeenRequest {
  std::string method;
  std::string path;
  std::string body;
  httplib::Headers headers;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string("<none>") : it->second;
  }
};

// A backend on 127.0.0.1: storage uploads under /storage/v1/object/screenshots/ and the REST
// table /rest/v1/screenshots, and /moved/ for redirects. `storage_status`, `storage_delay` and
// `storage_redirect` script the storage answer.
class FakeBackend {
 public:
  FakeBackend() {
    auto record = [this](const httplib::Request& req) {
      std::lock_guard lock(m_mutex);
      m_requests.push_back({req.method, req.path, req.body, req.headers});
    };
    m_server.Post(R"(/storage/v1/object/screenshots/.*)", [this, record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      if (storage_delay.count() > 0) std::this_thread::sleep_for(storage_delay);
      if (!storage_redirect.empty()) {
        res.status = 307;
        res.set_header("Location", storage_redirect);
        return;
      }
      res.status = storage_status;
      res.set_content(R"({"Key":"screenshots/x"})", "application/json");
    });
    m_server.Post("/rest/v1/screenshots", [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = 201;
    });
    m_server.Post(R"(/moved/.*)", [this, record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = 200;
    });
    m_http.emplace(m_server);
  }

  std::string url() const { return m_http->url(); }
  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
  }
  std::vector<SeenRequest> requests_to(const std::string& prefix) const {
    std::vector<SeenRequest> out;
    for (auto& r : requests()) {
      if (r.path.rfind(prefix, 0) == 0) out.push_back(r);
    }
    return out;
  }

  int storage_status = 200;
  std::chrono::milliseconds storage_delay{0};
  std::string storage_redirect;  // answer 307 to this address instead

 private:
  httplib::Server m_server;
  mutable std::mutex m_mutex;
  std::vector<SeenRequest> m_requests;
  std::optional<velgrove::testing::LoopbackHttp> m_http;  // last: stops serving first
};

using RecordingSink = velgrove::testing::RecordingSink;

// Console lines printed while the object lives (read them prefixed "out: " or "err: " with tagged()).
using Lines = velgrove::testing::ConsoleLines;

// A fresh folder holding the cache file, removed afterwards.
class TempCache {
 public:
  std::filesystem::path file() const { return m_dir.path() / "Velgrove" / "tracker_cache.sqlite"; }
  Result<cache::CacheDb> open() const { return cache::open_cache_db(file(), std::chrono::system_clock::now()); }

 private:
  velgrove::testing::TempDir m_dir{"velgrove-shots"};
};

}  // namespace velgrove::tracker::testing
