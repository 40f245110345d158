#include "common/console.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace velgrove {
namespace {

TEST(Console, CaptureSeesWholeLinesOnTheirStreams) {
  std::vector<std::pair<Stream, std::string>> lines;
  {
    ConsoleCapture capture([&](Stream s, std::string_view l) { lines.emplace_back(s, std::string(l)); });
    log_out("[cache] ✅ {} rows", 3);
    log_err("[cache] DB init error: {}", "disk I/O error");
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::make_pair(Stream::Out, std::string("[cache] ✅ 3 rows")));
  EXPECT_EQ(lines[1], std::make_pair(Stream::Err, std::string("[cache] DB init error: disk I/O error")));
}

TEST(Console, LinesFromManyThreadsNeverInterleave) {
  std::vector<std::string> lines;
  {
    ConsoleCapture capture([&](Stream, std::string_view l) { lines.emplace_back(l); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 100; ++i) log_out("[tracker] thread {} line {}", t, i);
      });
    }
    for (auto& th : threads) th.join();
  }
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) EXPECT_EQ(l.rfind("[tracker] thread ", 0), 0u) << l;
}

}  // namespace
}  // namespace velgrove
