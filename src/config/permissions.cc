// config/permissions.cc — the grant table of the window `main`.
#include "config/permissions.h"

#include <fmt/format.h>

#include <initializer_list>
#include <utility>

namespace velgrove::config {

namespace {

struct AreaGrant {
  const char* area;
  std::initializer_list<const char*> commands;
};

// Default permission sets granted to the window, by area.
const AreaGrant kGrants[] = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
      "version", "shell_version"}},
    {"dialog", {"message", "open", "save"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
      "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
      "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
      "text"}},
    {"notification",
     {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
      "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
      "register_listener", "remove_active", "request_permission", "show"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
      "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
      "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
      "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
      "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
      "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
};

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative wildcard match with backtracking to the last star.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

PermissionTable PermissionTable::for_main_window() {
  PermissionTable table;
  for (const auto& grant : kGrants) {
    for (const char* command : grant.commands) table.m_allowed.insert(fmt::format("plugin:{}|{}", grant.area, command));
  }
  table.m_window_patterns = {"main"};
  table.m_opener_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
  return table;
}

bool PermissionTable::is_shell_command(std::string_view name) {
  return name.starts_with("plugin:") && name.find('|') != std::string_view::npos;
}

PermissionVerdict PermissionTable::check(std::string_view name, std::string_view window_label,
                                         bool local_origin) const {
  PermissionVerdict verdict;
  bool granted = local_origin && m_allowed.count(std::string(name)) > 0;
  if (granted) {
    granted = false;
    for (const auto& pattern : m_window_patterns) {
      if (glob_match(pattern, window_label)) granted = true;
    }
  }
  verdict.allowed = granted;
  if (!granted) verdict.error = fmt::format("Command {} not allowed by ACL", name);
  return verdict;
}

bool PermissionTable::opener_allows(std::string_view url) const {
  for (const auto& pattern : m_opener_scope) {
    if (glob_match(pattern, url)) return true;
  }
  return false;
}

}  // namespace velgrove::config
