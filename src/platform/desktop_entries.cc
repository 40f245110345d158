// platform/desktop_entries.cc — desktop entry parsing and matching; owner thread only.
#include "platform/desktop_entries.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace velgrove::platform {
namespace {

namespace fs = std::filesystem;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The first word of an Exec line, quotes removed, skipping "env" and its VAR=value words.
std::string exec_program(std::string_view exec) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  bool any = false;
  for (size_t i = 0; i < exec.size(); ++i) {
    char c = exec[i];
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (c == '\\' && quoted && i + 1 < exec.size()) {
      word.push_back(exec[++i]);
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (any || !word.empty()) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word.push_back(c);
    }
  }
  if (any || !word.empty()) words.push_back(word);
  size_t i = 0;
  if (i < words.size() && (words[i] == "env" || words[i] == "/usr/bin/env")) {
    ++i;
    while (i < words.size() && words[i].find('=') != std::string::npos) ++i;
  }
  return i < words.size() ? words[i] : std::string();
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Where a program named without a folder would be found on PATH.
std::optional<fs::path> resolve_program(const std::string& program) {
  if (program.empty()) return std::nullopt;
  std::error_code ec;
  if (program.find('/') != std::string::npos) {
    auto p = fs::canonical(program, ec);
    if (ec) return std::nullopt;
    return p;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    auto p = fs::canonical(fs::path(dir) / program, ec);
    if (!ec) return p;
  }
  return std::nullopt;
}

}  // namespace

std::optional<DesktopEntry> parse_desktop_entry(std::string_view id, std::string_view text) {
  DesktopEntry entry;
  entry.id = std::string(id);
  bool in_main = false;
  std::string type;
  bool hidden = false;
  std::string exec;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_main = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    std::string value(trim(line.substr(eq + 1)));
    if (key == "Name")
      entry.name = value;
    else if (key == "Type")
      type = value;
    else if (key == "Hidden")
      hidden = value == "true";
    else if (key == "Exec")
      exec = value;
    else if (key == "TryExec")
      entry.try_exec = value;
    else if (key == "StartupWMClass")
      entry.startup_wm_class = value;
  }
  if (type != "Application" || hidden || entry.name.empty()) return std::nullopt;
  entry.exec_program = exec_program(exec);
  return entry;
}

std::vector<fs::path> DesktopEntries::standard_folders() {
  std::vector<fs::path> folders;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (data_home && *data_home)
    folders.emplace_back(fs::path(data_home) / "applications");
  else if (home && *home)
    folders.emplace_back(fs::path(home) / ".local/share/applications");
  const char* data_dirs = std::getenv("XDG_DATA_DIRS");
  std::string_view dirs = data_dirs && *data_dirs ? data_dirs : "/usr/local/share:/usr/share";
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (!dir.empty()) folders.emplace_back(fs::path(dir) / "applications");
  }
  return folders;
}

void DesktopEntries::load() {
  m_loaded = true;
  std::vector<std::string> seen;
  for (const auto& folder : m_folders) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) continue;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& file = it->path();
      if (file.extension() != ".desktop" || !it->is_regular_file(ec)) continue;
      // The id of an entry in a subfolder joins the folder names with "-".
      std::string id = fs::relative(file, folder, ec).replace_extension().string();
      std::replace(id.begin(), id.end(), '/', '-');
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
      seen.push_back(id);
      std::ifstream in(file, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      if (auto entry = parse_desktop_entry(id, text.str())) {
        std::vector<fs::path> resolved;
        if (auto p = resolve_program(entry->exec_program)) resolved.push_back(*p);
        if (auto p = resolve_program(entry->try_exec)) resolved.push_back(*p);
        m_resolved.push_back(std::move(resolved));
        m_entries.push_back(std::move(*entry));
      }
    }
  }
}

std::optional<std::string> DesktopEntries::name_for(const fs::path& executable,
                                                    const std::vector<std::string>& window_classes) {
  if (!m_loaded) load();
  const std::string file_name = executable.filename().string();
  for (size_t i = 0; i < m_entries.size(); ++i) {
    const auto& paths = m_resolved[i];
    if (std::find(paths.begin(), paths.end(), executable) != paths.end()) return m_entries[i].name;
  }
  for (const auto& e : m_entries) {
    if (e.startup_wm_class.empty()) continue;
    for (const auto& cls : window_classes) {
      if (iequals(e.startup_wm_class, cls)) return e.name;
    }
  }
  for (const auto& e : m_entries) {
    if (e.id == file_name) return e.name;
  }
  for (const auto& e : m_entries) {
    if (fs::path(e.exec_program).filename() == file_name || fs::path(e.try_exec).filename() == file_name) {
      return e.name;
    }
  }
  return std::nullopt;
}

}  // namespace velgrove::platform
