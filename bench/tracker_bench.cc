// bench/tracker_bench.cc — what activity tracking costs: the input listener's CPU time for 10,000
// synthetic input events, and the cost of one sample with and without the probes. Runs on a
// private X server; prints one line per figure.
#include <pthread.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache_db.h"
#include "platform/address_probe.h"
#include "platform/x11_foreground_window.h"
#include "platform/xi2_input_source.h"
#include "support/child_process.h"
#include "support/session_bus.h"
#include "support/xvfb.h"
#include "tracker/activity_sampler.h"
#include "tracker/browser_domain.h"
#include "tracker/input_listener.h"

// After the project's headers: Xlib's Status macro would hide the result type.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

using namespace std::chrono_literals;
using namespace velgrove;
namespace fs = std::filesystem;

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double thread_cpu_seconds(pthread_t thread) {
  clockid_t clock;
  if (pthread_getcpuclockid(thread, &clock) != 0) return 0;
  timespec ts{};
  clock_gettime(clock, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// 10,000 counted events through the real listener: 4,000 moves, 3,000 key presses, 2,000
// clicks and 1,000 wheel turns (plus the releases, which the listener also receives).
void bench_listener(const std::string& display_name) {
  constexpr int kMoves = 4000, kKeys = 3000, kClicks = 2000, kWheel = 1000;
  constexpr int kTotal = kMoves + kKeys + kClicks + kWheel;
  auto counters = std::make_shared<tracker::ActivityCounters>();
  std::atomic<int> events{0};
  std::atomic<double> cpu{0};
  std::jthread listener([&](std::stop_token stop) {
    platform::Xi2InputSource source(display_name);
    double start = thread_cpu_seconds();
    auto r = source.run(
        [&](platform::InputKind k) {
          tracker::on_input_event(*counters, k);
          events.fetch_add(1, std::memory_order_relaxed);
        },
        stop);
    cpu = thread_cpu_seconds() - start;
    if (!r.ok()) std::fprintf(stderr, "listener failed: %s\n", r.error().detail.c_str());
  });

  Display* d = XOpenDisplay(display_name.c_str());
  // Wait until the listener's selection is in place.
  while (events.load() == 0) {
    XTestFakeRelativeMotionEvent(d, 1, 0, CurrentTime);
    XFlush(d);
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(100ms);
  const int before = events.load();
  const double cpu_before = thread_cpu_seconds(listener.native_handle());
  KeyCode key = XKeysymToKeycode(d, XStringToKeysym("a"));
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kMoves; ++i) XTestFakeRelativeMotionEvent(d, (i % 2) ? 1 : -1, 0, CurrentTime);
  for (int i = 0; i < kKeys; ++i) {
    XTestFakeKeyEvent(d, key, True, CurrentTime);
    XTestFakeKeyEvent(d, key, False, CurrentTime);
  }
  for (int i = 0; i < kClicks; ++i) {
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
  }
  for (int i = 0; i < kWheel; ++i) {
    XTestFakeButtonEvent(d, 5, True, CurrentTime);
    XTestFakeButtonEvent(d, 5, False, CurrentTime);
  }
  XSync(d, False);
  while (events.load() - before < kTotal && seconds_since(t0) < 30) std::this_thread::sleep_for(1ms);
  double wall = seconds_since(t0);
  int seen = events.load() - before;
  const double burst_cpu = thread_cpu_seconds(listener.native_handle()) - cpu_before;
  listener.request_stop();
  listener.join();
  XCloseDisplay(d);
  std::printf(
      "listener: %d counted events (and their releases) handled in %.3f s wall; listener thread CPU "
      "%.1f ms for them (%.2f us per event); %.1f ms over its whole run\n",
      seen, wall, burst_cpu * 1e3, burst_cpu * 1e6 / seen, cpu.load() * 1e3);
  std::printf("listener: keys %u, clicks %u (wheel excluded)\n", counters->key_presses.load(),
              counters->mouse_clicks.load());

  // The counting callback alone.
  tracker::ActivityCounters block;
  auto c0 = thread_cpu_seconds();
  for (int i = 0; i < kTotal; ++i) tracker::on_input_event(block, platform::InputKind(i % 4));
  std::printf("on_input_event alone: %.1f ns per event (clock read + atomics)\n",
              (thread_cpu_seconds() - c0) * 1e9 / kTotal);
}

// The address helper against a live accessibility bus: a private session bus and an accessible
// GTK window (the test suite's) whose focused field holds an address.
void bench_address_helper_on_bus(const char* helper, const char* window_program) {
  if (window_program == nullptr || access(window_program, X_OK) != 0 ||
      access("/usr/bin/dbus-daemon", X_OK) != 0) {
    std::printf("address helper on a live accessibility bus: skipped (no test window or no dbus-daemon)\n");
    return;
  }
  {
    testing::SessionBus bus(/*quiet=*/true);
    testing::ChildProcess window({window_program, "https://mail.example.com/inbox?q=1"}, /*quiet=*/true);
    if (window.line() != "ready") {
      std::printf("address helper on a live accessibility bus: the window did not start\n");
    } else {
      platform::AtspiAddressProbe probe(helper);
      constexpr int kRuns = 20;
      std::string domain;
      auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < kRuns; ++i)
        domain = tracker::detect_browser_domain("Chromium", "t", window.pid(), probe);
      std::printf(
          "address helper on a live accessibility bus: %.1f ms wall per probe (found \"%s\", %d runs)\n",
          seconds_since(t0) * 1e3 / kRuns, domain.c_str(), kRuns);
    }
  }
}

struct NullSink final : EventSink {
  void emit(std::string_view, const OrderedJson& payload) override { bytes += dump_json(payload).size(); }
  size_t bytes = 0;
};

// Runs `n` samples back to back (no waiting between them) and prints the mean cost of one.
void bench_samples(const char* label, int n, const std::string& plan, tracker::SamplerServices services,
                   const cache::SharedCache& cache) {
  tracker::SamplerInputs in;
  in.plan = plan;
  in.session_id = "bench-session";
  in.tracking_active.set(true);
  in.counters = std::make_shared<tracker::ActivityCounters>();
  in.interval_ms = 1000;  // one tick per sample
  in.cache = cache;
  in.generation = std::make_shared<tracker::SamplerGeneration>();
  int ticks = 0;
  FlagCell active = in.tracking_active;
  auto counters = in.counters;
  services.sleep = [&](std::chrono::milliseconds) {
    counters->key_presses += 3;
    counters->mouse_clicks += 1;
    counters->active_seconds += 1;
    if (++ticks > n) active.set(false);
  };
  auto t0 = std::chrono::steady_clock::now();
  double c0 = thread_cpu_seconds();
  tracker::run_sample_loop(in, services, in.generation->begin());
  double wall = seconds_since(t0);
  double cpu = thread_cpu_seconds() - c0;
  std::printf("%s: %.1f us wall, %.1f us CPU per sample (%d samples)\n", label, wall * 1e6 / n, cpu * 1e6 / n,
              n);
}

}  // namespace

int main() {
  testing::Xvfb xvfb(1920, 1080);
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  bench_listener(xvfb.display());

  fs::path dir = fs::temp_directory_path() / ("velgrove-tracker-bench-" + std::to_string(getpid()));
  auto db = cache::open_cache_db(dir / "Velgrove" / "tracker_cache.sqlite", std::chrono::system_clock::now());
  if (!db.ok()) {
    std::fprintf(stderr, "cache: %s\n", db.error().detail.c_str());
    return 1;
  }
  auto cache = cache::make_cache_handle(std::move(db.value()));
  auto sink = std::make_shared<NullSink>();

  // A foreground window of this process, as a window manager would announce it.
  Display* d = XOpenDisplay(xvfb.display().c_str());
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 100, 0, 0, 0);
  long pid = getpid();
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  const char title[] = "Pull requests - example.org - Chromium";
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title), sizeof title - 1);
  long id = static_cast<long>(w);
  XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&id), 1);
  XSync(d, False);

  // Probes excluded: the counts, the figures, the event's JSON and the cache insert.
  tracker::SamplerServices base;
  base.events = sink;
  base.now = [] { return std::chrono::system_clock::now(); };
  base.active_window = [] { return tracker::ActiveWindow{}; };
  base.browser_domain = [](const tracker::ActiveWindow&) { return std::string(); };
  base.sync_pass = [] {};
  base.post_samples = [](const std::string&, const std::optional<std::string>&) {};
  bench_samples("sample, probes excluded (plan Basic)", 2000, "Basic", base, cache);

  // Probes included: the real window query every sample; the address helper every sample as
  // if the browser's title changed each time (the worst case; the sampler skips it otherwise).
  auto query = std::make_shared<platform::X11ForegroundWindow>();
  auto probe = std::make_shared<platform::AtspiAddressProbe>(VELGROVE_URL_PROBE);
  int serial = 0;
  tracker::SamplerServices full = base;
  full.active_window = [query, &serial] {
    auto w = tracker::get_active_window_info(*query);
    w.app_name = "Chromium";  // this process stands in for a browser
    w.window_title += " " + std::to_string(++serial);
    return w;
  };
  full.browser_domain = [probe](const tracker::ActiveWindow& w) {
    return tracker::detect_browser_domain(w.app_name, w.window_title, w.pid, *probe);
  };
  bench_samples(
      "sample, window query only (title unchanged)", 500, "Premium",
      [&] {
        auto s = base;
        s.active_window = [query] { return tracker::get_active_window_info(*query); };
        return s;
      }(),
      cache);
  bench_samples("sample, window query + address helper (no accessibility bus)", 50, "Premium", full, cache);

#ifdef VELGROVE_A11Y_WINDOW
  bench_address_helper_on_bus(VELGROVE_URL_PROBE, VELGROVE_A11Y_WINDOW);
#else
  bench_address_helper_on_bus(VELGROVE_URL_PROBE, nullptr);
#endif

  XCloseDisplay(d);
  cache.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
