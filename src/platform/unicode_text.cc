// platform/unicode_text.cc — the Unicode tables come from GLib; pure functions.
#include "platform/unicode_text.h"

#include <glib.h>

#include "common/json.h"

namespace velgrove::platform {

std::string utf8_lower(std::string_view text) {
  std::string valid = lossy_utf8(text);
  gchar* lower = g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size()));
  std::string out(lower);
  g_free(lower);
  return out;
}

std::vector<CodePoint> utf8_code_points(std::string_view text) {
  std::vector<CodePoint> out;
  size_t i = 0;
  while (i < text.size()) {
    const gchar* p = text.data() + i;
    gunichar c = g_utf8_get_char_validated(p, static_cast<gssize>(text.size() - i));
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      out.push_back({U'\uFFFD', i, 1});
      ++i;
      continue;
    }
    size_t len = static_cast<size_t>(g_utf8_next_char(p) - p);
    out.push_back({static_cast<char32_t>(c), i, len});
    i += len;
  }
  return out;
}

bool is_alphanumeric(char32_t c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_OTHER_LETTER:
    case G_UNICODE_TITLECASE_LETTER:
    case G_UNICODE_UPPERCASE_LETTER:
    case G_UNICODE_DECIMAL_NUMBER:
    case G_UNICODE_LETTER_NUMBER:
    case G_UNICODE_OTHER_NUMBER:
      return true;
    case G_UNICODE_SPACING_MARK:
    case G_UNICODE_NON_SPACING_MARK:
      // Vowel signs and similar marks inside words count as letters (Alphabetic property);
      // GLib has no table for that property, so the combining marks of scripts are accepted.
      return g_unichar_isalpha(c) || g_unichar_ismark(c);
    default:
      return false;
  }
}

bool is_white_space(char32_t c) {
  // GLib's isspace covers the Z* separators plus tab, line feed, vertical tab, form feed and
  // carriage return; White_Space adds U+0085 and excludes nothing else of note.
  return c == 0x85 || c == 0x0B || g_unichar_isspace(c);
}

}  // namespace velgrove::platform
