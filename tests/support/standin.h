// support/standin.h — runs the local stand-in backend (backend/standin) as a child process on
// loopback and drives its test controls; shared by the integration tests and the benchmarks.
// Not thread-safe: one owner thread.
#pragma once

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

extern char** environ;

namespace velgrove::testing {

class Standin {
 public:
  // Starts backend/standin under `source_dir` with a fresh data folder and the demo seed, for
  // programs that sample once a second, and waits (up to `wait`) for its ready line.
  static Result<std::unique_ptr<Standin>> start(const std::filesystem::path& source_dir,
                                                const std::filesystem::path& data_dir,
                                                std::chrono::seconds wait = std::chrono::seconds(90)) {
    const std::string script = (source_dir / "backend" / "standin").string();
    if (!std::filesystem::exists(script)) return Error{Error::Code::Unavailable, "no " + script};
    if (std::system("command -v node >/dev/null 2>&1") != 0)
      return Error{Error::Code::Unavailable, "no node"};
    std::filesystem::create_directories(data_dir);
    int out[2];
    if (::pipe(out) != 0) return Error{Error::Code::Io, "pipe"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string log = (data_dir / "standin.log").string();
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string dir = data_dir.string();
    // The programs under test sample as often as once a second.
    std::vector<std::string> args{script, "--port", "0", "--data-dir", dir, "--seed", "demo", "--sample-seconds", "1"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, script.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      return Error{Error::Code::Io, "cannot start " + script};
    }
    auto s = std::unique_ptr<Standin>(new Standin(pid));
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (line.find('\n') == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    try {
      const Json ready = Json::parse(line.substr(0, line.find('\n')));
      s->url = ready.at("url");
      s->anon_key = ready.at("anonKey");
      s->service_key = ready.at("serviceKey");
      s->port = ready.at("port");
    } catch (const std::exception&) {
      return Error{Error::Code::Unavailable, "the stand-in did not get ready (see " + log + ")"};
    }
    return s;
  }

  ~Standin() {
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
  }
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  std::string url, anon_key, service_key;
  int port = 0;

  // A test-control or REST request with the service key; the parsed answer (null when empty).
  Json control(const std::string& method, const std::string& path, const Json& body = nullptr) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(60, 0);
    httplib::Headers h{{"apikey", service_key}};
    httplib::Result r = method == "POST"     ? cli.Post(path, h, dump_json(body), "application/json")
                        : method == "DELETE" ? cli.Delete(path, h)
                                             : cli.Get(path, h);
    if (!r) throw std::runtime_error("control request failed: " + path);
    if (r->status >= 400) throw std::runtime_error("control " + path + ": " + r->body);
    return r->body.empty() ? Json(nullptr) : Json::parse(r->body);
  }

  // Rows of one SQL statement run as the database owner.
  Json sql(const std::string& text, const Json& params = Json::array()) {
    return control("POST", "/__control/sql", Json{{"sql", text}, {"params", params}})["rows"];
  }

  void fault(const Json& f) { control("POST", "/__control/fault", f); }

  // Ends a "refuse" fault early and waits until the port answers again.
  void resume() {
    ::kill(m_pid, SIGUSR1);
    for (int i = 0; i < 500; ++i) {
      httplib::Client cli("127.0.0.1", port);
      if (cli.Get("/__control/fault", httplib::Headers{{"apikey", service_key}})) return;
      ::usleep(10'000);
    }
  }

  // An access token of a demo member.
  std::string sign_in(const std::string& email, const std::string& password = "velgrove-demo") {
    httplib::Client cli("127.0.0.1", port);
    auto r = cli.Post("/auth/v1/token?grant_type=password", httplib::Headers{{"apikey", anon_key}},
                      dump_json(Json{{"email", email}, {"password", password}}), "application/json");
    if (!r || r->status != 200) throw std::runtime_error("sign-in failed");
    return Json::parse(r->body).at("access_token");
  }

  // A new open session of the demo member `email`, started at `started_at` (SQL timestamptz text).
  std::string open_session(const std::string& email, const std::string& started_at) {
    const Json rows =
        sql("insert into public.sessions (organization_id, project_id, user_id, started_at)"
            " select m.organization_id, pm.project_id, m.id, $2::timestamptz from public.members m"
            " join public.project_members pm on pm.member_id = m.id where m.email = $1 limit 1 returning id",
            Json::array({email, started_at}));
    return rows.at(0).at("id");
  }

  // Number of requests the stand-in received on a path prefix since the log was last cleared.
  size_t requests_to(const std::string& path) {
    return control("GET", "/__control/requests?path=" + path)["requests"].size();
  }

 private:
  explicit Standin(pid_t pid) : m_pid(pid) {}
  pid_t m_pid;
};

}  // namespace velgrove::testing
