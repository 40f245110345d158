// shell_test_host — runs the real shell with a test page folder and prints what happens, one line each:
// "LOADED", "REPORT <json>", "SECOND <json>", "DIALOG_SHOWN", "DIALOG_CLOSED", "VISIBILITY <state>". Commands
// of the page: echo, fail, later (answered from another thread), emit (an event from another thread), report,
// dialog, visibility (the page's visibility state changed), quit.
// Usage: shell_test_host <page folder> [--quit-after-report]
// With --quit-after-report the host starts busy worker threads after the report and then exits with 0
// while they still run, as the program does on quit.
#include "config/app_config.h"
#include "shell/gtk_shell.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

using namespace velgrove;

namespace {

void print_line(const std::string& line) {
  std::cout << line << std::endl;
}

config::AssetSet load_folder(const std::filesystem::path& folder) {
  std::vector<config::AssetEntry> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    entries.push_back({"/" + std::filesystem::relative(entry.path(), folder).generic_string(), bytes.str(),
                       config::AssetEncoding::identity});
  }
  return config::AssetSet(std::move(entries), {}, {});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: shell_test_host <page folder>\n";
    return 2;
  }
  shell::ShellOptions options;
  options.args.assign(argv, argv + argc);
  shell::GtkShell app(options);

  bool quit_after_report = argc > 2 && std::string(argv[2]) == "--quit-after-report";
  shell::ShellHandlers handlers;
  handlers.invoke = [quit_after_report](shell::Shell& s, const std::string& name, const OrderedJson& args, shell::Responder r) {
    if (name == "echo") {
      r.resolve(args);
    } else if (name == "fail") {
      r.reject("failed on purpose");
    } else if (name == "later") {
      std::thread([r] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        r.resolve(OrderedJson{{"late", true}});
      }).detach();
    } else if (name == "emit") {
      std::string event = args.value("event", "");
      OrderedJson payload = args.contains("payload") ? args["payload"] : OrderedJson();
      r.resolve(nullptr);
      std::thread([&s, event, payload] { s.emit(event, payload); }).detach();
    } else if (name == "report") {
      print_line("REPORT " + dump_json(args));
      r.resolve(nullptr);
      if (quit_after_report) {
        for (int i = 0; i < 4; ++i) {
          std::thread([&s, i] {
            for (;;) {
              s.emit("busy", OrderedJson{{"worker", i}, {"text", std::string(64, 'x')}});
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
          }).detach();
        }
        std::thread([&s] {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          s.post([&s] { s.exit(0); });
        }).detach();
      }
    } else if (name == "dialog") {
      shell::MessageDialog dialog;
      dialog.kind = shell::MessageDialog::Kind::warning;
      dialog.title = "Inactivity Detected";
      dialog.message = "<b>not markup</b>";
      s.show_message_dialog(dialog, [] { print_line("DIALOG_CLOSED"); });
      print_line("DIALOG_SHOWN");
      r.resolve(nullptr);
    } else if (name == "visibility") {
      print_line("VISIBILITY " + args.value("state", ""));
      r.resolve(nullptr);
    } else if (name == "quit") {
      r.resolve(nullptr);
      s.post([&s] { s.exit(0); });
    } else {
      return false;
    }
    return true;
  };
  handlers.page_loaded = [](shell::Shell& s) {
    print_line("LOADED");
    // VELGROVE_TEST_NOTIFY: show one notification with this body once the page is there.
    if (const char* body = std::getenv("VELGROVE_TEST_NOTIFY")) {
      auto shown = s.notify("Velgrove — Test", body);
      print_line(shown ? std::string("NOTIFY ok") : "NOTIFY error " + shown.error().detail);
    }
  };
  handlers.second_instance = [](shell::Shell& s, const std::vector<std::string>& args, const std::string& cwd) {
    print_line("SECOND " + dump_json(OrderedJson{{"args", args}, {"cwd", cwd}}));
    using Kind = shell::WindowRequest::Kind;
    for (auto kind : {Kind::unminimize, Kind::show, Kind::set_focus}) s.window_request("main", {kind});
  };

  auto context = config::build_app_context(load_folder(argv[1]));
  auto ran = app.run(std::move(context), std::move(handlers));
  if (!ran) {
    std::cerr << "error while running the test host: " << ran.error().detail << "\n";
    shell::exit_process(101);
  }
  shell::exit_process(0);
}
