// lib/command_args.h — reads a command's typed arguments from the page's JSON argument object; main thread.
#pragma once

#include "common/json.h"
#include "common/result.h"

#include <cstdint>
#include <optional>
#include <string>

namespace velgrove::lib {

// Reads arguments of one invocation in the command's reading order. Each getter fails with the
// full rejection text ("invalid args `key` for command `name`: reason"); the caller stops at the
// first failure, so later arguments are never read.
class CommandArgs {
 public:
  // `args` is the argument object; a non-object (for example a raw byte payload) is passed as
  // `bytes_payload` = true and fails every read.
  CommandArgs(std::string command, const Json& args, bool bytes_payload = false);

  Result<std::string, std::string> text(const char* key) const;
  Result<std::optional<std::string>, std::string> optional_text(const char* key) const;
  Result<bool, std::string> boolean(const char* key) const;
  Result<std::optional<bool>, std::string> optional_boolean(const char* key) const;
  Result<uint32_t, std::string> u32(const char* key) const;

 private:
  // The member for `key`, or nullptr when it is absent.
  const Json* member(const char* key) const;
  std::string reject(const char* key, const std::string& reason) const;
  std::string missing(const char* key) const;

  std::string m_command;
  const Json& m_args;
  bool m_bytes_payload;
};

// How the reader describes a JSON value of the wrong kind: "string \"x\"", "floating point `10.5`", ...
std::string describe_json_value(const Json& value);

}  // namespace velgrove::lib
