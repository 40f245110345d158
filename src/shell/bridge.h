// shell/bridge.h — the page side of the shell and the plumbing between it and the native side: the global
// page object's script, message parsing, answers, event listeners, and the shell's own page commands.
// Pure code; the GTK shell calls it on the main thread.
#pragma once

#include "common/json.h"
#include "common/result.h"
#include "config/permissions.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velgrove::shell {

class Shell;

// The origin the page is served from.
inline constexpr const char* kScheme = "velgrove";
inline constexpr const char* kOrigin = "velgrove://localhost";
// Name of the script message handler the page object posts to.
inline constexpr const char* kMessageHandler = "velgrove";

// The script that publishes `window.__VELGROVE__` before the page's own scripts run. It is injected into
// the main frame alone and signs every invocation with `frame_key`, which no other frame can read.
std::string bridge_script(std::string_view frame_key);
// A new random frame key (hex text), one per shell.
std::string new_frame_key();
// The body of the page function that hands one event to its listeners; called with the arguments
// `event` (text), `ids` (JSON text of an array) and `payload` (JSON text).
std::string_view deliver_function_body();

// True when `uri` belongs to the page's own origin.
bool is_own_origin(std::string_view uri);

// One invocation posted by the page's main frame: {"cmd": text, "args": any JSON, "key": the frame key}.
// A message without the shell's frame key came from another frame and is refused.
struct PageMessage {
  std::string cmd;
  OrderedJson args;
};
inline constexpr const char* kNotFromMainFrame =
    "invocations are accepted only from the main frame of the program's own page";
Result<PageMessage, std::string> parse_page_message(std::string_view json, std::string_view frame_key);

// The JSON text the page's invoke promise receives: {"ok":true,"value":…} or {"ok":false,"error":"…"}.
std::string answer_envelope(bool ok, const OrderedJson& value);

// Which listener ids of the page want which event. Cleared when the page loads anew.
class ListenerRegistry {
 public:
  void listen(const std::string& event, std::int64_t id);
  void unlisten(const std::string& event, std::int64_t id);
  std::vector<std::int64_t> ids(const std::string& event) const;
  void clear() { m_listeners.clear(); }

 private:
  std::map<std::string, std::set<std::int64_t>> m_listeners;
};

// Event names: letters, digits, "-", "/", ":" and "_".
bool valid_event_name(std::string_view name);

// Runs one of the shell's own commands ("plugin:area|command") that passed the permission check.
// Returns the JSON result or the rejection text.
Result<OrderedJson, std::string> run_shell_command(Shell& shell, const config::PermissionTable& permissions,
                                                   ListenerRegistry& listeners, const std::string& name,
                                                   const OrderedJson& args);

}  // namespace velgrove::shell
