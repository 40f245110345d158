#include "common/json.h"

#include <gtest/gtest.h>

namespace velgrove {
namespace {

TEST(LossyUtf8, ReplacesEachBrokenSequenceOnce) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x9C\x85", "caf\xC3\xA9 \xE2\x9C\x85"},             // valid 2- and 3-byte
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                             // valid 4-byte
      {"a\xFFz", "a\xEF\xBF\xBDz"},                                         // never valid byte
      {"a\xC3z", "a\xEF\xBF\xBDz"},                                         // truncated in the middle
      {"end\xE2\x9C", "end\xEF\xBF\xBD"},                                   // truncated at the end
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                             // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},             // surrogate half
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
}

TEST(Json, BackendBodiesSortKeysWhileResultsKeepFieldOrder) {
  Json body;
  body["session_id"] = "s";
  body["idle"] = false;
  body["app_name"] = "x";
  EXPECT_EQ(dump_json(body), R"({"app_name":"x","idle":false,"session_id":"s"})");

  OrderedJson result;
  result["status"] = "running";
  result["session_id"] = "s";
  EXPECT_EQ(dump_json(result), R"({"status":"running","session_id":"s"})");
}

TEST(Json, DumpDoesNotThrowOnInvalidUtf8) {
  Json j = std::string("bad\xFF");
  EXPECT_EQ(dump_json(j), "\"bad\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace velgrove
