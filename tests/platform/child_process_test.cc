#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/desktop_entries.h"

namespace velgrove::platform {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, RunsWithoutAShellAndCollectsOutput) {
  // Shell syntax in an argument stays text: nothing interprets it.
  auto r = run_child({"/bin/echo", "https://a.example/$(id);", "*"}, 5s);
  ASSERT_TRUE(r.ok()) << r.error().detail;
  EXPECT_EQ(r.value().out, "https://a.example/$(id); *\n");
  EXPECT_EQ(r.value().exit_code, 0);

  auto failed = run_child({"/bin/false"}, 5s);
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(failed.value().exit_code, 1);
  EXPECT_EQ(failed.value().out, "");
}

TEST(ChildProcess, OutputBeyondTheLimitIsDropped) {
  auto r = run_child({"/usr/bin/head", "-c", "100000", "/dev/zero"}, 5s, 1000);
  ASSERT_TRUE(r.ok()) << r.error().detail;
  EXPECT_EQ(r.value().out.size(), 1000u);
}

TEST(ChildProcess, AHangingChildIsKilledAtTheTimeLimit) {
  auto start = std::chrono::steady_clock::now();
  auto r = run_child({"/bin/sleep", "30"}, 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_LT(took, 3s);
  // A child that closes its output but does not end is bounded the same way.
  auto quiet = run_child({"/bin/sh", "-c", "exec >&-; sleep 30"}, 300ms);
  EXPECT_FALSE(quiet.ok());
}

TEST(ChildProcess, ProgramsThatCannotStartAreErrors) {
  EXPECT_FALSE(run_child({"/nonexistent/velgrove-url-probe", "0"}, 1s).ok());
  EXPECT_FALSE(run_child({"echo", "relative names are refused"}, 1s).ok());
  EXPECT_FALSE(run_child({}, 1s).ok());
}

TEST(DesktopEntryFile, OnlyVisibleApplicationsWithTheirMainGroupKeys) {
  struct Case {
    const char* name;
    const char* text;
    bool parsed;
    const char* app_name;
    const char* program;
  };
  const Case cases[] = {
      {"plain", "[Desktop Entry]\nType=Application\nName=Files\nExec=nautilus --new-window %U\n", true,
       "Files", "nautilus"},
      {"env prefix and quotes",
       "[Desktop Entry]\nName=Editor\nType=Application\nExec=env GDK_BACKEND=x11 \"/opt/My Editor/editor\" "
       "%F\n",
       true, "Editor", "/opt/My Editor/editor"},
      {"action names do not count",
       "[Desktop Entry]\nType=Application\nName=Browser\nExec=browser\n[Desktop Action "
       "private]\nName=Private\n",
       true, "Browser", "browser"},
      {"hidden", "[Desktop Entry]\nType=Application\nName=Gone\nHidden=true\nExec=gone\n", false, "", ""},
      {"a link", "[Desktop Entry]\nType=Link\nName=Site\nURL=https://example.org\n", false, "", ""},
      {"no name", "[Desktop Entry]\nType=Application\nExec=x\n", false, "", ""},
  };
  for (const auto& c : cases) {
    auto e = parse_desktop_entry("id", c.text);
    ASSERT_EQ(e.has_value(), c.parsed) << c.name;
    if (!e) continue;
    EXPECT_EQ(e->name, c.app_name) << c.name;
    EXPECT_EQ(e->exec_program, c.program) << c.name;
  }
}

}  // namespace
}  // namespace velgrove::platform
