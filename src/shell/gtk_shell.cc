// shell/gtk_shell.cc — window, web view, custom scheme, page bridge, tray, notifications, dialogs and opener
// on GTK 3 and WebKitGTK 4.1. Everything here runs on the main thread unless marked otherwise.
#include "shell/gtk_shell.h"

#include "common/console.h"
#include "shell/app_dirs.h"
#include "shell/bridge.h"
#include "shell/display_loss.h"
#include "shell/render_path.h"
#include "shell/single_instance.h"
#include "shell/tray_indicator.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

namespace velgrove::shell {

namespace {

void check_main_thread(const GtkShell& shell, const char* what) {
  if (!shell.is_main_thread()) {
    log_err("[shell] {} called off the main thread", what);
    std::abort();
  }
}

struct Posted {
  std::function<void()> fn;
};

gboolean run_posted(gpointer data) {
  auto* posted = static_cast<Posted*>(data);
  try {
    posted->fn();
  } catch (const std::exception& e) {
    log_err("[shell] posted task failed: {}", e.what());
  } catch (...) {
    log_err("[shell] posted task failed");
  }
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<Posted*>(data); }

// The path of a request of our origin, without query or fragment; nothing for another host.
std::optional<std::string> request_path(std::string_view uri) {
  std::string_view origin = kOrigin;
  if (!is_own_origin(uri)) return std::nullopt;
  std::string_view rest = uri.substr(origin.size());
  size_t cut = rest.find_first_of("?#");
  if (cut != std::string_view::npos) rest = rest.substr(0, cut);
  return std::string(rest);
}

// --- the desktop ending the program -------------------------------------------------------------------
// A signal handler may do next to nothing: it writes the signal's number into a pipe, and a thread of
// the shell's own reads it and calls the program's handler there.
int g_end_signal_pipe[2] = {-1, -1};

void on_end_signal(int signal_number) {
  const int saved = errno;
  const auto number = static_cast<unsigned char>(signal_number);
  [[maybe_unused]] ssize_t written = ::write(g_end_signal_pipe[1], &number, 1);
  errno = saved;
}

}  // namespace

struct GtkShell::Impl {
  GtkShell* self = nullptr;
  ShellOptions options;
  std::thread::id main_thread;
  config::AppContext context;
  ShellHandlers handlers;
  ListenerRegistry listeners;
  std::unique_ptr<SingleInstance> instance;
  // Known to the bridge script in the main frame alone; every invocation must carry it.
  std::string frame_key = new_frame_key();

  GtkWidget* window = nullptr;
  WebKitWebView* web_view = nullptr;
  WebKitWebContext* web_context = nullptr;
  AppIndicator* indicator = nullptr;
  GtkWidget* tray_menu = nullptr;
  std::function<void(Shell&, const std::string&)> on_tray_event;
  std::vector<std::pair<GtkWidget*, std::string>> tray_items;
  bool notify_ready = false;

  // --- custom scheme -------------------------------------------------------------------------------------
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    try {
      auto path = request_path(webkit_uri_scheme_request_get_uri(request));
      std::optional<config::ServedAsset> served;
      if (path) served = config::serve_asset(impl->context.assets, impl->context.config.csp, *path);
      if (!served) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
      }
      gsize size = served->bytes.size();
      GBytes* bytes = g_bytes_new(served->bytes.data(), size);
      GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
      g_bytes_unref(bytes);
      WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
      g_object_unref(stream);
      webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
      webkit_uri_scheme_response_set_status(response, 200, "OK");
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
      if (served->csp) soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
      webkit_uri_scheme_response_set_http_headers(response, headers);
      webkit_uri_scheme_request_finish_with_response(request, response);
      g_object_unref(response);
    } catch (...) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "asset failed");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
    }
  }

  // --- page invocations ----------------------------------------------------------------------------------
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    JSCContext* js = jsc_value_get_context(value);
    g_object_ref(js);
    webkit_script_message_reply_ref(reply);
    GtkShell* shell = impl->self;
    auto deliver = [shell, js, reply](bool ok, const OrderedJson& answer) {
      auto send = [js, reply, text = answer_envelope(ok, answer)] {
        JSCValue* result = jsc_value_new_string(js, text.c_str());
        webkit_script_message_reply_return_value(reply, result);
        g_object_unref(result);
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      };
      if (shell->is_main_thread()) {
        send();
      } else {
        shell->post(send);
      }
    };
    try {
      const char* uri = impl->web_view ? webkit_web_view_get_uri(impl->web_view) : nullptr;
      char* json = jsc_value_to_json(value, 0);
      std::string text = json ? json : "";
      g_free(json);
      // The bridge script runs in the main frame alone and signs what it posts with the frame key; the
      // main frame itself must show our own origin.
      auto message = parse_page_message(text, impl->frame_key);
      Responder responder(message ? message.value().cmd : std::string(), deliver);
      if (!uri || !is_own_origin(uri)) {
        responder.reject(kNotFromMainFrame);
        return TRUE;
      }
      if (!message) {
        responder.reject(message.error());
        return TRUE;
      }
      impl->dispatch(message.value(), responder);
    } catch (const std::exception& e) {
      log_err("[shell] invocation failed: {}", e.what());
    } catch (...) {
      log_err("[shell] invocation failed");
    }
    return TRUE;
  }

  void dispatch(const PageMessage& message, const Responder& responder) {
    const std::string& name = message.cmd;
    try {
      if (config::PermissionTable::is_shell_command(name)) {
        auto verdict = context.permissions.check(name, config::kMainWindowLabel, true);
        if (!verdict.allowed) {
          responder.reject(verdict.error);
          return;
        }
        auto result = run_shell_command(*self, context.permissions, listeners, name, message.args);
        if (result) {
          responder.resolve(result.value());
        } else {
          responder.reject(result.error());
        }
        return;
      }
      bool known = handlers.invoke && handlers.invoke(*self, name, message.args, responder);
      if (!known) responder.reject(fmt::format("Command {} not found", name));
    } catch (const std::exception& e) {
      responder.reject(e.what());
    } catch (...) {
      responder.reject(fmt::format("Command {} failed", name));
    }
  }

  void deliver_event(const std::string& event, const OrderedJson& payload) {
    if (!web_view) return;
    auto ids = listeners.ids(event);
    if (ids.empty()) return;
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(lossy_utf8(event).c_str()));
    g_variant_builder_add(&builder, "{sv}", "ids", g_variant_new_string(OrderedJson(ids).dump().c_str()));
    g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(dump_json(payload).c_str()));
    std::string_view body = deliver_function_body();
    webkit_web_view_call_async_javascript_function(web_view, body.data(), static_cast<gssize>(body.size()),
                                                   g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
                                                   nullptr, nullptr);
  }

  // --- navigation and loading ----------------------------------------------------------------------------
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      std::string_view target = uri ? uri : "";
      if (is_own_origin(target) || target == "about:blank") {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    return FALSE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) impl->listeners.clear();  // a new document: its listeners start over
    if (event == WEBKIT_LOAD_FINISHED && impl->handlers.page_loaded) {
      try {
        impl->handlers.page_loaded(*impl->self);
      } catch (...) {
        log_err("[shell] page-loaded handler failed");
      }
    }
  }

  // --- window --------------------------------------------------------------------------------------------
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    bool prevent = false;
    try {
      if (impl->handlers.close_requested) impl->handlers.close_requested(*impl->self, config::kMainWindowLabel, prevent);
    } catch (...) {
      log_err("[shell] close handler failed");
    }
    return prevent ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    impl->window = nullptr;
    impl->web_view = nullptr;
    gtk_main_quit();
  }

  // The page (or a WebDriver session ending) asked to close: the same as the window's close button.
  static void on_web_view_close(WebKitWebView*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->window) gtk_window_close(GTK_WINDOW(impl->window));
  }

  // WebKit itself tells the page it is hidden, and stops animating, when the window is unmapped or
  // minimised, but not when other windows cover it entirely (X reports that only where no compositing
  // manager runs). Then the web view is taken off the screen until part of the window shows again.
  static gboolean on_visibility(GtkWidget*, GdkEvent* event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    bool obscured = event->visibility.state == GDK_VISIBILITY_FULLY_OBSCURED;
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (impl->web_view) gtk_widget_set_child_visible(GTK_WIDGET(impl->web_view), !obscured);
    return FALSE;
  }

  static gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer) {
    gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
    return FALSE;
  }

  // --- automation ----------------------------------------------------------------------------------------
  static WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Impl*>(data)->web_view;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, config::kProductName);
    auto version = config::parse_semantic_version(config::kVersion).value_or(config::SemanticVersion{});
    webkit_application_info_set_version(info, version.major, version.minor, version.patch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
  }

  // Accelerated compositing only on a hardware GL renderer: on a software one it costs a core to animate.
  static void choose_render_path(WebKitSettings* settings) {
    const char* display = gdk_display_get_name(gdk_display_get_default());
    std::optional<std::string> renderer = probe_gl_renderer(display);
    if (use_accelerated_compositing(renderer)) return;
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    log_out("[shell] {}: drawing without accelerated compositing",
            renderer ? fmt::format("software GL renderer \"{}\"", *renderer) : std::string("no GL renderer"));
  }

  Status<> create_window(const config::WindowConfig& config) {
    WebKitWebsiteDataManager* manager = nullptr;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (auto data_dir = app_data_dir()) {
      auto web_dir = data_dir.value() / "webview";
      std::string data_path = (web_dir / "data").string();
      std::string cache_path = (web_dir / "cache").string();
      manager = webkit_website_data_manager_new("base-data-directory", data_path.c_str(), "base-cache-directory",
                                                cache_path.c_str(), nullptr);
    } else {
      // Without a folder of its own the program still runs: the page's storage then lasts this run only.
      log_err("[shell] no data folder ({}); the page keeps its data for this run only", data_dir.error().detail);
      manager = webkit_website_data_manager_new_ephemeral();
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    web_context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    // One local page, never navigated away from: no back-forward cache and the smallest memory cache.
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    webkit_web_context_register_uri_scheme(web_context, kScheme, on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    if (options.automation) {
      webkit_web_context_set_automation_allowed(web_context, TRUE);
      g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), this);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (context.config.publish_global_page_object) {
      std::string script = bridge_script(frame_key);
      WebKitUserScript* user_script =
          webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, user_script);
      webkit_user_script_unref(user_script);
      g_signal_connect(content, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                       G_CALLBACK(on_script_message), this);
      webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);
    }

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, options.console_to_stdout);
    choose_render_path(settings);
    web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "settings", settings,
                                            "user-content-manager", content, "is-controlled-by-automation",
                                            options.automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    g_signal_connect(web_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(web_view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(web_view, "close", G_CALLBACK(on_web_view_close), this);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gtk_window = GTK_WINDOW(window);
    gtk_window_set_title(gtk_window, config.title.c_str());
    gtk_window_set_default_size(gtk_window, config.width, config.height);
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(gtk_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(gtk_window, config.resizable);
    gtk_window_set_decorated(gtk_window, config.decorated);
    gtk_window_set_deletable(gtk_window, config.closable);
    gtk_window_set_keep_above(gtk_window, config.always_on_top);
    if (config.center) gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
    if (GdkPixbuf* icon = window_icon()) {
      gtk_window_set_icon(gtk_window, icon);
      gtk_window_set_default_icon(icon);
      g_object_unref(icon);
    }
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), this);
    gtk_widget_add_events(window, GDK_VISIBILITY_NOTIFY_MASK);
    g_signal_connect(window, "visibility-notify-event", G_CALLBACK(on_visibility), this);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(web_view));

    webkit_web_view_load_uri(web_view, (std::string(kOrigin) + "/" + config.start_page).c_str());
    if (config.visible) {
      gtk_widget_show_all(window);
      if (config.focus) gtk_window_present(gtk_window);
    }
    return Unit{};
  }

  GdkPixbuf* window_icon() const {
    const std::string& png = context.default_window_icon_png;
    if (png.empty()) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GdkPixbuf* pixbuf = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
      if (pixbuf) g_object_ref(pixbuf);
    }
    g_object_unref(loader);
    return pixbuf;
  }

  // --- the desktop ending the program ---------------------------------------------------------------------
  void request_end(EndReason reason) {
    try {
      handlers.end_requested(*self, reason);
    } catch (const std::exception& e) {
      log_err("[shell] end handler failed: {}", e.what());
    } catch (...) {
      log_err("[shell] end handler failed");
    }
  }

  // Termination, hang-up and interrupt reach the program's handler instead of ending the process at
  // once; so does a broken connection to the display, which the toolkit would answer with exit(1).
  Status<> watch_for_end() {
    if (::pipe2(g_end_signal_pipe, O_CLOEXEC) != 0) {
      return Error{Error::Code::Io, fmt::format("cannot watch for signals: {}", std::strerror(errno))};
    }
    std::thread([this, in = g_end_signal_pipe[0]] {
      for (;;) {
        unsigned char number = 0;
        const ssize_t got = ::read(in, &number, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        request_end(number == SIGHUP ? EndReason::hangup
                    : number == SIGINT ? EndReason::interrupt
                                       : EndReason::terminate);
      }
    }).detach();
    struct sigaction action {};
    action.sa_handler = on_end_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : {SIGTERM, SIGHUP, SIGINT}) ::sigaction(number, &action, nullptr);
    route_display_loss([this] { request_end(EndReason::display_lost); });
    return Unit{};
  }

  // --- tray ----------------------------------------------------------------------------------------------
  static void on_tray_activate(GtkMenuItem* item, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    for (const auto& [widget, id] : impl->tray_items) {
      if (widget != GTK_WIDGET(item) || !impl->on_tray_event) continue;
      std::string chosen = id;
      try {
        impl->on_tray_event(*impl->self, chosen);
      } catch (...) {
        log_err("[shell] tray handler failed");
      }
      return;
    }
  }
};

void exit_process(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(code);
}

GtkShell::GtkShell(ShellOptions options) : m_impl(std::make_unique<Impl>()) {
  m_impl->self = this;
  m_impl->options = std::move(options);
  m_impl->main_thread = std::this_thread::get_id();
}

GtkShell::~GtkShell() = default;

Status<> GtkShell::run(config::AppContext context, ShellHandlers handlers) {
  check_main_thread(*this, "run");
  m_impl->context = std::move(context);
  m_impl->handlers = std::move(handlers);

  if (m_impl->options.single_instance) {
    auto runtime = app_runtime_dir();
    if (!runtime) return runtime.error();
    // The claim lives with the data it protects: a second program on the same data folder hands over,
    // whatever runtime folder it was given.
    auto data = app_data_dir();
    const std::filesystem::path lock_dir = data ? data.value() : runtime.value();
    Launch self;
    self.args = m_impl->options.args;
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) self.cwd = cwd;
    bool handed_over = false;
    auto claimed = SingleInstance::claim(
        lock_dir, runtime.value(), self,
        [this](Launch launch) {  // listener thread
          post([this, launch = std::move(launch)] {
            if (m_impl->handlers.second_instance) m_impl->handlers.second_instance(*this, launch.args, launch.cwd);
          });
        },
        handed_over);
    if (!claimed) return claimed.error();
    if (handed_over) exit(0);
    m_impl->instance = std::move(claimed).value();
  }

  if (!gtk_init_check(nullptr, nullptr)) return Error{Error::Code::Unavailable, "cannot open the display"};
  g_set_application_name(config::kProductName);
  if (m_impl->handlers.end_requested) {
    if (auto watching = m_impl->watch_for_end(); !watching) return watching;
  }

  for (const auto& window : m_impl->context.config.windows) {
    auto created = m_impl->create_window(window);
    if (!created) return created;
  }
  if (m_impl->handlers.setup) {
    auto setup = m_impl->handlers.setup(*this);
    if (!setup) return Error{setup.error().code, "setup failed: " + setup.error().detail};
  }
  gtk_main();
  return Unit{};
}

void GtkShell::post(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_HIGH_IDLE, run_posted, new Posted{std::move(fn)}, free_posted);
}

void GtkShell::emit(std::string_view event, const OrderedJson& payload) {
  post([this, event = std::string(event), payload] { m_impl->deliver_event(event, payload); });
}

void GtkShell::spawn(std::function<void()> fn) {
  std::thread([fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      log_err("[shell] background task failed: {}", e.what());
    } catch (...) {
      log_err("[shell] background task failed");
    }
  }).detach();
}

bool GtkShell::is_main_thread() const { return std::this_thread::get_id() == m_impl->main_thread; }

bool GtkShell::has_window(std::string_view label) const {
  check_main_thread(*this, "has_window");
  return m_impl->window != nullptr && label == config::kMainWindowLabel;
}

bool GtkShell::window_request(std::string_view label, WindowRequest request) {
  check_main_thread(*this, "window_request");
  if (!has_window(label)) return false;
  GtkWindow* window = GTK_WINDOW(m_impl->window);
  switch (request.kind) {
    case WindowRequest::Kind::unminimize:
      gtk_window_deiconify(window);
      break;
    case WindowRequest::Kind::show:
      gtk_widget_show(m_impl->window);
      break;
    case WindowRequest::Kind::set_always_on_top:
      gtk_window_set_keep_above(window, request.value);
      break;
    case WindowRequest::Kind::set_focus:
      gtk_window_present_with_time(window, GDK_CURRENT_TIME);
      if (m_impl->web_view) gtk_widget_grab_focus(GTK_WIDGET(m_impl->web_view));
      break;
    case WindowRequest::Kind::request_user_attention:
      gtk_window_set_urgency_hint(window, TRUE);
      break;
  }
  return true;
}

Status<> GtkShell::set_tray(const std::vector<TrayMenuItem>& items,
                            std::function<void(Shell&, const std::string&)> on_menu_event) {
  check_main_thread(*this, "set_tray");
  auto runtime = app_runtime_dir();
  if (!runtime) return runtime.error();
  auto icon_path = runtime.value() / "tray-icon.png";
  {
    std::ofstream out(icon_path, std::ios::binary | std::ios::trunc);
    out << m_impl->context.default_window_icon_png;
    if (!out) return Error{Error::Code::Io, "cannot write the tray icon"};
  }
  if (m_impl->tray_menu) gtk_widget_destroy(m_impl->tray_menu);
  m_impl->tray_items.clear();
  m_impl->tray_menu = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(widget, item.enabled);
    g_signal_connect(widget, "activate", G_CALLBACK(Impl::on_tray_activate), m_impl.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(m_impl->tray_menu), widget);
    m_impl->tray_items.emplace_back(widget, item.id);
  }
  gtk_widget_show_all(m_impl->tray_menu);
  m_impl->on_tray_event = std::move(on_menu_event);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (!m_impl->indicator) {
    m_impl->indicator = new_tray_indicator(config::kIdentifier, icon_path.c_str());
    if (!m_impl->indicator) return Error{Error::Code::Unavailable, "cannot create the tray icon"};
  }
  app_indicator_set_status(m_impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(m_impl->indicator, GTK_MENU(m_impl->tray_menu));
  G_GNUC_END_IGNORE_DEPRECATIONS
  return Unit{};
}

Status<> GtkShell::notify(const std::string& title, const std::string& body) {
  check_main_thread(*this, "notify");
  if (!m_impl->notify_ready) {
    if (!notify_init(config::kProductName)) return Error{Error::Code::Unavailable, "notifications are unavailable"};
    m_impl->notify_ready = true;
  }
  // A server that reads markup in the body would take "<b>" as bold: escape it there so the text shows as is.
  std::string shown_body = lossy_utf8(body);
  bool markup = false;
  GList* caps = notify_get_server_caps();
  for (GList* c = caps; c; c = c->next) {
    if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
  }
  g_list_free_full(caps, g_free);
  if (markup) {
    char* escaped = g_markup_escape_text(shown_body.c_str(), -1);
    shown_body = escaped;
    g_free(escaped);
  }
  NotifyNotification* n = notify_notification_new(lossy_utf8(title).c_str(), shown_body.c_str(), nullptr);
  GError* error = nullptr;
  gboolean shown = notify_notification_show(n, &error);
  g_object_unref(n);
  if (!shown) {
    std::string text = error ? error->message : "the notification could not be shown";
    if (error) g_error_free(error);
    return Error{Error::Code::Unavailable, text};
  }
  return Unit{};
}

void GtkShell::show_message_dialog(const MessageDialog& dialog, std::function<void()> on_closed) {
  check_main_thread(*this, "show_message_dialog");
  GtkMessageType type = dialog.kind == MessageDialog::Kind::warning ? GTK_MESSAGE_WARNING
                        : dialog.kind == MessageDialog::Kind::error ? GTK_MESSAGE_ERROR
                                                                    : GTK_MESSAGE_INFO;
  GtkWidget* widget = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_NONE, "%s",
                                             lossy_utf8(dialog.message).c_str());
  gtk_window_set_title(GTK_WINDOW(widget), lossy_utf8(dialog.title).c_str());
  gtk_dialog_add_button(GTK_DIALOG(widget), dialog.ok_label.c_str(), GTK_RESPONSE_OK);
  auto* callback = new std::function<void()>(std::move(on_closed));
  g_signal_connect_data(
      widget, "response",
      G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
        auto* fn = static_cast<std::function<void()>*>(data);
        gtk_widget_destroy(GTK_WIDGET(d));
        try {
          if (*fn) (*fn)();
        } catch (...) {
          log_err("[shell] dialog callback failed");
        }
        *fn = nullptr;  // a dialog answers once
      }),
      callback, +[](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
      static_cast<GConnectFlags>(0));
  gtk_widget_show(widget);
}

Status<> GtkShell::open_url(const std::string& url) {
  check_main_thread(*this, "open_url");
  if (!m_impl->context.permissions.opener_allows(url)) {
    return Error{Error::Code::Invalid, fmt::format("Not allowed to open url {}", url)};
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "cannot open the address";
    if (error) g_error_free(error);
    return Error{Error::Code::Unavailable, text};
  }
  return Unit{};
}

void GtkShell::exit(int code) { exit_process(code); }

}  // namespace velgrove::shell
