#include "lib/session_commands.h"

#include "cache/cache_db.h"
#include "cache/held_items.h"
#include "cache/sync_engine.h"
#include "common/console.h"
#include "common/run_id.h"
#include "lib/ending.h"
#include "lib/window_commands.h"
#include "fakes/fake_shell.h"
#include "support/loopback_http.h"
#include "support/small_disk.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <future>
#include <map>
#include <optional>

namespace velgrove::lib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Received {
  std::string method, path, query, body;
  std::optional<std::string> authorization;
};

constexpr const char* kEchoSessionId = "<echo p_session_id>";
constexpr const char* kAnswerCutOff = "<answer cut off>";

// A loopback backend whose answers the test scripts per path, recording every request.
class SessionCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("velgrove-session-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      Received r{req.method, req.path, "", req.body, std::nullopt};
      if (auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
      if (req.has_header("Authorization")) r.authorization = req.get_header_value("Authorization");
      received.push_back(r);
      auto it = answers.find(req.path);
      if (it == answers.end()) {
        res.status = 404;
        res.set_content(R"({"message":"no route"})", "application/json");
        return;
      }
      res.status = it->second.first;
      if (req.path == "/rest/v1/rpc/rpc_start_session" && during_start) during_start();
      if (it->second.second == kEchoSessionId) {
        // A backend that starts the session under the id the program sent.
        const Json sent = Json::parse(req.body, nullptr, false);
        const std::string id = sent.is_object() && sent.contains("p_session_id") && sent["p_session_id"].is_string()
                                   ? sent["p_session_id"].get<std::string>()
                                   : "no-id-sent";
        res.set_content(dump_json(Json{{"id", id}}), "application/json");
        return;
      }
      if (it->second.second == kAnswerCutOff) {
        // The head goes out, the body never does: the answer is lost on the way.
        res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink&) { return false; });
        return;
      }
      res.set_content(it->second.second, "application/json");
    };
    server.Get(".*", handler);
    server.Post(".*", handler);
    http.emplace(server);

    answers["/rest/v1/projects"] = {200, R"([{"organization_id":"org-1","organizations":{"plan_type":"Premium"}}])"};
    answers["/rest/v1/rpc/rpc_start_session"] = {200, R"({"id":"sess-1","started_at":"x"})"};
    answers["/rest/v1/rpc/rpc_stop_session_v2"] = {200, ""};
    answers["/rest/v1/rpc/rpc_stop_session"] = {200, ""};

    AppState s;
    s.supabase_url = http->url();
    s.supabase_anon_key = "anon";
    auto db = cache::open_cache_db(dir / "tracker_cache.sqlite", std::chrono::system_clock::now());
    ASSERT_TRUE(db.ok()) << db.error().detail;
    s.cache = cache::make_cache_handle(std::move(db).value());
    state = std::make_unique<ManagedState>(std::move(s));

    services.spawn_input_listener = [this](tracker::SharedCounters) { log("listener"); };
    services.start_sampler = [this](const WorkerStart& w) { log("sampler " + w.session_id + " " + w.plan); };
    services.start_screenshot_loop = [this](const WorkerStart& w) {
      log("screenshots " + w.session_id + " " + w.plan + " " + w.organization_id.value_or("-") + " " + w.user_id);
    };
    services.spawn_stop_screenshot = [this](const WorkerStart& w) { log("stop-shot " + w.session_id); };
    services.sync_pass = [this](const cache::SharedCache&, const net::SupabaseConfig& c, const TokenCell&) {
      log("sync " + c.anon_key);
    };
    services.public_ip = [this] { return public_ip; };
    services.now = [] { return SystemTime(std::chrono::milliseconds(1'767'225'600'250)); };  // 2026-01-01T00:00:00.250Z
  }
  void TearDown() override {
    http.reset();
    fs::remove_all(dir);
  }

  void log(std::string line) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(line));
  }
  std::vector<std::string> paths() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& r : received) out.push_back(r.method + " " + r.path);
    return out;
  }
  std::vector<std::pair<std::string, std::string>> pending_stops() {
    auto db = (*state).lock()->cache->lock();
    auto rows = cache::get_pending_stops(*db);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& p : rows.value()) out.emplace_back(p.session_id, p.ended_at);
    return out;
  }
  void make_offline() { (*state).lock()->supabase_url = "http://127.0.0.1:1"; }
  int64_t count(const std::string& sql) {
    auto db = (*state).lock()->cache->lock();
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db->raw(), sql.c_str(), -1, &stmt, nullptr);
    int64_t n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    return n;
  }
  int64_t open_sessions() { return count("SELECT count(*) FROM open_sessions"); }

  fs::path dir;
  httplib::Server server;
  std::optional<velgrove::testing::LoopbackHttp> http;
  std::mutex mutex;
  std::map<std::string, std::pair<int, std::string>> answers;
  std::function<void()> during_start;  // run by the backend while it serves a start
  std::vector<Received> received;
  std::vector<std::string> calls;
  std::optional<std::string> public_ip = std::string("203.0.113.7\n");
  std::unique_ptr<ManagedState> state;
  SessionServices services;
};

TEST_F(SessionCommands, StartOpensTheSessionThenStartsItsWorkers) {
  std::vector<std::string> lines;
  ConsoleCapture capture([&](Stream, std::string_view l) { lines.emplace_back(l); });
  auto counters = (*state).lock()->activity_counters;
  counters->mouse_clicks = 5;
  counters->last_active_second = 77;

  auto r = start_tracking(*state, services, "proj 1&x", "user-1", "tok");
  EXPECT_EQ(dump_json(r.to_json()), R"({"status":"running","session_id":"sess-1"})");

  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].method + " " + received[0].path, "GET /rest/v1/projects");
  EXPECT_EQ(received[0].query, "id=eq.proj%201%26x&select=organization_id,organizations(plan_type)");
  EXPECT_EQ(received[0].authorization, "Bearer tok");
  EXPECT_EQ(received[1].path, "/rest/v1/rpc/rpc_start_session");
  // The session's id is drawn by the program (see AStartWhoseAnswerIsLost…).
  const std::string sent_id = Json::parse(received[1].body).value("p_session_id", "");
  EXPECT_EQ(received[1].body,
            R"({"p_app_version":")" + std::string(kVersion) + R"(","p_ip_address":"203.0.113.7\n","p_organization_id":"org-1",)"
            R"("p_os_platform":"linux","p_project_id":"proj 1&x","p_session_id":")" + sent_id +
            R"(","p_user_id":"user-1"})");
  EXPECT_EQ(calls, (std::vector<std::string>{"listener", "sampler sess-1 Premium",
                                             "screenshots sess-1 Premium org-1 user-1"}));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"([lib] 🔍 Organization lookup for project proj 1&x: Some("org-1"), Plan: Premium)"}));
  EXPECT_EQ(counters->mouse_clicks, 0u);
  EXPECT_EQ(counters->last_active_second, 77u);
  auto s = state->lock();
  EXPECT_EQ(s->session_id, "sess-1");
  EXPECT_EQ(s->organization_id, "org-1");
  EXPECT_EQ(s->plan_type.get(), "Premium");
  EXPECT_TRUE(s->tracking_active.get());
  EXPECT_EQ(s->auth_token.get(), "tok");
}

TEST_F(SessionCommands, StartFailuresAnswerErrorsAndStartNothing) {
  struct Case {
    const char* name;
    std::pair<int, std::string> lookup;
    std::pair<int, std::string> start;
    std::string error_prefix;
    size_t requests;
  } cases[] = {
      {"empty lookup", {200, "[]"}, {200, R"({"id":"s"})"}, kNotLinkedError, 1},
      {"lookup refused", {401, R"({"message":"JWT expired"})"}, {200, R"({"id":"s"})"}, kNotLinkedError, 1},
      {"no organisation", {200, R"([{"organization_id":null}])"}, {200, R"({"id":"s"})"}, kNotLinkedError, 1},
      {"start refused", {200, R"([{"organization_id":"o"}])"}, {403, R"({"code":"42501","message":"not yours"})"},
       "not yours", 2},
      {"start answers rows", {200, R"([{"organization_id":"o"}])"}, {200, R"([{"id":"s"}])"},
       "Failed to parse RPC response: ", 2},
  };
  for (const auto& c : cases) {
    received.clear();
    calls.clear();
    answers["/rest/v1/projects"] = c.lookup;
    answers["/rest/v1/rpc/rpc_start_session"] = c.start;
    auto r = start_tracking(*state, services, "p", "u", "");
    EXPECT_EQ(r.status, "error") << c.name;
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_EQ(r.error->rfind(c.error_prefix, 0), 0u) << c.name << ": " << *r.error;
    EXPECT_FALSE(r.session_id) << c.name;
    EXPECT_EQ(received.size(), c.requests) << c.name;
    EXPECT_TRUE(calls.empty()) << c.name;
    EXPECT_FALSE((*state).lock()->tracking_active.get()) << c.name;
    EXPECT_EQ((*state).lock()->auth_token.get(), "") << c.name << ": the token stays stored";
  }
  EXPECT_EQ(start_tracking(*state, services, "p", "u", "").error,
            R"(Failed to parse RPC response: invalid type: sequence, expected struct SupabaseSessionRow at line 1 column 12 (Body: [{"id":"s"}]))")
      << "the reader's own description may differ; the body follows it";

  // A lookup that could not be made is no answer about the project: the start reports the
  // transport error, which the page shows as its network message.
  received.clear();
  make_offline();
  auto r = start_tracking(*state, services, "p", "u", "");
  EXPECT_EQ(r.status, "error");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->rfind("Supabase transport error: ", 0), 0u) << *r.error;
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE((*state).lock()->tracking_active.get());
}

TEST_F(SessionCommands, StartWithoutAddressOrPlanStillStartsOnBasic) {
  public_ip.reset();
  answers["/rest/v1/projects"] = {200, R"([{"organization_id":"o","organizations":{"plan_type":null}}])"};
  auto r = start_tracking(*state, services, "p", "u", "t");
  EXPECT_EQ(r.status, "running");
  EXPECT_NE(received[1].body.find(R"("p_ip_address":null)"), std::string::npos) << received[1].body;
  EXPECT_EQ(calls[1], "sampler sess-1 Basic");

  // A start while tracking answers the stored id and changes nothing, whatever the project.
  received.clear();
  r = start_tracking(*state, services, "other", "u", "new-token");
  EXPECT_EQ(dump_json(r.to_json()), R"({"status":"running","session_id":"sess-1"})");
  EXPECT_TRUE(received.empty());
  EXPECT_EQ((*state).lock()->auth_token.get(), "t");
}

TEST_F(SessionCommands, StopClosesTheSessionAfterASyncPassAndTakesTheStopShotOnScreenshotPlans) {
  for (const char* plan : {"Trial", "Premium", "trial", "Basic"}) {
    answers["/rest/v1/projects"] = {200, std::string(R"([{"organization_id":"o","organizations":{"plan_type":")") +
                                             plan + R"("}}])"};
    ASSERT_EQ(start_tracking(*state, services, "p", "u", "t").status, "running");
    received.clear();
    calls.clear();
    auto r = stop_tracking(*state, services);
    EXPECT_EQ(dump_json(r.to_json()), R"({"status":"stopped"})");
    const bool shot = std::string(plan) == "Trial" || std::string(plan) == "Premium";
    std::vector<std::string> expected;
    if (shot) expected.push_back("stop-shot sess-1");
    expected.push_back("sync anon");
    EXPECT_EQ(calls, expected) << plan;
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].path, "/rest/v1/rpc/rpc_stop_session_v2");
    EXPECT_EQ(received[0].body, R"({"p_ended_at":"2026-01-01T00:00:00.250+00:00","p_session_id":"sess-1"})");
    auto s = state->lock();
    EXPECT_FALSE(s->session_id);
    EXPECT_FALSE(s->tracking_active.get());
    EXPECT_EQ(s->user_id, "u");
  }
  // With no session a stop still runs its pass and calls nothing else.
  received.clear();
  calls.clear();
  EXPECT_EQ(stop_tracking(*state, services).status, "stopped");
  EXPECT_EQ(calls, std::vector<std::string>{"sync anon"});
  EXPECT_TRUE(received.empty());
  EXPECT_TRUE(pending_stops().empty());
}

TEST_F(SessionCommands, AStopThatCannotReachTheBackendIsKeptWithItsTime) {
  ASSERT_EQ(start_tracking(*state, services, "p", "u", "t").status, "running");
  make_offline();
  std::vector<std::string> lines;
  ConsoleCapture capture([&](Stream, std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(stop_tracking(*state, services).status, "stopped");
  EXPECT_EQ(pending_stops(), (std::vector<std::pair<std::string, std::string>>{
                                 {"sess-1", "2026-01-01T00:00:00.250+00:00"}}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[lib] ⚠️ Failed to stop session on server (likely offline): Supabase transport error: ", 0),
            0u);
  EXPECT_TRUE(lines[0].ends_with(". Caching stop locally.")) << lines[0];
}

// Mended: a stop the cache could not keep (disk full) while the backend was down was lost, and the
// session stayed open for good. It is held in memory and delivered by a later pass.
TEST_F(SessionCommands, AStopTheCacheCannotKeepIsHeldInMemoryUntilAPassDeliversIt) {
  velgrove::testing::SmallDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a small disk";
  {
    auto db = cache::open_cache_db(disk.path() / "Velgrove" / "tracker_cache.sqlite", std::chrono::system_clock::now());
    ASSERT_TRUE(db.ok()) << db.error().detail;
    (*state).lock()->cache = cache::make_cache_handle(std::move(db).value());
  }
  ASSERT_EQ(start_tracking(*state, services, "p", "u", "t").status, "running");
  disk.fill();
  answers["/rest/v1/rpc/rpc_stop_session_v2"] = {503, R"({"message":"unavailable"})"};
  std::vector<std::string> lines;
  {
    ConsoleCapture capture([&](Stream, std::string_view l) { lines.emplace_back(l); });
    EXPECT_EQ(stop_tracking(*state, services).status, "stopped");
  }
  EXPECT_TRUE(pending_stops().empty());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "[lib] ⚠️ The stop of session sess-1 could not be kept in the cache (database or disk is full); "
            "holding it in memory and retrying.");

  // A pass while the backend still refuses keeps it; the next one, with the backend back, delivers it.
  const auto pass = [&] {
    auto s = (*state).lock();
    cache::sync_offline_data(s->cache, s->supabase_config(), s->auth_token);
  };
  lines.clear();
  {
    ConsoleCapture capture([&](Stream, std::string_view l) { lines.emplace_back(l); });
    pass();
    answers["/rest/v1/rpc/rpc_stop_session_v2"] = {200, ""};
    pass();
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[cache] Failed to sync held session stop for session sess-1 (kept in memory): unavailable",
                       "[cache] ✅ Synced held session stop for session sess-1"}));
  std::vector<std::string> stops;
  for (const auto& r : received) {
    if (r.path == "/rest/v1/rpc/rpc_stop_session_v2") stops.push_back(r.body);
  }
  ASSERT_EQ(stops.size(), 3u);
  EXPECT_EQ(stops[2], R"({"p_ended_at":"2026-01-01T00:00:00.250+00:00","p_session_id":"sess-1"})");
  EXPECT_TRUE(cache::held_items().empty());
}

// Mended: a run that never got to close its session (killed, crashed, the power gone) left it open
// on the backend for ever. The session is recorded as open until it is closed or its stop is kept.
TEST_F(SessionCommands, ASessionIsRecordedAsOpenUntilItIsClosedOrItsStopKept) {
  for (bool online : {true, false}) {
    for (bool exiting : {false, true}) {
      SCOPED_TRACE(std::string(online ? "online " : "offline ") + (exiting ? "exit" : "stop"));
      (*state).lock()->supabase_url = http->url();
      ASSERT_EQ(start_tracking(*state, services, "p", "u", "t").status, "running");
      EXPECT_EQ(count("SELECT count(*) FROM open_sessions WHERE session_id = 'sess-1' AND pid = " +
                      std::to_string(::getpid()) + " AND run_id = '" + this_run_id() +
                      "' AND started_at = '2026-01-01T00:00:00.250+00:00'"),
                1);
      if (!online) make_offline();
      exiting ? stop_session_on_exit(*state, services) : (void)stop_tracking(*state, services);
      EXPECT_EQ(open_sessions(), 0);
      EXPECT_EQ(pending_stops().size(), online ? 0u : 1u);
      auto db = (*state).lock()->cache->lock();
      ASSERT_TRUE(db->execute("DELETE FROM pending_session_stops").ok());
    }
  }
}

// Mended: a start whose answer was lost (too late, cut off, the program ended while it waited) left
// a session the backend had begun that nothing knew, open for good. The program names the session
// itself and records it before it asks: a lost answer keeps its stop at the attempt's time, a
// refusal forgets it, and a start answered with the id goes on as usual.
TEST_F(SessionCommands, AStartWhoseAnswerIsLostKeepsTheStopOfTheSessionItNamed) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* response_status;
    bool stop_kept;
  };
  const std::vector<Case> cases = {
      {"answer cut off", 200, kAnswerCutOff, "error", true},
      {"a gateway gave up waiting", 504, R"({"message":"gateway timeout"})", "error", true},
      {"accepted but unreadable", 200, "not json", "error", true},
      {"refused", 403, R"({"code":"42501","message":"Tracking has been disabled"})", "error", false},
      {"started under the id sent", 200, kEchoSessionId, "running", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (*state).lock()->tracking_active.set(false);
    {
      auto db = (*state).lock()->cache->lock();
      ASSERT_TRUE(db->execute("DELETE FROM pending_session_stops").ok());
      ASSERT_TRUE(db->execute("DELETE FROM open_sessions").ok());
    }
    received.clear();
    answers["/rest/v1/rpc/rpc_start_session"] = {c.status, c.body};
    const TrackingResponse r = start_tracking(*state, services, "p", "u", "t");
    EXPECT_EQ(r.status, c.response_status);
    std::string sent_id;
    for (const auto& req : received) {
      if (req.path != "/rest/v1/rpc/rpc_start_session") continue;
      const Json body = Json::parse(req.body);
      sent_id = body.value("p_session_id", std::string());
    }
    ASSERT_EQ(sent_id.size(), 36u) << "a UUID";
    EXPECT_EQ(sent_id[14], '4');
    if (c.stop_kept) {
      EXPECT_EQ(pending_stops(), (std::vector<std::pair<std::string, std::string>>{
                                     {sent_id, "2026-01-01T00:00:00.250+00:00"}}));
    } else {
      EXPECT_TRUE(pending_stops().empty());
    }
    const bool running = r.status == "running";
    if (running) {
      EXPECT_EQ(r.session_id, sent_id);
    }
    EXPECT_EQ(count("SELECT count(*) FROM open_sessions WHERE session_id = '" + sent_id + "'"), running ? 1 : 0);
    EXPECT_EQ(open_sessions(), running ? 1 : 0);
  }
}

// Killed while the start waits: the session it named is already recorded as open, under this run's
// id, so the next run closes it.
TEST_F(SessionCommands, TheSessionIsRecordedAsOpenWhileTheStartIsAsked) {
  std::string open_while_asking;
  during_start = [&] {
    auto db = (*state).lock()->cache->lock();
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db->raw(), "SELECT session_id || ' ' || run_id || ' ' || started_at FROM open_sessions", -1,
                       &stmt, nullptr);
    if (sqlite3_step(stmt) == SQLITE_ROW) open_while_asking = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
  };
  answers["/rest/v1/rpc/rpc_start_session"] = {200, kEchoSessionId};
  const TrackingResponse r = start_tracking(*state, services, "p", "u", "t");
  ASSERT_EQ(r.status, "running");
  EXPECT_EQ(open_while_asking, *r.session_id + " " + this_run_id() + " 2026-01-01T00:00:00.250+00:00");
}

TEST_F(SessionCommands, SessionsAnEarlierRunLeftOpenAreClosedAtTheirLastSample) {
  // The earlier run had this very pid, as every run in a pid namespace has: its run id tells it apart.
  {
    auto db = (*state).lock()->cache->lock();
    ASSERT_TRUE(cache::record_open_session(*db, "killed", "2026-01-01T08:00:00+00:00", ::getpid(), "earlier").ok());
    ASSERT_TRUE(
        cache::record_open_session(*db, "no-samples", "2026-01-01T09:00:00+00:00", ::getpid(), "earlier").ok());
    cache::ActivitySample sample;
    sample.session_id = "killed";
    sample.recorded_at = "2026-01-01T08:41:00+00:00";
    ASSERT_TRUE(cache::insert_sample(*db, sample).ok());
  }
  ASSERT_EQ(start_tracking(*state, services, "p", "u", "t").status, "running");  // this run's own
  std::vector<std::string> lines;
  ConsoleCapture capture([&](Stream, std::string_view l) { lines.emplace_back(l); });
  close_sessions_left_open(*state);
  EXPECT_EQ(pending_stops(), (std::vector<std::pair<std::string, std::string>>{
                                 {"killed", "2026-01-01T08:41:00+00:00"}, {"no-samples", "2026-01-01T09:00:00+00:00"}}));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[lib] 🛑 Session killed was left open by an earlier run; closing it at 2026-01-01T08:41:00+00:00",
                       "[lib] 🛑 Session no-samples was left open by an earlier run; closing it at "
                       "2026-01-01T09:00:00+00:00"}));
  EXPECT_EQ(count("SELECT count(*) FROM open_sessions WHERE session_id = 'sess-1'"), 1) << "this run's stays open";
  EXPECT_TRUE(received.size() == 2u) << "nothing is sent here: the sync passes replay the stops";
}

// Mended: a logout, a shutdown or Ctrl+C ended the process at once and left the session open.
TEST_F(SessionCommands, TheDesktopEndingTheProgramStopsTheSessionAsQuitDoesAtTheTimeItAsked) {
  for (shell::EndReason reason : {shell::EndReason::terminate, shell::EndReason::hangup, shell::EndReason::interrupt,
                                  shell::EndReason::display_lost}) {
    const std::string name(shell::end_reason_name(reason));
    SCOPED_TRACE(name);
    (*state).lock()->supabase_url = http->url();
    ASSERT_EQ(start_tracking(*state, services, "p", "u", "t").status, "running");
    make_offline();
    std::vector<int> exits;
    EndingOptions options;
    options.limit = 60s;
    options.now = [] { return SystemTime(std::chrono::milliseconds(1'767'225'000'000)); };  // before services.now
    options.exit = [&](int code) { exits.push_back(code); };
    testing::FakeShell shell;
    std::vector<std::string> lines;
    ConsoleCapture capture([&](Stream, std::string_view l) { lines.emplace_back(l); });
    {
      DesktopEnding ending(services, options);
      if (reason == shell::EndReason::display_lost) {
        ending.request(shell, *state, reason);  // found on the main thread: nothing posted could run
      } else {
        // A signal arrives on a thread of its own; the quit path waits for the main thread.
        std::thread([&] { ending.request(shell, *state, reason); }).join();
        std::thread([&] { ending.request(shell, *state, shell::EndReason::terminate); }).join();
        EXPECT_TRUE(exits.empty());
        shell.run_posted();
      }
      EXPECT_EQ(exits, std::vector<int>{0});
    }
    EXPECT_EQ(lines.front(), "[lib] 🛑 The desktop is ending Velgrove (" + name +
                                 "): stopping as \"Quit Velgrove\" does");
    EXPECT_EQ(lines[1], "[lib] 🛑 Stopping session via RPC: sess-1");
    EXPECT_EQ(pending_stops(), (std::vector<std::pair<std::string, std::string>>{
                                   {"sess-1", "2025-12-31T23:50:00+00:00"}}));
    EXPECT_FALSE((*state).lock()->session_id);
    auto db = (*state).lock()->cache->lock();
    ASSERT_TRUE(db->execute("DELETE FROM pending_session_stops").ok());
  }
}

TEST_F(SessionCommands, AnEndThatRunsLateKeepsTheStopAndEndsAnyway) {
  ASSERT_EQ(start_tracking(*state, services, "p", "u", "t").status, "running");
  std::promise<int> exited;
  EndingOptions options;
  options.limit = 300ms;
  options.now = [] { return SystemTime(std::chrono::milliseconds(1'767'225'000'000)); };
  options.open_cache = [this] { return cache::open_cache_db(dir / "tracker_cache.sqlite", std::chrono::system_clock::now()); };
  options.exit = [&](int code) { exited.set_value(code); };
  testing::FakeShell shell;  // its main thread is busy: what is posted there never runs
  std::vector<std::string> lines;
  ConsoleCapture capture([&](Stream, std::string_view l) { lines.emplace_back(l); });
  DesktopEnding ending(services, options);
  const auto asked = std::chrono::steady_clock::now();
  std::thread([&] { ending.request(shell, *state, shell::EndReason::terminate); }).join();
  auto code = exited.get_future();
  ASSERT_EQ(code.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(code.get(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 300ms);
  EXPECT_EQ(pending_stops(), (std::vector<std::pair<std::string, std::string>>{
                                 {"sess-1", "2025-12-31T23:50:00+00:00"}}));
  EXPECT_EQ(open_sessions(), 0);
  EXPECT_EQ(lines.back(), "[lib] Kept the stop of session sess-1 at 2025-12-31T23:50:00+00:00");
}

TEST_F(SessionCommands, PauseAndResumeKeepTheSessionAndTakeTheNewestPlan) {
  EXPECT_EQ(dump_json(resume_tracking(*state, services).to_json()),
            R"({"status":"error","error":"No active session to resume"})");
  EXPECT_EQ(dump_json(pause_tracking(*state).to_json()), R"({"status":"paused"})");

  ASSERT_EQ(start_tracking(*state, services, "p", "u", "t").status, "running");
  EXPECT_EQ(dump_json(pause_tracking(*state).to_json()), R"({"status":"paused"})");
  update_plan(*state, "Basic");
  calls.clear();
  received.clear();
  EXPECT_EQ(dump_json(resume_tracking(*state, services).to_json()), R"({"status":"running","session_id":"sess-1"})");
  EXPECT_EQ(calls, (std::vector<std::string>{"sampler sess-1 Basic", "screenshots sess-1 Basic org-1 u"}));
  EXPECT_TRUE(received.empty());
  // Resuming while running changes nothing.
  calls.clear();
  EXPECT_EQ(resume_tracking(*state, services).status, "running");
  EXPECT_TRUE(calls.empty());
}

TEST_F(SessionCommands, ExitClosesTheSessionThenSyncsAndKeepsTheStopWhenOffline) {
  std::vector<std::string> lines;
  ConsoleCapture capture([&](Stream, std::string_view l) { lines.emplace_back(l); });
  ASSERT_EQ(start_tracking(*state, services, "p", "u", "t").status, "running");
  (*state).lock()->sync_loop_running.set(true);
  received.clear();
  calls.clear();
  lines.clear();
  stop_session_on_exit(*state, services);
  EXPECT_EQ(paths(), std::vector<std::string>{"POST /rest/v1/rpc/rpc_stop_session"});
  EXPECT_EQ(received[0].body, R"({"p_session_id":"sess-1"})");
  EXPECT_EQ(calls, std::vector<std::string>{"sync anon"});
  EXPECT_EQ(lines, (std::vector<std::string>{"[lib] 🛑 Stopping session via RPC: sess-1",
                                             "[lib] 🔄 Final sync of cached samples..."}));
  EXPECT_FALSE((*state).lock()->sync_loop_running.get());
  EXPECT_TRUE(pending_stops().empty());

  // Offline: the session is not left open for ever; a later run replays the stop.
  ASSERT_EQ(start_tracking(*state, services, "p", "u", "t").status, "running");
  make_offline();
  stop_session_on_exit(*state, services);
  EXPECT_EQ(pending_stops(), (std::vector<std::pair<std::string, std::string>>{
                                 {"sess-1", "2026-01-01T00:00:00.250+00:00"}}));
  // No session: only the final sync.
  lines.clear();
  stop_session_on_exit(*state, services);
  EXPECT_EQ(lines, std::vector<std::string>{"[lib] 🔄 Final sync of cached samples..."});
}

TEST_F(SessionCommands, ClosingAndQuittingStopTheSessionAndExitZero) {
  using Kind = shell::WindowRequest::Kind;
  struct Case {
    const char* name;
    bool session;
    bool close;  // window close, else tray quit
    size_t notifications;
  } cases[] = {
      {"close while tracking", true, true, 1},
      {"close without session", false, true, 0},
      {"quit while tracking", true, false, 0},
  };
  for (const auto& c : cases) {
    testing::FakeShell shell;
    if (c.session) {
      ASSERT_EQ(start_tracking(*state, services, "p", "u", "t").status, "running");
      pause_tracking(*state);  // a paused session counts as stored
    }
    received.clear();
    bool prevent = false;
    try {
      if (c.close) {
        on_close_requested(shell, *state, services, prevent);
      } else {
        on_tray_menu_event(shell, *state, services, "quit");
      }
      ADD_FAILURE() << c.name << ": no exit";
    } catch (const testing::FakeShell::ExitCalled& e) {
      EXPECT_EQ(e.code, 0) << c.name;
    }
    EXPECT_EQ(prevent, c.close) << c.name;
    EXPECT_EQ(shell.notifications.size(), c.notifications) << c.name;
    if (c.notifications) {
      EXPECT_EQ(shell.notifications[0].title, "Velgrove — Session Ended");
      EXPECT_EQ(shell.notifications[0].body,
                "Your tracking session was automatically saved and stopped when the app was closed.");
    }
    EXPECT_EQ(received.size(), c.session ? 1u : 0u) << c.name;
    EXPECT_TRUE(shell.requests().empty()) << c.name;
    EXPECT_FALSE((*state).lock()->session_id) << c.name;
  }
  // The tray's "Show Window" shows and focuses; a second launch also unminimizes.
  testing::FakeShell shell;
  on_tray_menu_event(shell, *state, services, "show");
  on_tray_menu_event(shell, *state, services, "other");
  EXPECT_EQ(shell.requests(), (std::vector<shell::WindowRequest>{{Kind::show}, {Kind::set_focus}}));
  testing::FakeShell again;
  on_second_instance(again);
  EXPECT_EQ(again.requests(),
            (std::vector<shell::WindowRequest>{{Kind::unminimize}, {Kind::show}, {Kind::set_focus}}));
}

}  // namespace
}  // namespace velgrove::lib
