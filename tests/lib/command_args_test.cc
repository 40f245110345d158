#include "lib/command_args.h"

#include <gtest/gtest.h>

namespace velgrove::lib {
namespace {

// Reads one argument of the given kind and gives the rejection text, or "" when it was accepted.
std::string read(const char* kind, const Json& args, const char* key = "k", bool bytes = false) {
  CommandArgs a("cmd", args, bytes);
  std::string k = kind;
  if (k == "text") { auto r = a.text(key); return r.ok() ? "" : r.error(); }
  if (k == "opt_text") { auto r = a.optional_text(key); return r.ok() ? "" : r.error(); }
  if (k == "bool") { auto r = a.boolean(key); return r.ok() ? "" : r.error(); }
  if (k == "opt_bool") { auto r = a.optional_boolean(key); return r.ok() ? "" : r.error(); }
  auto r = a.u32(key);
  return r.ok() ? "" : r.error();
}

TEST(CommandArgs, AcceptsOnlyTheExactKindOfEachArgument) {
  const std::string missing = "invalid args `k` for command `cmd`: command cmd missing required key k";
  struct Case {
    const char* kind;
    const char* args;
    std::string expected;  // "" = accepted
  } cases[] = {
      {"text", R"({"k":"x"})", ""},
      {"text", R"({"k":""})", ""},
      {"text", R"({})", missing},
      {"text", R"({"k":null})", "invalid args `k` for command `cmd`: invalid type: null, expected a string"},
      {"text", R"({"k":5})", "invalid args `k` for command `cmd`: invalid type: integer `5`, expected a string"},
      {"opt_text", R"({})", ""},
      {"opt_text", R"({"k":null})", ""},
      {"opt_text", R"({"k":true})", "invalid args `k` for command `cmd`: invalid type: boolean `true`, expected a string"},
      {"bool", R"({"k":false})", ""},
      {"bool", R"({"k":"true"})", "invalid args `k` for command `cmd`: invalid type: string \"true\", expected a boolean"},
      {"bool", R"({})", missing},
      {"opt_bool", R"({"k":null})", ""},
      {"opt_bool", R"({})", ""},
      {"opt_bool", R"({"k":"true"})", "invalid args `k` for command `cmd`: invalid type: string \"true\", expected a boolean"},
      {"u32", R"({"k":0})", ""},
      {"u32", R"({"k":10})", ""},
      {"u32", R"({"k":4294967295})", ""},
      {"u32", R"({"k":4294967296})", "invalid args `k` for command `cmd`: invalid value: integer `4294967296`, expected u32"},
      {"u32", R"({"k":-1})", "invalid args `k` for command `cmd`: invalid value: integer `-1`, expected u32"},
      {"u32", R"({"k":10.5})", "invalid args `k` for command `cmd`: invalid type: floating point `10.5`, expected u32"},
      {"u32", R"({"k":1e1})", "invalid args `k` for command `cmd`: invalid type: floating point `10.0`, expected u32"},
      {"u32", R"({"k":null})", "invalid args `k` for command `cmd`: invalid type: null, expected u32"},
      {"u32", R"({})", missing},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.kind, Json::parse(c.args)), c.expected) << c.kind << " " << c.args;
  }
}

TEST(CommandArgs, ByteBodiesFailEveryRead) {
  const std::string expected =
      "invalid args `k` for command `cmd`: command cmd expected a value for key k but the IPC call used a bytes payload";
  for (const char* kind : {"text", "opt_text", "bool", "opt_bool", "u32"}) {
    EXPECT_EQ(read(kind, Json(), "k", true), expected) << kind;
  }
}

}  // namespace
}  // namespace velgrove::lib
