// platform/desktop_entries.h — human program names from the installed desktop entries; the
// index is built on first use and read by the thread that owns the object.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velgrove::platform {

// One "[Desktop Entry]" of type Application that is not hidden.
struct DesktopEntry {
  std::string id;                // the file name without ".desktop"
  std::string name;              // the untranslated Name
  std::string exec_program;      // the first word of Exec (after an "env VAR=…" prefix), as written
  std::string try_exec;          // TryExec, as written
  std::string startup_wm_class;  // StartupWMClass
};

// Reads one desktop file's text; nullopt when it is not a visible application entry with a Name.
std::optional<DesktopEntry> parse_desktop_entry(std::string_view id, std::string_view text);

class DesktopEntries {
 public:
  // The standard folders: $XDG_DATA_HOME (or ~/.local/share), then each of $XDG_DATA_DIRS (or
  // /usr/local/share:/usr/share), each with "applications" appended; an earlier folder wins.
  static std::vector<std::filesystem::path> standard_folders();

  explicit DesktopEntries(std::vector<std::filesystem::path> folders = standard_folders())
      : m_folders(std::move(folders)) {}

  // The Name of the entry that launches `executable` (an absolute path) or declares one of the
  // window's class names, in this order of strength: Exec or TryExec naming that exact path; the
  // window class; an entry id equal to the executable's file name; Exec or TryExec naming a
  // program of that file name.
  std::optional<std::string> name_for(const std::filesystem::path& executable,
                                      const std::vector<std::string>& window_classes);

 private:
  void load();

  std::vector<std::filesystem::path> m_folders;
  bool m_loaded = false;
  std::vector<DesktopEntry> m_entries;
  // Per entry: where its Exec and TryExec programs resolve (canonical paths), found once.
  std::vector<std::vector<std::filesystem::path>> m_resolved;
};

}  // namespace velgrove::platform
