// config/permissions.h — which of the shell's own commands the page may invoke, and the opener's address scope;
// immutable, usable from any thread.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velgrove::config {

// The result of checking one page invocation.
struct PermissionVerdict {
  bool allowed = false;
  std::string error;  // "Command {} not allowed by ACL" when refused
};

class PermissionTable {
 public:
  // The grants of the window `main`: the core default sets, and the default sets of the dialog,
  // notification and opener services. Nothing of the updater.
  static PermissionTable for_main_window();

  // True for names of the form "plugin:<area>|<command>": the shell's and its services' commands.
  static bool is_shell_command(std::string_view name);

  // Checks a shell command invoked from the page of `window_label`; `local_origin` is true only for
  // calls from the program's own page origin.
  PermissionVerdict check(std::string_view name, std::string_view window_label, bool local_origin) const;

  // The opener's address scope: "mailto:*", "tel:*", "http://*", "https://*".
  bool opener_allows(std::string_view url) const;

  const std::set<std::string>& allowed_commands() const { return m_allowed; }

 private:
  std::set<std::string> m_allowed;  // full names, "plugin:area|command"
  std::vector<std::string> m_window_patterns;
  std::vector<std::string> m_opener_scope;
};

// Matches a pattern where "*" stands for any run of characters.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace velgrove::config
