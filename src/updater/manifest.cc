// updater/manifest.cc — reading latest.json.
#include "updater/manifest.h"

#include <fmt/format.h>

#include "common/json.h"
#include "updater/semver.h"

namespace velgrove::updater {
namespace {

Error malformed(std::string_view why) {
  return Error{Error::Code::Parse, fmt::format("the update manifest is malformed: {}", why)};
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return malformed("not JSON");
  if (!j.is_object()) return malformed("not a JSON object");
  Manifest m;
  auto version = j.find("version");
  if (version == j.end() || !version->is_string()) return malformed("\"version\" is missing or not a text");
  m.version = version->get<std::string>();
  if (auto v = SemVer::parse(m.version); !v) return malformed(v.error().detail);
  for (auto [key, field] : {std::pair{"notes", &m.notes}, std::pair{"pub_date", &m.pub_date}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return malformed(fmt::format("\"{}\" is not a text", key));
    *field = it->get<std::string>();
  }
  auto platforms = j.find("platforms");
  if (platforms == j.end() || !platforms->is_object())
    return malformed("\"platforms\" is missing or not an object");
  for (const auto& [name, entry] : platforms->items()) {
    if (!entry.is_object()) return malformed(fmt::format("platform \"{}\" is not an object", name));
    auto url = entry.find("url");
    auto sig = entry.find("signature");
    if (url == entry.end() || !url->is_string() || sig == entry.end() || !sig->is_string())
      return malformed(fmt::format("platform \"{}\" lacks a text \"url\" or \"signature\"", name));
    m.platforms.emplace(name, PlatformEntry{url->get<std::string>(), sig->get<std::string>()});
  }
  return m;
}

}  // namespace velgrove::updater
