// The real shell under X: started as a child process (WebKit's helper processes and GTK's main loop stay out
// of the test process) and watched from outside through its output lines and the X server.
#include "common/json.h"
#include "common/version.h"
#include "support/xvfb.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Last: Xlib defines macros (None, Bool, Status) that other headers trip over.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace velgrove::shell {
namespace {

using namespace std::chrono_literals;

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/velgrove-shell-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // WebKit's helper processes may still be writing there for a moment after the program ended.
    for (int attempt = 0; attempt < 20; ++attempt) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
};

// One run of a program with its own runtime and data folders; its standard output is read line by line.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::filesystem::path& home, bool with_display = true) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    m_pid = ::fork();
    if (m_pid == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::dup2(fds[1], STDERR_FILENO);
      if (!with_display) ::unsetenv("DISPLAY");
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
      ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
      ::unsetenv("APPDATA");
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    m_out = fds[0];
  }
  ~Child() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
    ::close(m_out);
  }
  pid_t pid() const { return m_pid; }

  // The next output line that starts with `prefix` (without it), within the time limit.
  std::optional<std::string> line(const std::string& prefix, std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (size_t nl; (nl = m_buffer.find('\n')) != std::string::npos;) {
        std::string l = m_buffer.substr(0, nl);
        m_buffer.erase(0, nl + 1);
        if (l.starts_with(prefix)) return l.substr(prefix.size());
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{m_out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(m_out, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      m_buffer.append(buf, static_cast<size_t>(n));
    }
  }

  // The exit code, or nothing when it did not end within the limit (0: has it ended already?).
  std::optional<int> wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  pid_t m_pid = -1;
  int m_out = -1;
  std::string m_buffer;
};

// A loopback port nothing listens on at the moment.
int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(s);
  return port;
}

std::string host() {
  const char* path = std::getenv("VELGROVE_SHELL_TEST_HOST");
  return path ? path : "";
}
std::string page_folder() { return std::string(std::getenv("VELGROVE_SOURCE_DIR")) + "/tests/shell/page"; }

struct Geometry {
  int x, y, width, height, min_width, min_height, screen_width, screen_height;
  Window id;
};

// Other clients' windows may go at any moment (other tests share the display): an error about one is an
// answer ("not there"), not a reason to end the test process, as Xlib's default handler does.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }
void tolerate_x_errors() {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(ignore_x_error); });
}

// `window`, when it is a mapped top-level window of `pid` (with this title, when one is given).
std::optional<Geometry> describe(Display* display, Window window, pid_t pid, const char* title = nullptr,
                                 bool close_it = false) {
  tolerate_x_errors();
  Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  Atom type;
  int format;
  unsigned long items, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                         &data) != Success || !data) {
    return std::nullopt;
  }
  pid_t owner = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
  XFree(data);
  XWindowAttributes attrs;
  if (owner != pid || !XGetWindowAttributes(display, window, &attrs) || attrs.map_state != IsViewable) {
    return std::nullopt;
  }
  if (title) {
    char* name = nullptr;
    bool same = XFetchName(display, window, &name) && name && std::string(name) == title;
    if (name) XFree(name);
    if (!same) return std::nullopt;
  }
  if (close_it) {  // as the close box does: WM_DELETE_WINDOW
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
  }
  Geometry g{};
  g.id = window;
  Window child;
  if (!XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &g.x, &g.y, &child)) {
    return std::nullopt;
  }
  g.width = attrs.width;
  g.height = attrs.height;
  XSizeHints hints{};
  long supplied = 0;
  if (XGetWMNormalHints(display, window, &hints, &supplied) && (hints.flags & PMinSize)) {
    g.min_width = hints.min_width;
    g.min_height = hints.min_height;
  }
  g.screen_width = DisplayWidth(display, DefaultScreen(display));
  g.screen_height = DisplayHeight(display, DefaultScreen(display));
  return g;
}

// The mapped top-level window of `pid` (with this title, when one is given) as the X server reports it.
std::optional<Geometry> window_of(pid_t pid, std::chrono::milliseconds limit = 10s, const char* title = nullptr,
                                  bool close_it = false) {
  tolerate_x_errors();
  Display* display = XOpenDisplay(nullptr);
  if (!display) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<Geometry> found;
  while (!found && std::chrono::steady_clock::now() < deadline) {
    Window root = DefaultRootWindow(display), parent, *children = nullptr;
    unsigned count = 0;
    XQueryTree(display, root, &root, &parent, &children, &count);
    for (unsigned i = 0; i < count && !found; ++i) found = describe(display, children[i], pid, title, close_it);
    if (children) XFree(children);
    if (!found) std::this_thread::sleep_for(100ms);
  }
  XCloseDisplay(display);
  return found;
}

// DISPLAY names another X server while the object lives (for the test process and the children it starts).
class UseDisplay {
 public:
  explicit UseDisplay(const std::string& name) {
    if (const char* old = std::getenv("DISPLAY")) m_old = old;
    ::setenv("DISPLAY", name.c_str(), 1);
  }
  ~UseDisplay() { m_old.empty() ? ::unsetenv("DISPLAY") : ::setenv("DISPLAY", m_old.c_str(), 1); }

 private:
  std::string m_old;
};

class ShellDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display";
    ASSERT_FALSE(host().empty()) << "VELGROVE_SHELL_TEST_HOST is not set";
  }
  TempDir home;
};

// Mended: a window of another client that went between listing the windows and reading one of them ended
// the whole test process (BadWindow in Xlib's default handler).
TEST(ShellDisplayWindows, AWindowGoneBeforeItIsReadIsNoWindow) {
  velgrove::testing::Xvfb screen(320, 240);
  Display* other = XOpenDisplay(screen.display().c_str());
  Display* display = XOpenDisplay(screen.display().c_str());
  ASSERT_TRUE(other && display);
  Window gone = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 10, 10, 0, 0, 0);
  XMapWindow(other, gone);
  XSync(other, False);
  XDestroyWindow(other, gone);
  XSync(other, False);
  EXPECT_FALSE(describe(display, gone, ::getpid()));
  XSync(display, False);
  XCloseDisplay(display);
  XCloseDisplay(other);
}

TEST_F(ShellDisplay, PageBridgeWindowAndSecondLaunch) {
  Child first({host(), page_folder()}, home.path);
  ASSERT_TRUE(first.line("LOADED")) << "the page did not load";
  auto report_line = first.line("REPORT ");
  ASSERT_TRUE(report_line);
  OrderedJson report = OrderedJson::parse(*report_line);

  // The page object is there before the page's scripts, on our own origin; the inline script was refused.
  EXPECT_EQ(report["hasObject"], true);
  EXPECT_EQ(report["origin"], "velgrove://localhost");
  EXPECT_EQ(report["inlineRan"], false);
  // Invoke: values travel as data, both ways; rejections carry the error text.
  EXPECT_EQ(report["echo"]["ok"]["text"], "</script><b>'\"`${x}\\");
  EXPECT_EQ(report["echo"]["ok"]["n"], 1.5);
  EXPECT_EQ(report["echo"]["ok"]["list"].dump(), "[1,null,true]");
  EXPECT_EQ(report["fail"]["error"], "failed on purpose");
  EXPECT_EQ(report["unknown"]["error"], "Command no_such_command not found");
  EXPECT_EQ(report["updater"]["error"], "Command plugin:updater|check not allowed by ACL");
  EXPECT_EQ(report["setSize"]["error"], "Command plugin:window|set_size not allowed by ACL");
  EXPECT_EQ(report["later"]["ok"]["late"], true);  // answered from another thread
  // A frame inside the page, even one of our own origin, cannot post to the native side itself.
  EXPECT_EQ(report["frame"]["ok"], false) << report["frame"].dump();
  EXPECT_EQ(report["frame"]["error"], "invocations are accepted only from the main frame of the program's own page");
  // An event emitted from another thread reaches the listener once, and none after unlisten.
  ASSERT_EQ(report["events"].size(), 1u) << report.dump();
  EXPECT_EQ(report["events"][0]["event"], "ping");
  EXPECT_TRUE(report["events"][0]["id"].is_number_integer());
  EXPECT_EQ(report["events"][0]["payload"]["text"], "</script>'\"");
  EXPECT_EQ(report["eventsAfterUnlisten"], 1);
  // No new windows and no navigation away from our origin.
  EXPECT_EQ(report["popup"], "refused");
  auto second_report = first.line("REPORT ");
  ASSERT_TRUE(second_report);
  EXPECT_EQ(OrderedJson::parse(*second_report)["afterNavigation"], "velgrove://localhost/index.html");
  // A message dialog of its own; closing it by its close box reports back.
  ASSERT_TRUE(first.line("DIALOG_SHOWN"));
  EXPECT_TRUE(window_of(first.pid(), 10s, "Inactivity Detected", true));
  EXPECT_TRUE(first.line("DIALOG_CLOSED", 10s));

  // The window as the X server sees it: 440×700, centred, not smaller than 360×560.
  auto g = window_of(first.pid(), 10s, "Velgrove");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->width, 440);
  EXPECT_EQ(g->height, 700);
  EXPECT_EQ(g->x, (g->screen_width - 440) / 2);
  EXPECT_EQ(g->y, (g->screen_height - 700) / 2);
  EXPECT_EQ(g->min_width, 360);
  EXPECT_EQ(g->min_height, 560);

  // A second launch hands over to the first and ends with 0.
  Child second({host(), page_folder(), "--again"}, home.path);
  EXPECT_EQ(second.wait(20s), 0);
  auto handed = first.line("SECOND ");
  ASSERT_TRUE(handed);
  EXPECT_NE(handed->find("--again"), std::string::npos);
  EXPECT_FALSE(first.wait(0ms)) << "the first instance must keep running";
}

// Whichever way the window leaves the screen, the page learns that nobody sees it (and WebKit stops
// drawing it), and learns it again when the window is back.
TEST_F(ShellDisplay, PageVisibilityFollowsTheWindow) {
  velgrove::testing::Xvfb screen(1280, 800);  // its own screen: the test covers it and runs a window manager
  UseDisplay use(screen.display());
  Child shell({host(), page_folder()}, home.path);
  ASSERT_TRUE(shell.line("DIALOG_SHOWN")) << "the page did not run";
  auto g = window_of(shell.pid(), 10s, "Velgrove");
  ASSERT_TRUE(g);
  Display* display = XOpenDisplay(nullptr);
  ASSERT_TRUE(display);
  Window root = DefaultRootWindow(display);
  auto step = [&](auto&& change) {
    change();
    XFlush(display);
    return shell.line("VISIBILITY ", 10s).value_or("(nothing)");
  };

  EXPECT_EQ(step([&] { XUnmapWindow(display, g->id); }), "hidden");
  EXPECT_EQ(step([&] { XMapWindow(display, g->id); }), "visible");

  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  Window cover = XCreateWindow(display, root, 0, 0, g->screen_width, g->screen_height, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect, &attrs);
  EXPECT_EQ(step([&] { XMapRaised(display, cover); }), "hidden") << "covered entirely";
  EXPECT_EQ(step([&] { XMoveWindow(display, cover, g->x + 100, 0); }), "visible") << "a strip shows again";
  XDestroyWindow(display, cover);
  XSync(display, False);

  if (std::filesystem::exists("/usr/bin/openbox")) {
    Child manager({"/usr/bin/openbox"}, home.path / "wm");
    bool managed = false;  // the manager has framed the window
    for (int i = 0; i < 100 && !managed; ++i) {
      Window root_back, parent, *kids = nullptr;
      unsigned count = 0;
      if (XQueryTree(display, g->id, &root_back, &parent, &kids, &count)) managed = parent != root_back;
      if (kids) XFree(kids);
      if (!managed) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(managed) << "openbox did not manage the window";
    EXPECT_EQ(step([&] { XIconifyWindow(display, g->id, DefaultScreen(display)); }), "hidden") << "minimised";
    EXPECT_EQ(step([&] { XMapWindow(display, g->id); }), "visible") << "restored";
  }
  XCloseDisplay(display);
}

TEST_F(ShellDisplay, QuitsWithWorkersRunningAndKeepsLocalStorage) {
  {
    // The first run exits on its own with 0 while worker threads still emit events.
    Child run({host(), page_folder(), "--quit-after-report"}, home.path);
    auto report = run.line("REPORT ");
    ASSERT_TRUE(report);
    EXPECT_EQ(OrderedJson::parse(*report)["storedBefore"], nullptr);
    EXPECT_EQ(run.wait(10s), 0);
  }
  Child again({host(), page_folder()}, home.path);
  auto report = again.line("REPORT ");
  ASSERT_TRUE(report);
  EXPECT_EQ(OrderedJson::parse(*report)["storedBefore"], "kept");
  EXPECT_TRUE(std::filesystem::exists(home.path / "data" / "Velgrove" / "webview"));
}

TEST_F(ShellDisplay, ProgramHandsASecondLaunchOverAndExitsWithZero) {
  const char* program = std::getenv("VELGROVE_PROGRAM");
  if (!program || !std::filesystem::exists(program)) GTEST_SKIP() << "the program is not built";
  Child first({program}, home.path);
  ASSERT_TRUE(window_of(first.pid(), 30s)) << "the program's window did not appear";
  Child second({program}, home.path);
  EXPECT_EQ(second.wait(20s), 0);
  EXPECT_FALSE(first.wait(0ms));
}

// Mended: a second program on the same data folder but with another runtime folder (another session, a
// sandbox) ran beside the first and closed its live session as one left open.
TEST_F(ShellDisplay, ProgramOnTheSameDataWithAnotherRuntimeFolderHandsOver) {
  const char* program = std::getenv("VELGROVE_PROGRAM");
  if (!program || !std::filesystem::exists(program)) GTEST_SKIP() << "the program is not built";
  Child first({program}, home.path);
  ASSERT_TRUE(window_of(first.pid(), 30s)) << "the program's window did not appear";
  // Another home, so another runtime folder; its data folder is the first one's, by another path.
  TempDir other;
  std::filesystem::create_directory_symlink(home.path / "data", other.path / "data");
  Child second({program}, other.path);
  EXPECT_EQ(second.wait(20s), 0);
  EXPECT_FALSE(first.wait(0ms)) << "the first program must keep running";
}

// Mended: a data folder that cannot be made used to end the program with 101 before its window.
TEST_F(ShellDisplay, ProgramWithoutADataFolderRunsWithoutACache) {
  const char* program = std::getenv("VELGROVE_PROGRAM");
  if (!program || !std::filesystem::exists(program)) GTEST_SKIP() << "the program is not built";
  std::ofstream(home.path / "data") << "a file where the data folders would go";
  Child run({program}, home.path);
  auto cache = run.line("[cache] DB init error: ");
  ASSERT_TRUE(cache) << "the cache should have failed to open";
  EXPECT_TRUE(run.line("[shell] no data folder ("));
  ASSERT_TRUE(window_of(run.pid(), 30s, "Velgrove")) << "the window did not appear";
  EXPECT_FALSE(run.wait(1s)) << "the program must keep running";
}

// Mended: a logout (SIGTERM), a closed terminal (SIGHUP), Ctrl+C or the display going away ended the
// process at once, without the stop that "Quit Velgrove" makes.
TEST_F(ShellDisplay, ProgramEndsAsQuitDoesOnSignalsAndWhenTheDisplayGoesAway) {
  const char* program = std::getenv("VELGROVE_PROGRAM");
  if (!program || !std::filesystem::exists(program)) GTEST_SKIP() << "the program is not built";
  struct Case {
    int signal;  // 0: the display goes away
    std::string reason;
  } cases[] = {{SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGINT, "SIGINT"}, {0, "display lost"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    TempDir run_home;
    std::optional<velgrove::testing::Xvfb> own_display;
    const std::string shared_display = std::getenv("DISPLAY");
    if (c.signal == 0) {
      own_display.emplace(1024, 768);
      ::setenv("DISPLAY", own_display->display().c_str(), 1);
    }
    Child run({program}, run_home.path);
    ::setenv("DISPLAY", shared_display.c_str(), 1);
    ASSERT_TRUE(run.line("[lib] ⚙️ Close behavior forced to 'quit'")) << "the page did not start";
    const auto asked = std::chrono::steady_clock::now();
    if (c.signal != 0) {
      ::kill(run.pid(), c.signal);
    } else {
      own_display.reset();
    }
    EXPECT_TRUE(run.line("[lib] 🛑 The desktop is ending Velgrove (" + c.reason + "): stopping as \"Quit Velgrove\" does"));
    EXPECT_TRUE(run.line("[lib] 🔄 Final sync of cached samples..."));
    EXPECT_EQ(run.wait(10s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 8s);
  }
}

// A viewable window of `pid` inside another client's window (a tray icon the tray has taken in), within
// the time limit. Windows come and go meanwhile: X errors are ignored while it looks.
bool embedded_window_of(Display* display, pid_t pid, std::chrono::milliseconds limit) {
  auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  const Window root = DefaultRootWindow(display);
  auto owned_by = [&](Window w) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    bool mine = XGetWindowProperty(display, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                                   &data) == Success && data && items == 1 &&
                static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
    if (data) XFree(data);
    return mine;
  };
  std::function<bool(Window, int)> search = [&](Window w, int depth) {
    Window root_back, parent, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, w, &root_back, &parent, &children, &count)) return false;
    bool found = false;
    for (unsigned i = 0; i < count && !found; ++i) {
      XWindowAttributes attrs;
      if (depth > 0 && owned_by(children[i]) && XGetWindowAttributes(display, children[i], &attrs) &&
          attrs.map_state == IsViewable) {
        found = true;
      } else if (depth < 3 && !owned_by(children[i])) {
        found = search(children[i], depth + 1);
      }
    }
    if (children) XFree(children);
    return found;
  };
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool found = false;
  while (!(found = search(root, 0)) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  XSync(display, False);
  XSetErrorHandler(previous);
  return found;
}

// Mended: where only an XEmbed tray runs (no StatusNotifier host), every start printed a Gdk-CRITICAL
// (gdk_window_thaw_toplevel_updates) as the tray icon went into the tray.
TEST_F(ShellDisplay, ProgramInAnXEmbedTrayStartsWithoutGdkCriticals) {
  const char* program = std::getenv("VELGROVE_PROGRAM");
  if (!program || !std::filesystem::exists(program)) GTEST_SKIP() << "the program is not built";
  if (!std::filesystem::exists("/usr/bin/trayer")) GTEST_SKIP() << "trayer is not installed";
  velgrove::testing::Xvfb screen(1280, 800);  // its own screen, with a tray
  UseDisplay use(screen.display());
  Child tray({"/usr/bin/trayer"}, home.path / "tray");
  Child run({program}, home.path);
  Display* display = XOpenDisplay(nullptr);
  ASSERT_TRUE(display);
  EXPECT_TRUE(embedded_window_of(display, run.pid(), 30s)) << "the tray icon did not go into the tray";
  XCloseDisplay(display);
  ::kill(run.pid(), SIGTERM);
  std::vector<std::string> criticals;
  while (auto l = run.line("", 10s)) {
    if (l->find("-CRITICAL") != std::string::npos) criticals.push_back(*l);
  }
  EXPECT_EQ(run.wait(10s), 0);
  EXPECT_TRUE(criticals.empty()) << criticals.front();
}

TEST_F(ShellDisplay, ProgramWithoutDisplayEndsWith101) {
  const char* program = std::getenv("VELGROVE_PROGRAM");
  if (!program || !std::filesystem::exists(program)) GTEST_SKIP() << "the program is not built";
  Child run({program}, home.path, false);
  auto message = run.line("error while running Velgrove: ");
  ASSERT_TRUE(message);
  EXPECT_EQ(*message, "cannot open the display");
  EXPECT_EQ(run.wait(20s), 101);
}

TEST_F(ShellDisplay, WebDriverDrivesTheProgramOnlyWithAutomation) {
  const char* program = std::getenv("VELGROVE_PROGRAM");
  if (!program || !std::filesystem::exists(program)) GTEST_SKIP() << "the program is not built";
  if (!std::filesystem::exists("/usr/bin/WebKitWebDriver")) GTEST_SKIP() << "WebKitWebDriver is not installed";
  const int port = free_port();
  ASSERT_GT(port, 0);
  Child driver({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port)}, home.path);
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(60, 0);
  auto session_for = [&](const char* arg) {
    OrderedJson options = {{"binary", program}, {"args", OrderedJson::array()}};
    if (arg) options["args"].push_back(arg);
    OrderedJson body = {{"capabilities", {{"alwaysMatch", {{"browserName", "Velgrove"}, {"webkitgtk:browserOptions", options}}}}}};
    // The driver needs a moment to listen (longer on a busy machine); it ends should the port be taken.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto res = client.Post("/session", dump_json(body), "application/json")) return OrderedJson::parse(res->body);
      if (auto ended = driver.wait(0ms)) return OrderedJson{{"driver ended with", *ended}};
      std::this_thread::sleep_for(100ms);
    }
    return OrderedJson();
  };
  // Without the flag the program refuses to be driven.
  OrderedJson refused = session_for(nullptr);
  EXPECT_EQ(refused["value"]["error"], "session not created") << refused.dump();
  OrderedJson created = session_for("--automation");
  ASSERT_TRUE(created["value"].contains("sessionId")) << created.dump();
  std::string session = created["value"]["sessionId"];
  EXPECT_EQ(created["value"]["capabilities"]["browserVersion"], velgrove::kVersion);
  auto url = client.Get("/session/" + session + "/url");
  ASSERT_TRUE(url);
  EXPECT_EQ(OrderedJson::parse(url->body)["value"], "velgrove://localhost/index.html");
  OrderedJson script = {{"script", "return typeof window.__VELGROVE__.core.invoke"}, {"args", OrderedJson::array()}};
  auto typed = client.Post("/session/" + session + "/execute/sync", dump_json(script), "application/json");
  ASSERT_TRUE(typed);
  EXPECT_EQ(OrderedJson::parse(typed->body)["value"], "function");
  client.Delete("/session/" + session);
}

}  // namespace
}  // namespace velgrove::shell
