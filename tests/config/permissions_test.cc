// The grants of the window `main` and the opener's address scope.
#include "config/permissions.h"

#include <gtest/gtest.h>

namespace velgrove::config {
namespace {

TEST(PermissionTable, GrantsTheDefaultSetsOfMainOnly) {
  PermissionTable table = PermissionTable::for_main_window();
  EXPECT_EQ(table.allowed_commands().size(), 113u);
  struct Case {
    const char* command;
    const char* window;
    bool local;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:event|listen", "main", true, true},
      {"plugin:event|unlisten", "main", true, true},
      {"plugin:opener|open_url", "main", true, true},
      {"plugin:notification|notify", "main", true, true},
      {"plugin:window|is_visible", "main", true, true},
      {"plugin:updater|check", "main", true, false},
      {"plugin:updater|download_and_install", "main", true, false},
      {"plugin:window|set_size", "main", true, false},
      {"plugin:window|close", "main", true, false},
      {"plugin:window|set_always_on_top", "main", true, false},
      {"plugin:event|listen", "other", true, false},
      {"plugin:event|listen", "main", false, false},
      {"plugin:Event|listen", "main", true, false},
      {"plugin:event|listen ", "main", true, false},
  };
  for (const auto& c : cases) {
    auto verdict = table.check(c.command, c.window, c.local);
    EXPECT_EQ(verdict.allowed, c.allowed) << c.command << " from " << c.window;
    if (!c.allowed) {
      EXPECT_EQ(verdict.error, std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
}

TEST(PermissionTable, TellsShellCommandsFromTheProgramsOwn) {
  EXPECT_TRUE(PermissionTable::is_shell_command("plugin:event|listen"));
  EXPECT_FALSE(PermissionTable::is_shell_command("start_tracking"));
  EXPECT_FALSE(PermissionTable::is_shell_command("plugin:event"));
}

TEST(PermissionTable, OpenerScope) {
  PermissionTable table = PermissionTable::for_main_window();
  for (const char* url : {"https://example.com/a", "http://x", "mailto:someone@example.com", "tel:+123"}) {
    EXPECT_TRUE(table.opener_allows(url)) << url;
  }
  for (const char* url : {"file:///etc/passwd", "/etc/passwd", "javascript:alert(1)", "ftp://x", "velgrove://localhost/",
                          "smb://host/share", ""}) {
    EXPECT_FALSE(table.opener_allows(url)) << url;
  }
}

TEST(GlobMatch, Wildcards) {
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "main2"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("a*b*c", "axxbyyc"));
  EXPECT_FALSE(glob_match("a*b*c", "axxbyy"));
  EXPECT_TRUE(glob_match("https://*", "https://"));
}

}  // namespace
}  // namespace velgrove::config
