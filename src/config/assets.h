// config/assets.h — the page's files as the shell serves them: lookup with fallbacks, content types and
// the content-security policy of HTML pages; immutable, usable from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velgrove::config {

enum class AssetEncoding { brotli, identity };

struct AssetEntry {
  std::string key;   // path from the page folder's root, beginning with "/"
  std::string data;  // the file's bytes in `encoding`
  AssetEncoding encoding = AssetEncoding::brotli;
};

// The page's files and their script hashes (CSP hash sources such as "'sha256-…'").
class AssetSet {
 public:
  AssetSet() = default;
  AssetSet(std::vector<AssetEntry> entries, std::vector<std::string> global_hashes,
           std::map<std::string, std::vector<std::string>> page_hashes);

  // The uncompressed bytes of the asset; nothing when the key is unknown or its stream does not decode.
  // A key without its leading "/" is matched as if it had one.
  std::optional<std::string> get(std::string_view key) const;
  // The hash sources for a page: its own inline-script hashes, then the global list.
  std::vector<std::string> hashes_for(std::string_view key) const;
  const std::vector<AssetEntry>& entries() const { return m_entries; }

 private:
  std::vector<AssetEntry> m_entries;  // sorted by key
  std::vector<std::string> m_global_hashes;
  std::map<std::string, std::vector<std::string>> m_page_hashes;
};

// One answer of the page's origin.
struct ServedAsset {
  std::string key;
  std::string bytes;
  std::string content_type;
  std::optional<std::string> csp;  // the "Content-Security-Policy" header value, HTML pages only
};

// Resolves a request path of the page's origin (escapes undecoded, no query) to an asset: the path itself,
// then with ".html", then with "/index.html", then "index.html". Nothing only when no step hits.
std::optional<ServedAsset> serve_asset(const AssetSet& assets, std::string_view csp, std::string_view path);

// Percent-decodes `text`; invalid UTF-8 in the result becomes U+FFFD.
std::string percent_decode(std::string_view text);
std::string content_type_for(std::string_view key);
// Adds the hash sources to the "script-src" directive of `csp`.
std::string csp_with_script_hashes(std::string_view csp, const std::vector<std::string>& hashes);

// Decodes a whole Brotli stream; nothing when it is broken or truncated.
std::optional<std::string> brotli_decode(std::string_view compressed);

}  // namespace velgrove::config
