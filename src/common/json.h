// common/json.h — the two JSON flavours: sorted keys for backend bodies, field order for events and results;
// plain values and pure functions, any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace velgrove {

// Backend bodies are built as maps, so their keys go out in alphabetical order.
using Json = nlohmann::json;
// Event payloads and command results keep the order their fields were added in.
using OrderedJson = nlohmann::ordered_json;

// Serialises compactly; text that is not valid UTF-8 has each bad sequence replaced by U+FFFD
// instead of throwing.
inline std::string dump_json(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
inline std::string dump_json(const OrderedJson& j) {
  return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// Returns `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace velgrove
