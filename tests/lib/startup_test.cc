// Start-up: the setup step (tray menu, update task, watcher), the command line and the context thread.
#include "lib/startup.h"

#include "fakes/fake_shell.h"

#include <gtest/gtest.h>

#include <future>

namespace velgrove::lib {
namespace {

using testing::FakeShell;

TEST(OnSetup, ClosesLeftoverSessionsBuildsTheTrayMenuThenStartsTheUpdateTaskAndTheWatcher) {
  FakeShell shell;
  ManagedState state{AppState{}};
  std::promise<void> task_ran, watcher_ran;
  StartupHooks hooks;
  bool closed_first = false;
  hooks.close_sessions_left_open = [&](ManagedState& s) { closed_first = &s == &state && shell.tray_items.empty(); };
  hooks.update_check_task = [&](shell::Shell&) { task_ran.set_value(); };
  hooks.run_idle_return_watcher = [&](shell::Shell&, ManagedState& s) {
    EXPECT_EQ(&s, &state);
    watcher_ran.set_value();
  };
  ASSERT_TRUE(on_setup(shell, state, hooks));
  EXPECT_TRUE(closed_first) << "sessions an earlier run left open are closed before anything else";
  ASSERT_EQ(shell.tray_items.size(), 2u);
  EXPECT_EQ(shell.tray_items[0].id, "show");
  EXPECT_EQ(shell.tray_items[0].text, "Show Window");
  EXPECT_EQ(shell.tray_items[1].id, "quit");
  EXPECT_EQ(shell.tray_items[1].text, "Quit Velgrove");
  EXPECT_TRUE(shell.tray_items[0].enabled && shell.tray_items[1].enabled);
  EXPECT_EQ(shell.spawned, 1);  // the update check runs as a task of the shell
  EXPECT_EQ(task_ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(watcher_ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(OnSetup, TrayFailureStopsBeforeAnyTask) {
  FakeShell shell;
  shell.tray_error = "no tray here";
  ManagedState state{AppState{}};
  bool started = false;
  StartupHooks hooks;
  hooks.update_check_task = [&](shell::Shell&) { started = true; };
  hooks.run_idle_return_watcher = [&](shell::Shell&, ManagedState&) { started = true; };
  auto setup = on_setup(shell, state, hooks);
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error().detail, "no tray here");
  EXPECT_EQ(shell.spawned, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(started);
}

TEST(ContextThread, BuildsTheContextWithTheEmbeddedPage) {
  config::AppContext context = build_context_on_big_stack();
  ASSERT_NE(context.window("main"), nullptr);
  EXPECT_TRUE(context.assets.get("/index.html"));
}

}  // namespace
}  // namespace velgrove::lib
