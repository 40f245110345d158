// config/assets.cc — asset lookup, request resolution and the policy header.
#include "config/assets.h"

#include "common/json.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace velgrove::config {

namespace {

std::string with_leading_slash(std::string_view key) {
  if (!key.empty() && key.front() == '/') return std::string(key);
  return "/" + std::string(key);
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

AssetSet::AssetSet(std::vector<AssetEntry> entries, std::vector<std::string> global_hashes,
                   std::map<std::string, std::vector<std::string>> page_hashes)
    : m_entries(std::move(entries)), m_global_hashes(std::move(global_hashes)), m_page_hashes(std::move(page_hashes)) {
  std::sort(m_entries.begin(), m_entries.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
}

std::optional<std::string> AssetSet::get(std::string_view key) const {
  std::string wanted = with_leading_slash(key);
  auto it = std::lower_bound(m_entries.begin(), m_entries.end(), wanted,
                             [](const AssetEntry& e, const std::string& k) { return e.key < k; });
  if (it == m_entries.end() || it->key != wanted) return std::nullopt;
  if (it->encoding == AssetEncoding::identity) return it->data;
  return brotli_decode(it->data);
}

std::vector<std::string> AssetSet::hashes_for(std::string_view key) const {
  std::vector<std::string> out;
  if (auto it = m_page_hashes.find(with_leading_slash(key)); it != m_page_hashes.end()) out = it->second;
  out.insert(out.end(), m_global_hashes.begin(), m_global_hashes.end());
  return out;
}

std::optional<std::string> brotli_decode(std::string_view compressed) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  out.reserve(compressed.size());
  constexpr size_t kChunk = 4096;
  uint8_t buffer[kChunk];
  const auto* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
  size_t available_in = compressed.size();
  for (;;) {
    uint8_t* next_out = buffer;
    size_t available_out = kChunk;
    BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buffer), kChunk - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // Trailing bytes after the stream mean the entry is corrupt.
      if (available_in != 0) return std::nullopt;
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // NEEDS_MORE_INPUT with nothing left is a truncated stream; ERROR is a broken one.
    return std::nullopt;
  }
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return lossy_utf8(out);
}

std::string content_type_for(std::string_view key) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},        {".htm", "text/html"},          {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".css", "text/css"},           {".png", "image/png"},
      {".svg", "image/svg+xml"},     {".json", "application/json"},  {".txt", "text/plain"},
      {".xml", "application/xml"},   {".ico", "image/vnd.microsoft.icon"}, {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".webp", "image/webp"},        {".gif", "image/gif"},
      {".woff", "font/woff"},        {".woff2", "font/woff2"},       {".ttf", "font/ttf"},
      {".wasm", "application/wasm"}, {".map", "application/json"},
  };
  for (const auto& [suffix, type] : kTypes) {
    if (ends_with(key, suffix)) return std::string(type);
  }
  return "application/octet-stream";
}

std::string csp_with_script_hashes(std::string_view csp, const std::vector<std::string>& hashes) {
  std::string policy(csp);
  if (hashes.empty()) return policy;
  std::string extra;
  for (const auto& h : hashes) extra += " " + h;
  size_t at = policy.find("script-src");
  if (at == std::string::npos) return policy + " script-src 'self'" + extra + ";";
  size_t end = policy.find(';', at);
  if (end == std::string::npos) return policy + extra;
  policy.insert(end, extra);
  return policy;
}

std::optional<ServedAsset> serve_asset(const AssetSet& assets, std::string_view csp, std::string_view path) {
  std::string_view trimmed = path;
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string decoded = percent_decode(trimmed);
  std::string key;
  if (decoded.empty()) {
    key = "index.html";
  } else {
    key = decoded.front() == '/' ? decoded.substr(1) : decoded;
  }
  const std::string candidates[] = {key, key + ".html", key + "/index.html", "index.html"};
  for (const auto& candidate : candidates) {
    auto bytes = assets.get(candidate);
    if (!bytes) continue;
    ServedAsset served;
    served.key = with_leading_slash(candidate);
    served.bytes = std::move(*bytes);
    served.content_type = content_type_for(served.key);
    if (ends_with(served.key, ".html")) served.csp = csp_with_script_hashes(csp, assets.hashes_for(served.key));
    return served;
  }
  return std::nullopt;
}

}  // namespace velgrove::config
