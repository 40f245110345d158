// The folders of src/ include only downwards, and only platform and shell see the desktop libraries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velgrove {
namespace {

namespace fs = std::filesystem;

// Which folders of src/ each folder may include from. The application (lib) stands on top.
const std::map<std::string, std::set<std::string>> kMayInclude = {
    {"common", {"common"}},
    {"net", {"net", "common"}},
    {"config", {"config", "common"}},
    {"platform", {"platform", "common"}},
    {"shell", {"shell", "config", "common"}},
    {"cache", {"cache", "net", "common"}},
    {"updater", {"updater", "net", "common"}},
    {"tracker", {"tracker", "cache", "net", "platform", "common"}},
    {"lib", {"lib", "cache", "tracker", "updater", "net", "config", "shell", "platform", "common"}},
};

// System headers of the X server, GTK, WebKit and the other desktop libraries.
const std::vector<std::string> kDesktopHeaders = {
    "X11/", "xcb/", "gtk/", "gdk/", "gdk-pixbuf/", "webkit2/", "webkit/", "glib", "gio/", "atspi/",
    "libnotify/", "libayatana-appindicator/", "JavaScriptCore/", "jsc/"};
const std::set<std::string> kDesktopFolders = {"platform", "shell"};

struct Include {
  std::string file;
  std::string target;
  bool system = false;
};

std::vector<Include> includes_of(const fs::path& folder) {
  std::vector<Include> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".h" && ext != ".cc" && ext != ".c" && ext != ".in")) continue;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      // #include "folder/file.h" or #include <lib/file.h>, spaces allowed around the '#'.
      std::string_view rest(line);
      const auto hash = rest.find_first_not_of(" \t");
      if (hash == std::string_view::npos || rest[hash] != '#') continue;
      const auto word = rest.find_first_not_of(" \t", hash + 1);
      if (word == std::string_view::npos || !rest.substr(word).starts_with("include")) continue;
      rest.remove_prefix(word + 7);
      const auto open = rest.find_first_of("<\"");
      if (open == std::string_view::npos) continue;
      const char close = rest[open] == '<' ? '>' : '"';
      const auto end = rest.find(close, open + 1);
      if (end == std::string_view::npos) continue;
      found.push_back({entry.path().string(), std::string(rest.substr(open + 1, end - open - 1)), close == '>'});
    }
  }
  return found;
}

TEST(Layout, IncludesPointOnlyDownAndDesktopHeadersStayInPlatformAndShell) {
  const char* source = std::getenv("VELGROVE_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const fs::path src = fs::path(source) / "src";
  std::set<std::string> folders_seen;
  for (const auto& entry : fs::directory_iterator(src)) {
    if (!entry.is_directory()) continue;
    const std::string folder = entry.path().filename().string();
    folders_seen.insert(folder);
    const auto rule = kMayInclude.find(folder);
    ASSERT_NE(rule, kMayInclude.end()) << "src/" << folder << " has no place in the layout yet";
    for (const Include& inc : includes_of(entry.path())) {
      if (inc.system) {
        if (kDesktopFolders.contains(folder)) continue;
        for (const auto& prefix : kDesktopHeaders) {
          EXPECT_FALSE(inc.target.starts_with(prefix)) << inc.file << " includes <" << inc.target << ">";
        }
        continue;
      }
      const auto slash = inc.target.find('/');
      if (slash == std::string::npos) continue;  // a header beside the file or a generated one
      const std::string target_folder = inc.target.substr(0, slash);
      if (!kMayInclude.contains(target_folder)) continue;
      EXPECT_TRUE(rule->second.contains(target_folder))
          << inc.file << " reaches up into " << target_folder << "/ (\"" << inc.target << "\")";
    }
  }
  EXPECT_TRUE(folders_seen.contains("lib") && folders_seen.contains("net"));
}

}  // namespace
}  // namespace velgrove
