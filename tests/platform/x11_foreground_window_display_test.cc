#include <gtest/gtest.h>

#include "platform/x11_foreground_window.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
// After gtest: Xlib's macros (None, Bool, Status) would break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace velgrove::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

std::string host_name() {
  char host[HOST_NAME_MAX + 1] = {};
  gethostname(host, HOST_NAME_MAX);
  return host;
}

// A client window as a real program would set it up, plus the window manager's hint on the root.
class XClient {
 public:
  explicit XClient(const std::string& display) : m_d(XOpenDisplay(display.c_str())) {}
  ~XClient() {
    if (m_d) XCloseDisplay(m_d);
  }
  Display* display() const { return m_d; }

  Window window(const char* utf8_title, long pid, const char* machine, const char* latin1_legacy = nullptr) {
    Window w = XCreateSimpleWindow(m_d, DefaultRootWindow(m_d), 0, 0, 200, 100, 0, 0, 0);
    if (utf8_title) {
      XChangeProperty(m_d, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(utf8_title),
                      static_cast<int>(strlen(utf8_title)));
    }
    if (latin1_legacy) {
      XChangeProperty(m_d, w, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(latin1_legacy),
                      static_cast<int>(strlen(latin1_legacy)));
    }
    if (pid) {
      XChangeProperty(m_d, w, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&pid), 1);
    }
    if (machine) {
      XChangeProperty(m_d, w, XA_WM_CLIENT_MACHINE, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(machine), static_cast<int>(strlen(machine)));
    }
    const char wm_class[] = "probe\0ProbeApp";
    XChangeProperty(m_d, w, XA_WM_CLASS, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(wm_class), sizeof wm_class);
    XMapWindow(m_d, w);
    XSync(m_d, False);
    return w;
  }
  void set_active(Window w) {
    long id = static_cast<long>(w);
    XChangeProperty(m_d, DefaultRootWindow(m_d), atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&id), 1);
    XSync(m_d, False);
  }
  void clear_active() {
    XDeleteProperty(m_d, DefaultRootWindow(m_d), atom("_NET_ACTIVE_WINDOW"));
    XSync(m_d, False);
  }
  Atom atom(const char* name) { return XInternAtom(m_d, name, False); }

 private:
  Display* m_d;
};

class ForegroundWindowTest : public ::testing::Test {
 protected:
  testing::Xvfb xvfb{1280, 800};
  XClient client{xvfb.display()};
  // No desktop entries unless a test brings some.
  X11ForegroundWindow probe{xvfb.display(), DesktopEntries(std::vector<fs::path>{})};
};

TEST_F(ForegroundWindowTest, ReadsTitleAndProcessOfTheActiveWindow) {
  Window w = client.window("R\u00e9sum\u00e9 \u2014 example.org", getpid(), host_name().c_str());
  client.set_active(w);
  auto r = probe.query();
  ASSERT_TRUE(r.ok()) << r.error().detail;
  EXPECT_EQ(r.value().title, "R\u00e9sum\u00e9 \u2014 example.org");
  EXPECT_EQ(r.value().pid, getpid());
  EXPECT_EQ(r.value().executable, self_exe());
  EXPECT_EQ(r.value().app_name, fs::path(self_exe()).stem().string());

  // The probe follows the active window as it changes, on the same connection.
  Window legacy = client.window(nullptr, getpid(), nullptr, "Caf\xe9 menu");
  client.set_active(legacy);
  auto again = probe.query();
  ASSERT_TRUE(again.ok()) << again.error().detail;
  EXPECT_EQ(again.value().title, "Caf\u00e9 menu");  // WM_NAME in Latin-1
}

TEST_F(ForegroundWindowTest, AnotherProcessIsNamedAfterItsDesktopEntry) {
  // A separate X client process (this test binary, forked) owns the window.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    XClient own(xvfb.display());
    Window w = own.window("Inbox - mail.example.net - Velgrove Probe", getpid(), nullptr);
    own.set_active(w);
    char ok = 1;
    (void)!write(ready[1], &ok, 1);
    pause();
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);

  std::string dir = (fs::temp_directory_path() / "velgrove-apps-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  std::ofstream(fs::path(dir) / "other.desktop")
      << "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true\n";
  std::ofstream(fs::path(dir) / "com.example.Probe.desktop")
      << "[Desktop Entry]\nType=Application\nName=Velgrove Probe\nName[de]=Sonde\nExec=env A=1 \""
      << self_exe() << "\" %U\n\n[Desktop Action new]\nName=New window\n";
  X11ForegroundWindow named(xvfb.display(), DesktopEntries({fs::path(dir)}));
  auto r = named.query();
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  fs::remove_all(dir);

  ASSERT_TRUE(r.ok()) << r.error().detail;
  EXPECT_EQ(r.value().pid, child);
  EXPECT_EQ(r.value().app_name, "Velgrove Probe");
  EXPECT_EQ(r.value().title, "Inbox - mail.example.net - Velgrove Probe");
}

TEST_F(ForegroundWindowTest, WithoutAWindowManagerTheFocusedWindowCounts) {
  Window w = client.window("Focused", getpid(), nullptr);
  client.clear_active();
  XSetInputFocus(client.display(), w, RevertToParent, CurrentTime);
  XSync(client.display(), False);
  auto r = probe.query();
  ASSERT_TRUE(r.ok()) << r.error().detail;
  EXPECT_EQ(r.value().title, "Focused");
}

// A title in WM_NAME alone, in the encoding older toolkits write: each kind of text is read as what
// it is.
TEST_F(ForegroundWindowTest, LegacyTitlesAreConvertedFromTheirEncoding) {
  struct Case {
    const char* name;
    const char* encoding;  // the property's type
    std::string bytes;
    const char* title;
  };
  const Case cases[] = {
      {"Latin-1", "STRING", "Caf\xe9 menu", "Caf\u00e9 menu"},
      {"compound text, Latin-1 part", "COMPOUND_TEXT", "Gr\xfc\xdf" "e aus K\xf6ln", "Gr\u00fc\u00dfe aus K\u00f6ln"},
      // Greek designated into the right half, then Japanese (JIS X 0208), then a UTF-8 segment.
      {"compound text, other character sets", "COMPOUND_TEXT",
       "K\xf6ln \x1b-F\xc5\xeb\xeb\xdc\xe4\xe1 \x1b$(BEl5~\x1b(B \x1b%G\xe2\x98\x83\x1b%@",
       "K\u00f6ln \u0395\u03bb\u03bb\u03ac\u03b4\u03b1 \u6771\u4eac \u2603"},
      {"UTF-8", "UTF8_STRING", "Gr\u00fc\u00dfe", "Gr\u00fc\u00dfe"},
  };
  for (const auto& c : cases) {
    Window w = client.window(nullptr, getpid(), nullptr);
    XChangeProperty(client.display(), w, XA_WM_NAME, client.atom(c.encoding), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(c.bytes.data()), static_cast<int>(c.bytes.size()));
    client.set_active(w);
    auto r = probe.query();
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().detail;
    EXPECT_EQ(r.value().title, c.title) << c.name;
  }
}

// Under a window manager only its word counts. Openbox, with nothing to focus, gives the input
// focus to a hidden window of its own and says no window is active: that is no foreground window.
TEST_F(ForegroundWindowTest, UnderAWindowManagerOnlyTheActiveWindowCounts) {
  Display* d = client.display();
  Window root = DefaultRootWindow(d);
  auto wait_for = [&](auto&& done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  };
  auto active = [&]() -> Window {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    Window w = 0;
    if (XGetWindowProperty(d, root, client.atom("_NET_ACTIVE_WINDOW"), 0, 1, False, XA_WINDOW, &type, &format, &n,
                           &after, &data) == Success && data && n == 1)
      w = *reinterpret_cast<Window*>(data);
    if (data) XFree(data);
    return w;
  };

  // A window the manager activates is the foreground window. (It is there before the manager,
  // which takes it over as it starts.)
  Window w = client.window("Managed", getpid(), nullptr);
  testing::TempDir home("velgrove-wm");
  testing::ChildProcess manager({"/usr/bin/env", "DISPLAY=" + xvfb.display(), "HOME=" + home.path().string(),
                                 "/usr/bin/openbox", "--sm-disable"},
                                /*quiet=*/true);
  ASSERT_TRUE(wait_for([&] {
    Window root_back, parent, *kids = nullptr;
    unsigned count = 0;
    bool framed = XQueryTree(d, w, &root_back, &parent, &kids, &count) && parent != root_back;
    if (kids) XFree(kids);
    return framed;
  })) << "openbox did not manage the window";
  XEvent activate{};  // asked as a taskbar click asks it
  activate.xclient.type = ClientMessage;
  activate.xclient.window = w;
  activate.xclient.message_type = client.atom("_NET_ACTIVE_WINDOW");
  activate.xclient.format = 32;
  activate.xclient.data.l[0] = 2;
  XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &activate);
  XSync(d, False);
  ASSERT_TRUE(wait_for([&] { return active() == w; })) << "openbox did not activate the window";
  auto r = probe.query();
  ASSERT_TRUE(r.ok()) << r.error().detail;
  EXPECT_EQ(r.value().title, "Managed");

  // Minimised, nothing is left to focus: the manager puts the focus on a window of its own and
  // says none is active.
  XIconifyWindow(d, w, DefaultScreen(d));
  XSync(d, False);
  ASSERT_TRUE(wait_for([&] {
    Window focus;
    int revert;
    XGetInputFocus(d, &focus, &revert);
    return active() == 0 && focus != w && focus != PointerRoot && focus != 0 && focus != root;
  })) << "openbox did not take the focus";
  auto none = probe.query();
  EXPECT_FALSE(none.ok()) << "the window manager's own window: " << none.value().app_name << " / "
                          << none.value().title;
}

TEST_F(ForegroundWindowTest, LongTitlesAreClippedTo254Utf16Units) {
  std::string title(253, 'a');
  title += "\U0001F600";  // two UTF-16 units: it does not fit after 253 and is dropped whole
  Window w = client.window(title.c_str(), getpid(), nullptr);
  client.set_active(w);
  auto r = probe.query();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().title, std::string(253, 'a'));
}

// Without the X-Resource extension (or a server that cannot name the client's process) the
// process id comes from the client's own _NET_WM_PID, which must name a process of this machine.
class ClientReportedPidTest : public ::testing::Test {
 protected:
  testing::Xvfb xvfb{1280, 800, 24, {"-extension", "X-Resource"}};
  XClient client{xvfb.display()};
  X11ForegroundWindow probe{xvfb.display(), DesktopEntries(std::vector<fs::path>{})};
};

TEST_F(ClientReportedPidTest, QueryFailsWithoutAUsableWindowOrProcess) {
  Window good = client.window("t", getpid(), host_name().c_str());
  client.set_active(good);
  auto r = probe.query();
  ASSERT_TRUE(r.ok()) << r.error().detail;
  EXPECT_EQ(r.value().pid, getpid());

  struct Case {
    const char* name;
    long pid;
    const char* machine;
    bool destroy;
  };
  const Case cases[] = {
      {"no process id", 0, nullptr, false},
      {"a process of another machine", static_cast<long>(getpid()), "elsewhere.example", false},
      {"a process that does not exist", 999'999'999, nullptr, false},
      {"a window that is gone", static_cast<long>(getpid()), nullptr, true},
  };
  for (const auto& c : cases) {
    Window w = client.window("t", c.pid, c.machine);
    client.set_active(w);
    if (c.destroy) {
      XDestroyWindow(client.display(), w);
      XSync(client.display(), False);
    }
    EXPECT_FALSE(probe.query().ok()) << c.name;
  }
  client.clear_active();
  EXPECT_FALSE(probe.query().ok()) << "no active window";
  X11ForegroundWindow nowhere(":987654", DesktopEntries(std::vector<fs::path>{}));
  EXPECT_FALSE(nowhere.query().ok()) << "no display";
}

TEST_F(ForegroundWindowTest, TheServerNamesTheProcessWhateverTheWindowClaims) {
  struct Case {
    const char* name;
    long pid;
    const char* machine;
  };
  const Case cases[] = {
      {"no process id", 0, nullptr},
      {"a process that does not exist", 999'999'999, nullptr},
      {"another process", 1, nullptr},
      {"another machine", static_cast<long>(getpid()), "elsewhere.example"},
  };
  for (const auto& c : cases) {
    client.set_active(client.window("claims", c.pid, c.machine));
    auto r = probe.query();
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().detail;
    EXPECT_EQ(r.value().pid, getpid()) << c.name;
    EXPECT_EQ(r.value().executable, self_exe()) << c.name;
  }
  Window gone = client.window("t", getpid(), nullptr);
  client.set_active(gone);
  XDestroyWindow(client.display(), gone);
  XSync(client.display(), False);
  EXPECT_FALSE(probe.query().ok()) << "a window that is gone";
  client.clear_active();
  EXPECT_FALSE(probe.query().ok()) << "no active window";
  X11ForegroundWindow nowhere(":987654", DesktopEntries(std::vector<fs::path>{}));
  EXPECT_FALSE(nowhere.query().ok()) << "no display";
}

// The process ids of `parent`'s children.
std::vector<pid_t> children_of(pid_t parent) {
  std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
  std::vector<pid_t> out;
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

TEST_F(ForegroundWindowTest, ASandboxedClientIsFoundThroughTheServer) {
  // A program in a pid namespace of its own (as Flatpak runs them) names its in-sandbox process id.
  if (std::system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "this account cannot make a pid namespace";
  testing::ChildProcess sandbox({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child",
                                 VELGROVE_X11_WINDOW_CLIENT, xvfb.display(), "Sandboxed \u2014 notes"},
                                /*quiet=*/true);
  // unshare holds back SIGTERM while it waits for its child, and the child, the namespace's first
  // process, ignores it: end the child itself, and unshare ends with it.
  struct EndInside {
    pid_t outer;
    ~EndInside() {
      for (pid_t p : children_of(outer)) kill(p, SIGKILL);
    }
  } end_inside{sandbox.pid()};
  const std::string ready = sandbox.line();
  ASSERT_EQ(ready, "ready 1");  // pid 1 inside: outside, that is another process altogether
  auto inner = children_of(sandbox.pid());
  ASSERT_EQ(inner.size(), 1u);

  auto r = probe.query();
  ASSERT_TRUE(r.ok()) << r.error().detail;
  EXPECT_EQ(r.value().pid, inner[0]);
  EXPECT_EQ(r.value().executable, VELGROVE_X11_WINDOW_CLIENT);
  EXPECT_EQ(r.value().app_name, "platform_x11_window_client");
  EXPECT_EQ(r.value().title, "Sandboxed \u2014 notes");
}

TEST(ExecutableDisplayName, DropsFolderExtensionAndDeletedMark) {
  EXPECT_EQ(executable_display_name("/usr/lib/firefox-esr/firefox-esr"), "firefox-esr");
  EXPECT_EQ(executable_display_name("/opt/app/Tool.bin"), "Tool");
  EXPECT_EQ(executable_display_name("/usr/bin/python3.11"), "python3");
  EXPECT_EQ(executable_display_name("/usr/bin/code (deleted)"), "code");
}

}  // namespace
}  // namespace velgrove::platform
