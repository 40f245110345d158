// platform/unicode_text.h — Unicode character classes and case mapping on UTF-8 text; pure, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velgrove::platform {

// Full Unicode lower-casing (a character may become several). Invalid bytes become U+FFFD.
std::string utf8_lower(std::string_view text);

// Splits valid UTF-8 into its code points with their byte spans; invalid bytes become U+FFFD
// spans of one byte.
struct CodePoint {
  char32_t value;
  size_t offset;
  size_t length;
};
std::vector<CodePoint> utf8_code_points(std::string_view text);

// A letter or a number (any Unicode category L* or N*, and the marks that the Alphabetic
// property includes).
bool is_alphanumeric(char32_t c);

// Unicode white space (the White_Space property).
bool is_white_space(char32_t c);

}  // namespace velgrove::platform
