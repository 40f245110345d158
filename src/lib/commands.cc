// lib/commands.cc — the dispatcher: reads each command's arguments in order and runs its body.
#include "lib/commands.h"

#include "lib/command_args.h"
#include "lib/window_commands.h"

#include <string_view>
#include <thread>

namespace velgrove::lib {
namespace {

using Answer = shell::Responder;

// Reads an argument into `out`; on failure rejects the invocation and gives false.
template <typename T, typename Reader>
bool read(const Answer& answer, T& out, Reader&& reader) {
  auto r = reader();
  if (!r.ok()) {
    answer.reject(r.error());
    return false;
  }
  out = std::move(r).value();
  return true;
}

}  // namespace

bool invoke_handler(shell::Shell& shell, ManagedState& state, const CommandServices& services,
                    const std::string& name, const OrderedJson& raw_args, shell::Responder answer) {
  // Members the command does not read are ignored; anything but an object reads as having none.
  const Json args = raw_args.is_object() ? Json::parse(dump_json(raw_args)) : Json::object();
  const CommandArgs a(name, args);

  if (name == "start_tracking") {
    std::string project_id, user_id, token;
    if (!read(answer, project_id, [&] { return a.text("projectId"); }) ||
        !read(answer, user_id, [&] { return a.text("userId"); }) ||
        !read(answer, token, [&] { return a.text("token"); })) {
      return true;
    }
    answer.resolve(start_tracking(state, services.session, project_id, user_id, token).to_json());
  } else if (name == "stop_tracking") {
    answer.resolve(stop_tracking(state, services.session).to_json());
  } else if (name == "pause_tracking") {
    answer.resolve(pause_tracking(state).to_json());
  } else if (name == "resume_tracking") {
    answer.resolve(resume_tracking(state, services.session).to_json());
  } else if (name == "set_auth_token") {
    std::string token;
    std::optional<std::string> url, key;
    if (!read(answer, token, [&] { return a.text("token"); }) ||
        !read(answer, url, [&] { return a.optional_text("supabaseUrl"); }) ||
        !read(answer, key, [&] { return a.optional_text("supabaseAnonKey"); })) {
      return true;
    }
    set_auth_token(state, std::move(token), url, key, services.sync);
    answer.resolve(nullptr);
  } else if (name == "sync_now") {
    answer.resolve(sync_now(state, services.sync));
  } else if (name == "discard_idle_cache") {
    std::string session_id, after_iso;
    if (!read(answer, session_id, [&] { return a.text("sessionId"); }) ||
        !read(answer, after_iso, [&] { return a.text("afterIso"); })) {
      return true;
    }
    auto deleted = discard_idle_cache(state, session_id, after_iso);
    if (deleted.ok()) {
      answer.resolve(static_cast<uint64_t>(deleted.value()));
    } else {
      answer.reject(deleted.error().detail);
    }
  } else if (name == "start_idle_monitoring") {
    uint32_t limit = 0;
    if (!read(answer, limit, [&] { return a.u32("limit"); })) return true;
    start_idle_monitoring(state, limit);
    answer.resolve(nullptr);
  } else if (name == "stop_idle_monitoring") {
    stop_idle_monitoring(state);
    answer.resolve(nullptr);
  } else if (name == "get_inactivity_status") {
    answer.resolve(get_inactivity_status(state));
  } else if (name == "show_idle_dialog") {
    uint32_t limit = 0;
    if (!read(answer, limit, [&] { return a.u32("limit"); })) return true;
    show_idle_dialog(shell, limit);
    answer.resolve(nullptr);
  } else if (name == "focus_window") {
    std::optional<bool> on_top;
    if (!read(answer, on_top, [&] { return a.optional_boolean("alwaysOnTop"); })) return true;
    focus_window(shell, on_top);
    answer.resolve(nullptr);
  } else if (name == "set_always_on_top") {
    bool on_top = false;
    if (!read(answer, on_top, [&] { return a.boolean("alwaysOnTop"); })) return true;
    set_always_on_top(shell, on_top);
    answer.resolve(nullptr);
  } else if (name == "set_close_behavior") {
    std::string behavior;
    if (!read(answer, behavior, [&] { return a.text("behavior"); })) return true;
    set_close_behavior(behavior);
    answer.resolve(nullptr);
  } else if (name == "show_notification_cmd") {
    std::string title, body;
    if (!read(answer, title, [&] { return a.text("title"); }) || !read(answer, body, [&] { return a.text("body"); })) {
      return true;
    }
    auto shown = show_notification_cmd(shell, title, body);
    if (shown.ok()) {
      answer.resolve(nullptr);
    } else {
      answer.reject(shown.error());
    }
  } else if (name == "update_plan") {
    std::string plan;
    if (!read(answer, plan, [&] { return a.text("plan"); })) return true;
    update_plan(state, plan);
    answer.resolve(nullptr);
  } else if (name == "get_location") {
    auto location = get_location(services.ip);
    if (location.ok()) {
      answer.resolve(location.value());
    } else {
      answer.reject(location.error());
    }
  } else if (name == "cancel_update") {
    if (services.cancel_update) services.cancel_update();
    answer.resolve(nullptr);
  } else if (name == "install_update") {
    // The one asynchronous command: it answers when the update ends, while other commands go on.
    shell.spawn([&shell, install = services.install_update, answer] {
      if (!install) {
        answer.reject("No update available");
        return;
      }
      auto installed = install(shell);
      if (installed.ok()) {
        answer.resolve(nullptr);
      } else {
        answer.reject(installed.error().detail);
      }
    });
  } else {
    return false;
  }
  return true;
}

StartupHooks command_hooks(std::shared_ptr<CommandServices> services,
                           std::function<void(shell::Shell&)> update_check_task,
                           std::shared_ptr<DesktopEnding> ending) {
  StartupHooks hooks;
  hooks.invoke_handler = [services](shell::Shell& shell, ManagedState& state, const std::string& name,
                                    const OrderedJson& args, shell::Responder responder) {
    return invoke_handler(shell, state, *services, name, args, std::move(responder));
  };
  hooks.on_close_requested = [services](shell::Shell& shell, ManagedState& state, const std::string&,
                                        bool& prevent_close) {
    on_close_requested(shell, state, services->session, prevent_close);
  };
  hooks.on_tray_menu_event = [services](shell::Shell& shell, ManagedState& state, const std::string& id) {
    on_tray_menu_event(shell, state, services->session, id);
  };
  hooks.on_second_instance = [](shell::Shell& shell, ManagedState&, const std::vector<std::string>&,
                                const std::string&) { on_second_instance(shell); };
  hooks.update_check_task = std::move(update_check_task);
  hooks.run_idle_return_watcher = [](shell::Shell& shell, ManagedState& state) {
    run_idle_return_watcher(shell, state);
  };
  hooks.close_sessions_left_open = [](ManagedState& state) { close_sessions_left_open(state); };
  if (ending) {
    hooks.on_end_requested = [ending](shell::Shell& shell, ManagedState& state, shell::EndReason reason) {
      ending->request(shell, state, reason);
    };
  }
  return hooks;
}

}  // namespace velgrove::lib
