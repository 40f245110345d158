// shell_bench — start-up cost of the desktop shell with the embedded page: time from process start to the
// page's load event, and resident memory of the native process and of its whole process tree (the web
// view's helper processes included) once the page has loaded. Each run is a fresh child process.
// Usage: shell_bench [runs]   (needs DISPLAY)
#include "config/app_config.h"
#include "shell/gtk_shell.h"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace velgrove;

namespace {

// Seconds since boot at which this process started.
double process_start_seconds() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;  // field 22: start time in clock ticks
  return std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double uptime_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// A "Key: value kB" field of a /proc file, in KiB.
long proc_kib(pid_t pid, const char* file, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return 0;
}

std::vector<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* e = readdir(dir)) {
      pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      size_t close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(text.substr(close + 2));
      std::string state;
      pid_t ppid = 0;
      fields >> state >> ppid;
      children.emplace(ppid, pid);
    }
    closedir(dir);
  }
  std::vector<pid_t> out, queue = {root};
  while (!queue.empty()) {
    pid_t p = queue.back();
    queue.pop_back();
    out.push_back(p);
    auto [a, b] = children.equal_range(p);
    for (auto it = a; it != b; ++it) queue.push_back(it->second);
  }
  return out;
}

int child_run() {
  shell::ShellOptions options;
  options.single_instance = false;
  shell::GtkShell app(options);
  shell::ShellHandlers handlers;
  handlers.page_loaded = [](shell::Shell& s) {
    double load_ms = (uptime_seconds() - process_start_seconds()) * 1000.0;
    // Let the page settle a moment so the helper processes' memory counts what the page needs.
    s.post([&s, load_ms] {
      usleep(500 * 1000);
      long native_rss = proc_kib(getpid(), "status", "VmRSS:");
      long native_pss = proc_kib(getpid(), "smaps_rollup", "Pss:");
      long tree_rss = 0, tree_pss = 0;
      auto tree = descendants(getpid());
      for (pid_t p : tree) {
        tree_rss += proc_kib(p, "status", "VmRSS:");
        tree_pss += proc_kib(p, "smaps_rollup", "Pss:");
      }
      std::printf("%.1f %ld %ld %ld %ld %zu\n", load_ms, native_rss, native_pss, tree_rss, tree_pss, tree.size());
      std::fflush(stdout);
      s.exit(0);
    });
  };
  auto ran = app.run(config::build_app_context(config::embedded_assets()), std::move(handlers));
  if (!ran) std::cerr << "shell_bench: " << ran.error().detail << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--child") return child_run();
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  char tmpl[] = "/tmp/velgrove-shell-bench-XXXXXX";
  std::filesystem::path home = mkdtemp(tmpl);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
  unsetenv("APPDATA");

  std::vector<double> load;
  std::vector<long> native, native_pss, tree, pss;
  size_t processes = 0;
  for (int i = 0; i < runs; ++i) {
    std::string command = std::string("'") + argv[0] + "' --child";
    FILE* pipe = popen(command.c_str(), "r");
    double l = 0;
    long n = 0, np = 0, t = 0, p = 0;
    size_t count = 0;
    if (!pipe || std::fscanf(pipe, "%lf %ld %ld %ld %ld %zu", &l, &n, &np, &t, &p, &count) != 6) {
      std::cerr << "shell_bench: run " << i + 1 << " failed\n";
      if (pipe) pclose(pipe);
      return 1;
    }
    pclose(pipe);
    load.push_back(l);
    native.push_back(n);
    native_pss.push_back(np);
    tree.push_back(t);
    pss.push_back(p);
    processes = count;
  }
  std::filesystem::remove_all(home);
  auto median = [](auto v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("shell_bench: %d runs, %zu processes in the tree after load (first run includes a cold data folder)\n",
              runs, processes);
  std::printf("  process start -> page load event: median %.0f ms (min %.0f, max %.0f)\n", median(load),
              *std::min_element(load.begin(), load.end()), *std::max_element(load.begin(), load.end()));
  std::printf("  resident memory, native process:  median %.1f MiB (proportional set size %.1f MiB)\n",
              median(native) / 1024.0, median(native_pss) / 1024.0);
  std::printf("  resident memory, process tree:    median %.1f MiB (proportional set size %.1f MiB)\n",
              median(tree) / 1024.0, median(pss) / 1024.0);
  return 0;
}
