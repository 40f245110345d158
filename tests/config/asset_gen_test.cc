// The build step that embeds the page: a release build stops unless the folder holds a built page,
// other builds fall back to a placeholder.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "support/temp_dir.h"

namespace velgrove::config {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Runs the generator of this build on `page`; answers its exit status.
int embed(const fs::path& work, const fs::path& page, bool require_page) {
  const char* binary_dir = std::getenv("VELGROVE_BINARY_DIR");
  const char* source_dir = std::getenv("VELGROVE_SOURCE_DIR");
  std::string command = "ASAN_OPTIONS=detect_leaks=0 '" + (fs::path(binary_dir) / "src/config/velgrove_asset_gen").string() +
                        "' '" + (work / "out.cc").string() + "' '" + page.string() + "' '" +
                        (fs::path(source_dir) / "icons/32x32.png").string() + "'" +
                        (require_page ? " --require-page" : "") + " >/dev/null 2>&1";
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(AssetGen, AReleaseEmbedsOnlyABuiltPage) {
  const std::string built_index =
      "<!doctype html><html><head><script type=\"module\" crossorigin src=\"/assets/index-Ab12.js\"></script>"
      "</head><body><div id=\"root\"></div></body></html>";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    int release_status;  // with --require-page; without it every case embeds something
  };
  for (const auto& [name, make, release_status] : std::vector<Case>{
           {"no folder", [](const fs::path&) {}, 1},
           {"no index.html", [](const fs::path& p) { write_file(p / "assets/index-Ab12.js", "x"); }, 1},
           {"a page without its script",
            [&](const fs::path& p) { write_file(p / "index.html", "<div id=\"root\">Velgrove</div>"); }, 1},
           {"a script that is not there", [&](const fs::path& p) { write_file(p / "index.html", built_index); }, 1},
           {"a built page",
            [&](const fs::path& p) {
              write_file(p / "index.html", built_index);
              write_file(p / "assets/index-Ab12.js", "console.log(1)");
            },
            0},
       }) {
    SCOPED_TRACE(name);
    testing::TempDir work("velgrove-asset-gen");
    make(work.path() / "page");
    EXPECT_EQ(embed(work.path(), work.path() / "page", true), release_status);
    EXPECT_EQ(embed(work.path(), work.path() / "page", false), 0);
    EXPECT_TRUE(fs::exists(work.path() / "out.cc"));
  }
}

}  // namespace
}  // namespace velgrove::config
