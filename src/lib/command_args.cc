// lib/command_args.cc — argument reading and the dispatcher's rejection texts.
#include "lib/command_args.h"

#include <fmt/format.h>

#include <limits>

namespace velgrove::lib {

CommandArgs::CommandArgs(std::string command, const Json& args, bool bytes_payload)
    : m_command(std::move(command)), m_args(args), m_bytes_payload(bytes_payload) {}

const Json* CommandArgs::member(const char* key) const {
  if (!m_args.is_object()) return nullptr;
  auto it = m_args.find(key);
  return it == m_args.end() ? nullptr : &*it;
}

std::string CommandArgs::reject(const char* key, const std::string& reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, m_command, reason);
}

std::string CommandArgs::missing(const char* key) const {
  if (m_bytes_payload) {
    return reject(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                   m_command, key));
  }
  return reject(key, fmt::format("command {} missing required key {}", m_command, key));
}

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", dump_json(value));
    case Json::value_t::string:
      return fmt::format("string {}", dump_json(value));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Result<std::string, std::string> CommandArgs::text(const char* key) const {
  const Json* v = m_bytes_payload ? nullptr : member(key);
  if (!v) return fail(missing(key));
  if (!v->is_string()) return fail(reject(key, fmt::format("invalid type: {}, expected a string", describe_json_value(*v))));
  return v->get<std::string>();
}

Result<std::optional<std::string>, std::string> CommandArgs::optional_text(const char* key) const {
  if (m_bytes_payload) return fail(missing(key));
  const Json* v = member(key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return fail(reject(key, fmt::format("invalid type: {}, expected a string", describe_json_value(*v))));
  return std::optional<std::string>(v->get<std::string>());
}

Result<bool, std::string> CommandArgs::boolean(const char* key) const {
  const Json* v = m_bytes_payload ? nullptr : member(key);
  if (!v) return fail(missing(key));
  if (!v->is_boolean()) return fail(reject(key, fmt::format("invalid type: {}, expected a boolean", describe_json_value(*v))));
  return v->get<bool>();
}

Result<std::optional<bool>, std::string> CommandArgs::optional_boolean(const char* key) const {
  if (m_bytes_payload) return fail(missing(key));
  const Json* v = member(key);
  if (!v || v->is_null()) return std::optional<bool>{};
  if (!v->is_boolean()) return fail(reject(key, fmt::format("invalid type: {}, expected a boolean", describe_json_value(*v))));
  return std::optional<bool>(v->get<bool>());
}

Result<uint32_t, std::string> CommandArgs::u32(const char* key) const {
  const Json* v = m_bytes_payload ? nullptr : member(key);
  if (!v) return fail(missing(key));
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  if (v->is_number_unsigned()) {
    const uint64_t n = v->get<uint64_t>();
    if (n <= kMax) return static_cast<uint32_t>(n);
    return fail(reject(key, fmt::format("invalid value: integer `{}`, expected u32", n)));
  }
  if (v->is_number_integer()) {  // negative: nlohmann keeps non-negative integers as unsigned
    return fail(reject(key, fmt::format("invalid value: integer `{}`, expected u32", v->get<int64_t>())));
  }
  return fail(reject(key, fmt::format("invalid type: {}, expected u32", describe_json_value(*v))));
}

}  // namespace velgrove::lib
