// The plumbing between page and native side: messages, answers, listeners and the shell's own commands.
#include "shell/bridge.h"

#include "config/permissions.h"
#include "fakes/fake_shell.h"

#include <gtest/gtest.h>

#include <thread>

namespace velgrove::shell {
namespace {

using testing::FakeShell;

TEST(PageMessage, ParsesCommandAndArguments) {
  auto message = parse_page_message(R"({"cmd":"start_tracking","args":{"projectId":"p","n":1},"key":"k1"})", "k1");
  ASSERT_TRUE(message);
  EXPECT_EQ(message.value().cmd, "start_tracking");
  EXPECT_EQ(message.value().args.dump(), R"({"projectId":"p","n":1})");  // field order kept
  EXPECT_TRUE(parse_page_message(R"({"cmd":"x","key":"k1"})", "k1").value().args.is_object());
  for (const char* bad : {"", "[]", "{\"cmd\":1,\"key\":\"k1\"}", "{\"args\":{},\"key\":\"k1\"}", "{not json"}) {
    EXPECT_FALSE(parse_page_message(bad, "k1")) << bad;
  }
}

// Mended: a frame inside the page could post to the native side as the page does.
TEST(PageMessage, OnlyTheMainFramesBridgeKnowsTheKey) {
  const std::pair<const char*, const char*> refused[] = {
      {R"({"cmd":"x"})", "k1"},             {R"({"cmd":"x","key":"k2"})", "k1"},
      {R"({"cmd":"x","key":1})", "k1"},     {R"({"cmd":"x","key":""})", ""},
      {R"({"cmd":"x","key":"K1"})", "k1"},
  };
  for (const auto& [json, key] : refused) {
    auto message = parse_page_message(json, key);
    ASSERT_FALSE(message) << json;
    EXPECT_EQ(message.error(), kNotFromMainFrame);
  }
  const std::string key = new_frame_key();
  EXPECT_EQ(key.size(), 32u);
  EXPECT_NE(key, new_frame_key());
  const std::string script = bridge_script(key);
  EXPECT_NE(script.find("var key = '" + key + "';"), std::string::npos);
  EXPECT_EQ(script.find("@FRAME_KEY@"), std::string::npos);
}

TEST(PageMessage, AnswersAreDataEnvelopes) {
  EXPECT_EQ(answer_envelope(true, OrderedJson{{"b", 1}, {"a", "</script>"}}),
            R"({"ok":true,"value":{"b":1,"a":"</script>"}})");
  EXPECT_EQ(answer_envelope(false, OrderedJson("Command x not found")), R"({"ok":false,"error":"Command x not found"})");
  EXPECT_EQ(answer_envelope(true, OrderedJson(std::string("bad \xff byte"))), "{\"ok\":true,\"value\":\"bad \xEF\xBF\xBD byte\"}");
}

TEST(Origin, OnlyThePagesOwnOrigin) {
  const std::pair<const char*, bool> cases[] = {
      {"velgrove://localhost", true},          {"velgrove://localhost/", true},
      {"velgrove://localhost/index.html", true}, {"velgrove://localhost?x", true},
      {"velgrove://localhost.evil.com/", false}, {"velgrove://localhost:8080/", false},
      {"velgrove://other/", false},            {"https://localhost/", false},
      {"about:blank", false},                  {"", false},
  };
  for (const auto& [uri, own] : cases) EXPECT_EQ(is_own_origin(uri), own) << uri;
}

TEST(ListenerRegistry, TracksIdsPerEvent) {
  ListenerRegistry registry;
  registry.listen("tracking-sample", 1);
  registry.listen("tracking-sample", 3);
  registry.listen("update-progress", 2);
  EXPECT_EQ(registry.ids("tracking-sample"), (std::vector<std::int64_t>{1, 3}));
  registry.unlisten("tracking-sample", 1);
  registry.unlisten("tracking-sample", 99);
  registry.unlisten("never", 1);
  EXPECT_EQ(registry.ids("tracking-sample"), (std::vector<std::int64_t>{3}));
  registry.clear();
  EXPECT_TRUE(registry.ids("update-progress").empty());
}

TEST(ShellCommands, EventsOpenerAndNotifications) {
  FakeShell shell;
  auto permissions = config::PermissionTable::for_main_window();
  ListenerRegistry listeners;
  auto run = [&](const std::string& name, const OrderedJson& args) {
    return run_shell_command(shell, permissions, listeners, name, args);
  };

  ASSERT_TRUE(run("plugin:event|listen", {{"event", "update-available"}, {"handler", 7}}));
  EXPECT_EQ(listeners.ids("update-available"), (std::vector<std::int64_t>{7}));
  ASSERT_TRUE(run("plugin:event|unlisten", {{"event", "update-available"}, {"eventId", 7}}));
  EXPECT_TRUE(listeners.ids("update-available").empty());
  EXPECT_FALSE(run("plugin:event|listen", {{"event", "bad name!"}, {"handler", 1}}));
  EXPECT_FALSE(run("plugin:event|listen", {{"event", "x"}}));

  ASSERT_TRUE(run("plugin:event|emit", {{"event", "ping"}, {"payload", {{"n", 1}}}}));
  ASSERT_EQ(shell.events.size(), 1u);
  EXPECT_EQ(shell.events[0].payload["n"], 1);

  EXPECT_TRUE(run("plugin:opener|open_url", {{"url", "mailto:a@b.c"}}));
  auto refused = run("plugin:opener|open_url", {{"url", "file:///etc/passwd"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Not allowed to open url file:///etc/passwd");
  EXPECT_EQ(shell.opened_urls, (std::vector<std::string>{"mailto:a@b.c"}));

  EXPECT_TRUE(run("plugin:notification|notify", {{"options", {{"title", "T"}, {"body", "<b>B</b>"}}}}));
  ASSERT_EQ(shell.notifications.size(), 1u);
  EXPECT_EQ(shell.notifications[0].body, "<b>B</b>");
  shell.notify_error = "no notification server";
  auto failed = run("plugin:notification|notify", {{"title", "T"}, {"body", "B"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no notification server");

  auto unknown = run("plugin:menu|popup", OrderedJson::object());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Command plugin:menu|popup not found");
}

TEST(Responder, AnswersOnceFromAnyThread) {
  std::mutex m;
  std::vector<std::pair<bool, std::string>> answers;
  auto deliver = [&](bool ok, const OrderedJson& v) {
    std::lock_guard lock(m);
    answers.emplace_back(ok, v.dump());
  };
  {
    Responder responder("install_update", deliver);
    Responder copy = responder;
    std::thread([copy] { copy.resolve(nullptr); }).join();
    responder.reject("too late");
    EXPECT_TRUE(responder.answered());
  }
  {
    Responder dropped("get_location", deliver);  // kept by nobody and never answered
  }
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], std::make_pair(true, std::string("null")));
  EXPECT_EQ(answers[1], std::make_pair(false, std::string("\"Command get_location ended without an answer\"")));
}

}  // namespace
}  // namespace velgrove::shell
