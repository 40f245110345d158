// Desktop notifications through a stand-in notification server on a private session bus: the body reaches
// the server as plain text (escaped where the server would read markup), and a missing server is an error.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velgrove::shell {
namespace {

using namespace std::chrono_literals;

constexpr const char* kIntrospection = R"(<node><interface name='org.freedesktop.Notifications'>
  <method name='GetCapabilities'><arg type='as' direction='out'/></method>
  <method name='Notify'>
    <arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>
    <arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>
    <arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>
  </method>
  <method name='GetServerInformation'>
    <arg type='s' direction='out'/><arg type='s' direction='out'/><arg type='s' direction='out'/>
    <arg type='s' direction='out'/>
  </method>
  <method name='CloseNotification'><arg type='u' direction='in'/></method>
</interface></node>)";

// A private bus (its own dbus-daemon) with a notification server that reads body markup and records what
// it is sent.
class NotificationServer {
 public:
  NotificationServer() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    m_daemon = ::fork();
    if (m_daemon == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') m_address.push_back(c);
    ::close(fds[0]);
    if (m_address.empty()) throw std::runtime_error("dbus-daemon did not start");
    m_thread = std::thread([this] { serve(); });
    std::unique_lock lock(m_mutex);
    m_cv.wait_for(lock, 10s, [&] { return m_ready; });
  }
  ~NotificationServer() {
    if (m_loop) g_main_loop_quit(m_loop);
    if (m_thread.joinable()) m_thread.join();
    ::kill(m_daemon, SIGTERM);
    ::waitpid(m_daemon, nullptr, 0);
  }
  const std::string& address() const { return m_address; }
  bool ready() const { return m_ready; }

  // The (summary, body) pairs received, waiting up to the limit for the first.
  std::vector<std::pair<std::string, std::string>> received(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    m_cv.wait_for(lock, limit, [&] { return !m_received.empty(); });
    return m_received;
  }

 private:
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<NotificationServer*>(data);
    std::string name = method;
    if (name == "GetCapabilities") {
      const char* caps[] = {"body", "body-markup", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "stand-in", "velgrove", "1", "1.2"));
    } else if (name == "Notify") {
      const char *summary = nullptr, *body = nullptr;
      g_variant_get_child(parameters, 3, "&s", &summary);
      g_variant_get_child(parameters, 4, "&s", &body);
      {
        std::lock_guard lock(self->m_mutex);
        self->m_received.emplace_back(summary, body);
      }
      self->m_cv.notify_all();
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  void serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        m_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      GVariant* owned = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
          nullptr);
      if (owned) g_variant_unref(owned);
      m_loop = g_main_loop_new(context, FALSE);
      {
        std::lock_guard lock(m_mutex);
        m_ready = owned != nullptr;
      }
      m_cv.notify_all();
      g_main_loop_run(m_loop);
      g_main_loop_unref(m_loop);
      g_dbus_node_info_unref(info);
      g_object_unref(bus);
    } else {
      g_error_free(error);
      std::lock_guard lock(m_mutex);
      m_cv.notify_all();
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  pid_t m_daemon = -1;
  std::string m_address;
  std::thread m_thread;
  GMainLoop* m_loop = nullptr;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_ready = false;
  std::vector<std::pair<std::string, std::string>> m_received;
};

// Runs the test host with the notification body and the bus address; returns its "NOTIFY" line.
std::string run_host(const std::string& body, const std::string& bus, const std::filesystem::path& home) {
  std::string command = "env HOME='" + home.string() + "' XDG_RUNTIME_DIR='" + (home / "run").string() +
                        "' XDG_DATA_HOME='" + (home / "data").string() +
                        "' DBUS_SESSION_BUS_ADDRESS='" + bus +
                        "' VELGROVE_TEST_NOTIFY='" + body + "' timeout 60 '" + std::getenv("VELGROVE_SHELL_TEST_HOST") +
                        "' '" + std::getenv("VELGROVE_SOURCE_DIR") + "/tests/shell/page' --quit-after-report 2>/dev/null";
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  FILE* out = ::popen(command.c_str(), "r");
  std::string line, result;
  char buf[4096];
  while (out && std::fgets(buf, sizeof buf, out)) {
    line = buf;
    if (line.rfind("NOTIFY ", 0) == 0) result = line.substr(7, line.size() - 8);
  }
  if (out) ::pclose(out);
  return result;
}

TEST(Notifications, BodyIsPlainTextAndAMissingServerIsAnError) {
  if (!std::getenv("DISPLAY") || !std::getenv("VELGROVE_SHELL_TEST_HOST")) GTEST_SKIP() << "needs a display";
  char tmpl[] = "/tmp/velgrove-notify-XXXXXX";
  std::filesystem::path home = ::mkdtemp(tmpl);
  {
    NotificationServer server;
    ASSERT_TRUE(server.ready());
    EXPECT_EQ(run_host("<b>bold?</b> & more", server.address(), home), "ok");
    auto received = server.received(10s);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].first, "Velgrove — Test");
    EXPECT_EQ(received[0].second, "&lt;b&gt;bold?&lt;/b&gt; &amp; more");  // shown as written, not as bold
  }
  // A bus without a notification server: the error comes back as text.
  std::string failed = run_host("x", "unix:path=/nonexistent/bus", home);
  EXPECT_TRUE(failed.rfind("error ", 0) == 0) << failed;
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace
}  // namespace velgrove::shell
