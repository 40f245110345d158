// tracker/sample_text.cc — text clean-up for the probes' results.
#include "tracker/sample_text.h"

#include <algorithm>

#include "common/json.h"

namespace velgrove::tracker {

std::string sample_text(std::string_view text) {
  std::string out = lossy_utf8(text);
  // In valid UTF-8 a zero byte is always the character U+0000 itself.
  out.erase(std::remove(out.begin(), out.end(), '\0'), out.end());
  return out;
}

}  // namespace velgrove::tracker
