#include "lib/commands.h"

#include "common/console.h"
#include "fakes/fake_shell.h"
#include "lib/window_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace velgrove::lib {
namespace {

using Kind = shell::WindowRequest::Kind;
using Requests = std::vector<shell::WindowRequest>;

struct Answer {
  bool answered = false;
  bool ok = false;
  OrderedJson value;
};

// Services whose every outside effect is a no-op, so the dispatcher's own rules are what is tested.
CommandServices quiet_services() {
  CommandServices s;
  s.session.public_ip = [] { return std::optional<std::string>(); };
  s.session.sync_pass = [](const cache::SharedCache&, const net::SupabaseConfig&, const TokenCell&) {};
  s.sync.sync_offline_data = [](const cache::SharedCache&, const net::SupabaseConfig&, const TokenCell&) {};
  s.sync.run_sync_loop = [](net::SupabaseConfig, FlagCell, TokenCell) {};
  s.ip.geo_primary_url = "http://127.0.0.1:1/json/";
  s.ip.geo_secondary_url = "http://127.0.0.1:1/";
  s.install_update = [](EventSink&) -> Status<> { return Error{Error::Code::Other, "No update available"}; };
  return s;
}

class Dispatcher : public ::testing::Test {
 protected:
  // Invokes a command; gives nullopt when the dispatcher did not recognise it.
  std::optional<Answer> invoke(const std::string& name, const char* args_json) {
    auto answer = std::make_shared<Answer>();
    shell::Responder responder(name, [answer](bool ok, const OrderedJson& v) {
      answer->answered = true;
      answer->ok = ok;
      answer->value = v;
    });
    const OrderedJson args = OrderedJson::parse(args_json);
    if (!invoke_handler(shell, state, services, name, args, responder)) {
      EXPECT_FALSE(answer->answered) << name;
      return std::nullopt;
    }
    for (int i = 0; i < 200 && !answer->answered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(answer->answered) << name;
    return *answer;
  }

  testing::FakeShell shell;
  ManagedState state{AppState{}};
  CommandServices services = quiet_services();
};

TEST_F(Dispatcher, ChecksEveryCommandsArgumentsBeforeRunningIt) {
  auto missing = [](const char* key, const char* cmd) {
    return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, cmd, cmd, key);
  };
  struct Case {
    const char* name;
    const char* args;
    bool ok;
    std::string value;  // the JSON answer, or the rejection text
  } cases[] = {
      {"start_tracking", R"({})", false, missing("projectId", "start_tracking")},
      {"start_tracking", R"({"projectId":"p","token":"t"})", false, missing("userId", "start_tracking")},
      {"start_tracking", R"({"projectId":1,"userId":"u","token":"t"})", false,
       "invalid args `projectId` for command `start_tracking`: invalid type: integer `1`, expected a string"},
      {"stop_tracking", R"({"userId":"ignored"})", true, R"({"status":"stopped"})"},
      {"pause_tracking", R"({})", true, R"({"status":"paused"})"},
      {"resume_tracking", R"({})", true, R"({"status":"error","error":"No active session to resume"})"},
      {"set_auth_token", R"({"token":"t"})", true, "null"},
      {"set_auth_token", R"({"supabaseUrl":"u"})", false, missing("token", "set_auth_token")},
      {"set_auth_token", R"({"token":"t","supabaseUrl":5})", false,
       "invalid args `supabaseUrl` for command `set_auth_token`: invalid type: integer `5`, expected a string"},
      {"sync_now", R"({})", true, R"("Sync triggered")"},
      {"discard_idle_cache", R"({"sessionId":"s"})", false, missing("afterIso", "discard_idle_cache")},
      {"discard_idle_cache", R"({"sessionId":"s","afterIso":"1970-01-01T00:00:00.000Z"})", true, "0"},
      {"start_idle_monitoring", R"({"limit":10})", true, "null"},
      {"start_idle_monitoring", R"({"limit":"10"})", false,
       "invalid args `limit` for command `start_idle_monitoring`: invalid type: string \"10\", expected u32"},
      {"stop_idle_monitoring", R"({})", true, "null"},
      {"get_inactivity_status", R"({})", true, "false"},
      {"show_idle_dialog", R"({"limit":10})", true, "null"},
      {"show_idle_dialog", R"({"limit":10.5})", false,
       "invalid args `limit` for command `show_idle_dialog`: invalid type: floating point `10.5`, expected u32"},
      {"show_idle_dialog", R"({"limit":-1})", false,
       "invalid args `limit` for command `show_idle_dialog`: invalid value: integer `-1`, expected u32"},
      {"show_idle_dialog", R"({"limit":4294967296})", false,
       "invalid args `limit` for command `show_idle_dialog`: invalid value: integer `4294967296`, expected u32"},
      {"focus_window", R"({})", true, "null"},
      {"focus_window", R"({"alwaysOnTop":null})", true, "null"},
      {"focus_window", R"({"alwaysOnTop":"true"})", false,
       "invalid args `alwaysOnTop` for command `focus_window`: invalid type: string \"true\", expected a boolean"},
      {"set_always_on_top", R"({})", false, missing("alwaysOnTop", "set_always_on_top")},
      {"set_always_on_top", R"({"alwaysOnTop":false})", true, "null"},
      {"set_close_behavior", R"({"behavior":"hide"})", true, "null"},
      {"set_close_behavior", R"({"behavior":null})", false,
       "invalid args `behavior` for command `set_close_behavior`: invalid type: null, expected a string"},
      {"show_notification_cmd", R"({"title":"T"})", false, missing("body", "show_notification_cmd")},
      {"show_notification_cmd", R"({"title":"T","body":""})", true, "null"},
      {"update_plan", R"({"plan":"Premium"})", true, "null"},
      {"update_plan", R"({})", false, missing("plan", "update_plan")},
      {"get_location", R"({"anything":1})", false, "Could not detect location"},
      {"install_update", R"({})", false, "No update available"},
      {"cancel_update", R"({})", true, "null"},
  };
  ConsoleCapture quiet([](Stream, std::string_view) {});
  for (const auto& c : cases) {
    auto a = invoke(c.name, c.args);
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->ok, c.ok) << c.name << " " << c.args;
    EXPECT_EQ(a->ok ? dump_json(a->value) : a->value.get<std::string>(), c.value) << c.name << " " << c.args;
  }
  for (const char* unknown : {"Start_tracking", "sync_now ", "plugin:event|listen", ""}) {
    EXPECT_FALSE(invoke(unknown, "{}")) << unknown;
  }
}

TEST_F(Dispatcher, WindowCommandsSendTheirRequestSequences) {
  ASSERT_TRUE(invoke("focus_window", R"({})"));
  EXPECT_EQ(shell.requests(),
            (Requests{{Kind::unminimize}, {Kind::show}, {Kind::set_focus}, {Kind::request_user_attention}}));
  shell.window_requests.clear();
  ASSERT_TRUE(invoke("focus_window", R"({"alwaysOnTop":false})"));
  EXPECT_EQ(shell.requests(), (Requests{{Kind::unminimize},
                                        {Kind::show},
                                        {Kind::set_always_on_top, false},
                                        {Kind::set_focus},
                                        {Kind::request_user_attention}}));
  shell.window_requests.clear();
  ASSERT_TRUE(invoke("set_always_on_top", R"({"alwaysOnTop":true})"));
  EXPECT_EQ(shell.requests(), (Requests{{Kind::set_always_on_top, true}}));

  // Without the window nothing is sent and nothing fails.
  shell.window_requests.clear();
  shell.window_exists = false;
  EXPECT_TRUE(invoke("focus_window", R"({"alwaysOnTop":true})")->ok);
  EXPECT_TRUE(shell.requests().empty());
}

TEST_F(Dispatcher, NotificationsDialogsAndPlanChanges) {
  shell.notify_error = "no notification daemon";
  auto a = invoke("show_notification_cmd", R"({"title":"T","body":"B"})");
  EXPECT_FALSE(a->ok);
  EXPECT_EQ(a->value, "no notification daemon");

  shell.window_exists = false;
  ASSERT_TRUE(invoke("show_idle_dialog", R"({"limit":0})")->ok);
  ASSERT_EQ(shell.dialogs.size(), 1u);
  EXPECT_EQ(shell.dialogs[0].dialog.kind, shell::MessageDialog::Kind::warning);
  EXPECT_EQ(shell.dialogs[0].dialog.title, "Inactivity Detected");
  EXPECT_EQ(shell.dialogs[0].dialog.message,
            "You have been inactive for 0 minutes. Tracking is paused.\n\nPlease resume from the app when you are back.");
  EXPECT_TRUE(shell.events.empty());
  shell.dialogs[0].on_closed();
  ASSERT_EQ(shell.events.size(), 1u);
  EXPECT_EQ(shell.events[0].name, "idle-dialog-dismissed");
  EXPECT_TRUE(shell.events[0].payload.is_null());

  std::vector<std::string> lines;
  ConsoleCapture capture([&](Stream, std::string_view l) { lines.emplace_back(l); });
  invoke("update_plan", R"({"plan":"Premium"})");
  invoke("update_plan", R"({"plan":"Premium"})");
  invoke("set_close_behavior", R"({"behavior":"minimize"})");
  EXPECT_EQ(lines, (std::vector<std::string>{"[lib] 📋 Plan updated: Basic → Premium",
                                             "[lib] 📋 Plan updated: Premium → Premium",
                                             "[lib] ⚙️ Close behavior forced to 'quit'"}));
  EXPECT_EQ(state.lock()->plan_type.get(), "Premium");
}

TEST_F(Dispatcher, InstallUpdateAnswersLaterWhileOtherCommandsRun) {
  std::atomic<bool> release{false};
  services.install_update = [&](EventSink& events) -> Status<> {
    events.emit("update-progress", 100);
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Unit{};
  };
  auto answer = std::make_shared<Answer>();
  shell::Responder responder("install_update", [answer](bool ok, const OrderedJson& v) {
    answer->ok = ok;
    answer->value = v;
    answer->answered = true;
  });
  ASSERT_TRUE(invoke_handler(shell, state, services, "install_update", OrderedJson::object(), responder));
  EXPECT_FALSE(answer->answered);
  EXPECT_TRUE(invoke("pause_tracking", "{}")->ok);  // not held up by the update
  release = true;
  for (int i = 0; i < 400 && !answer->answered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(answer->answered);
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(shell.spawned, 1);
}

TEST(IdleMonitoring, OnlyAClickOrKeyPressAfterTheStartEndsItOnce) {
  ManagedState state{AppState{}};
  auto counters = state.lock()->activity_counters;
  counters->key_presses = 3;  // input from before the member went idle
  start_idle_monitoring(state, 10);
  EXPECT_EQ(counters->key_presses, 0u);
  EXPECT_FALSE(idle_watch_cycle(state));
  counters->active_seconds = 20;  // pointer moves and wheel turns are not a return
  EXPECT_FALSE(idle_watch_cycle(state));
  counters->mouse_clicks = 1;
  EXPECT_TRUE(idle_watch_cycle(state));
  EXPECT_FALSE(state.lock()->idle_monitoring.get());
  counters->key_presses = 1;
  EXPECT_FALSE(idle_watch_cycle(state)) << "monitoring is off: nothing more, counts left alone";
  EXPECT_EQ(counters->key_presses, 1u);
  EXPECT_EQ(counters->active_seconds, 20u);

  EXPECT_TRUE(get_inactivity_status(state));
  EXPECT_FALSE(get_inactivity_status(state));
  stop_idle_monitoring(state);
  EXPECT_FALSE(state.lock()->idle_monitoring.get());
}

TEST(IdleMonitoring, TheWatcherBringsTheWindowForwardAndTellsThePageOnce) {
  ManagedState state{AppState{}};
  testing::FakeShell shell;
  auto counters = state.lock()->activity_counters;
  start_idle_monitoring(state, 10);
  int ticks = 0;
  run_idle_return_watcher(shell, state, [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, std::chrono::seconds(1));
    ++ticks;
    if (ticks == 3) counters->key_presses = 1;
    if (ticks == 5) counters->mouse_clicks = 2;
    return ticks < 8;
  });
  EXPECT_TRUE(shell.events.empty()) << "window work and events go through the main thread";
  shell.run_posted();
  ASSERT_EQ(shell.events.size(), 1u);
  EXPECT_EQ(shell.events[0].name, "user-returned-from-idle");
  EXPECT_TRUE(shell.events[0].payload.is_null());
  EXPECT_EQ(shell.requests(),
            (Requests{{Kind::unminimize}, {Kind::show}, {Kind::set_focus}, {Kind::request_user_attention}}));
}

}  // namespace
}  // namespace velgrove::lib
