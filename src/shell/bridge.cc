// shell/bridge.cc — page object script, message plumbing and the shell's own page commands.
#include "shell/bridge.h"

#include "config/app_config.h"
#include "shell/shell.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <stdexcept>

namespace velgrove::shell {

namespace {

// Published at document start in the top frame. Answers come back as data through the message handler's
// reply; events arrive through __deliver with their payload as JSON text.
constexpr std::string_view kBridgeScript = R"JS((function () {
  'use strict';
  if (window.__VELGROVE__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers && handlers.velgrove;
  if (!port) return;
  var post = port.postMessage.bind(port);
  var parse = JSON.parse;
  var key = '@FRAME_KEY@';
  var listeners = new Map();
  var nextId = 1;

  function invoke(cmd, args) {
    var message = { cmd: String(cmd), args: args === undefined ? {} : args, key: key };
    return post(message).then(function (reply) {
      var answer = typeof reply === 'string' ? parse(reply) : reply;
      if (answer && answer.ok === true) return answer.value;
      throw (answer && 'error' in answer) ? answer.error : 'no answer';
    });
  }

  function unlisten(event, id) {
    listeners.delete(id);
    return invoke('plugin:event|unlisten', { event: event, eventId: id });
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('handler must be a function');
    var id = nextId++;
    listeners.set(id, { event: String(event), handler: handler });
    return invoke('plugin:event|listen', { event: String(event), handler: id }).then(function () {
      return function () { return unlisten(String(event), id); };
    }, function (error) {
      listeners.delete(id);
      throw error;
    });
  }

  function deliver(event, ids, payload) {
    for (var i = 0; i < ids.length; i++) {
      var entry = listeners.get(ids[i]);
      if (!entry || entry.event !== event) continue;
      try {
        entry.handler({ event: event, id: ids[i], payload: payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  // Links that ask for a new window (target _blank, or Ctrl/Shift held) open in the system's handler.
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var a = e.target && e.target.closest ? e.target.closest('a') : null;
    if (!a || !a.href) return;
    if (a.target !== '_blank' && !e.ctrlKey && !e.shiftKey) return;
    var url;
    try { url = new URL(a.href, location.href); } catch (err) { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
    e.preventDefault();
    invoke('plugin:opener|open_url', { url: url.href }).catch(function (err) { console.error(err); });
  });

  var api = {
    core: Object.freeze({ invoke: invoke }),
    event: Object.freeze({ listen: listen, unlisten: unlisten }),
    __deliver: deliver
  };
  Object.defineProperty(window, '__VELGROVE__', {
    value: Object.freeze(api), writable: false, enumerable: false, configurable: false
  });
})();
)JS";

constexpr std::string_view kDeliverBody =
    "const shell = window.__VELGROVE__;\n"
    "if (shell && shell.__deliver) shell.__deliver(event, JSON.parse(ids), JSON.parse(payload));\n"
    "return true;";

std::string shell_error(const std::string& name, std::string_view reason) {
  return fmt::format("invalid args for command `{}`: {}", name, reason);
}

}  // namespace

std::string bridge_script(std::string_view frame_key) {
  std::string script(kBridgeScript);
  constexpr std::string_view kPlaceholder = "@FRAME_KEY@";
  // Hex digits only, so the key stands in a script string as it is.
  std::string key;
  for (char c : frame_key) {
    if (std::isxdigit(static_cast<unsigned char>(c))) key += c;
  }
  script.replace(script.find(kPlaceholder), kPlaceholder.size(), key);
  return script;
}

std::string new_frame_key() {
  unsigned char bytes[16] = {};
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      throw std::runtime_error("no random bytes for the page's frame key");
    }
  }
  std::string key;
  for (unsigned char b : bytes) key += fmt::format("{:02x}", b);
  return key;
}
std::string_view deliver_function_body() { return kDeliverBody; }

bool is_own_origin(std::string_view uri) {
  std::string_view origin = kOrigin;
  if (!uri.starts_with(origin)) return false;
  std::string_view rest = uri.substr(origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

Result<PageMessage, std::string> parse_page_message(std::string_view json, std::string_view frame_key) {
  OrderedJson value = OrderedJson::parse(json, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return fail(std::string("malformed invocation"));
  auto key = value.find("key");
  if (frame_key.empty() || key == value.end() || !key->is_string() || key->get<std::string>() != frame_key) {
    return fail(std::string(kNotFromMainFrame));
  }
  auto cmd = value.find("cmd");
  if (cmd == value.end() || !cmd->is_string()) return fail(std::string("malformed invocation: no command name"));
  PageMessage message;
  message.cmd = cmd->get<std::string>();
  auto args = value.find("args");
  message.args = args == value.end() ? OrderedJson::object() : *args;
  return message;
}

std::string answer_envelope(bool ok, const OrderedJson& value) {
  OrderedJson envelope = OrderedJson::object();
  envelope["ok"] = ok;
  envelope[ok ? "value" : "error"] = value;
  return dump_json(envelope);
}

void ListenerRegistry::listen(const std::string& event, std::int64_t id) { m_listeners[event].insert(id); }

void ListenerRegistry::unlisten(const std::string& event, std::int64_t id) {
  auto it = m_listeners.find(event);
  if (it == m_listeners.end()) return;
  it->second.erase(id);
  if (it->second.empty()) m_listeners.erase(it);
}

std::vector<std::int64_t> ListenerRegistry::ids(const std::string& event) const {
  auto it = m_listeners.find(event);
  if (it == m_listeners.end()) return {};
  return {it->second.begin(), it->second.end()};
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<OrderedJson, std::string> run_shell_command(Shell& shell, const config::PermissionTable& permissions,
                                                   ListenerRegistry& listeners, const std::string& name,
                                                   const OrderedJson& args) {
  auto text_arg = [&](const char* key) -> std::optional<std::string> {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto id_arg = [&](const char* key) -> std::optional<std::int64_t> {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
  };

  if (name == "plugin:event|listen" || name == "plugin:event|unlisten") {
    auto event = text_arg("event");
    if (!event || !valid_event_name(*event)) return fail(shell_error(name, "invalid event name"));
    bool listen = name == "plugin:event|listen";
    auto id = id_arg(listen ? "handler" : "eventId");
    if (!id) return fail(shell_error(name, listen ? "missing handler id" : "missing event id"));
    if (listen) {
      listeners.listen(*event, *id);
      return OrderedJson(*id);
    }
    listeners.unlisten(*event, *id);
    return OrderedJson(nullptr);
  }
  if (name == "plugin:event|emit") {
    auto event = text_arg("event");
    if (!event || !valid_event_name(*event)) return fail(shell_error(name, "invalid event name"));
    shell.emit(*event, args.contains("payload") ? args["payload"] : OrderedJson(nullptr));
    return OrderedJson(nullptr);
  }
  if (name == "plugin:opener|open_url") {
    auto url = text_arg("url");
    if (!url) return fail(shell_error(name, "missing url"));
    if (!permissions.opener_allows(*url)) return fail(fmt::format("Not allowed to open url {}", *url));
    auto opened = shell.open_url(*url);
    if (!opened) return fail(opened.error().detail);
    return OrderedJson(nullptr);
  }
  if (name == "plugin:notification|notify" || name == "plugin:notification|show") {
    const OrderedJson& options = args.is_object() && args.contains("options") ? args["options"] : args;
    std::string title = options.is_object() && options.value("title", OrderedJson()).is_string()
                            ? options["title"].get<std::string>() : std::string();
    std::string body = options.is_object() && options.value("body", OrderedJson()).is_string()
                           ? options["body"].get<std::string>() : std::string();
    auto shown = shell.notify(title, body);
    if (!shown) return fail(shown.error().detail);
    return OrderedJson(nullptr);
  }
  if (name == "plugin:notification|is_permission_granted") return OrderedJson(true);
  if (name == "plugin:notification|permission_state" || name == "plugin:notification|request_permission")
    return OrderedJson("granted");
  if (name == "plugin:app|version") return OrderedJson(config::kVersion);
  if (name == "plugin:app|name") return OrderedJson(config::kProductName);
  if (name == "plugin:app|identifier") return OrderedJson(config::kIdentifier);
  return fail(fmt::format("Command {} not found", name));
}

}  // namespace velgrove::shell
