// Asset lookup, request resolution with its fallbacks, content types and the policy header.
#include "config/app_config.h"
#include "config/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <regex>

namespace velgrove::config {
namespace {

std::string brotli(const std::string& bytes) {
  size_t size = BrotliEncoderMaxCompressedSize(bytes.size()) + 64;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                    reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

std::string sha256_source(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char b64[64];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

const std::string kPolicy = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline';";

AssetSet sample_set(bool with_index = true) {
  std::vector<AssetEntry> entries = {
      {"/assets/app.css", brotli("body{}"), AssetEncoding::brotli},
      {"/assets/app.js", brotli("console.log(1)"), AssetEncoding::brotli},
      {"/about.html", brotli("<p>about</p>"), AssetEncoding::brotli},
      {"/docs/index.html", brotli("<p>docs</p>"), AssetEncoding::brotli},
      {"/a b.txt", "plain", AssetEncoding::identity},
      {"/broken.js", brotli("console.log(2)").substr(0, 5), AssetEncoding::brotli},
  };
  if (with_index) entries.push_back({"/index.html", brotli("<div id=root></div>"), AssetEncoding::brotli});
  return AssetSet(std::move(entries), {"'sha256-G'"}, {{"/index.html", {"'sha256-P'"}}});
}

TEST(ServeAsset, ResolvesPathsWithFallbacks) {
  struct Case {
    const char* path;
    const char* key;
    bool policy;
  };
  const Case cases[] = {
      {"/", "/index.html", true},
      {"", "/index.html", true},
      {"/index.html", "/index.html", true},
      {"/assets/app.css", "/assets/app.css", false},
      {"/assets/app.css/", "/assets/app.css", false},
      {"/assets/app%2Ecss", "/assets/app.css", false},
      {"/a%20b.txt", "/a b.txt", false},
      {"/about", "/about.html", true},
      {"/docs", "/docs/index.html", true},
      {"/docs/", "/docs/index.html", true},
      {"/no/such/route", "/index.html", true},
      {"/broken.js", "/index.html", true},  // an undecodable stream counts as missing
      {"/%ff", "/index.html", true},
  };
  AssetSet assets = sample_set();
  for (const auto& c : cases) {
    auto served = serve_asset(assets, kPolicy, c.path);
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->key, c.key) << c.path;
    EXPECT_EQ(served->csp.has_value(), c.policy) << c.path;
  }
  auto page = serve_asset(assets, kPolicy, "/");
  EXPECT_EQ(page->bytes, "<div id=root></div>");
  EXPECT_EQ(page->content_type, "text/html");
  // The page's own hashes come first, then the global list, inside script-src only.
  EXPECT_EQ(*page->csp,
            "default-src 'self'; script-src 'self' 'sha256-P' 'sha256-G'; style-src 'self' 'unsafe-inline';");
  EXPECT_EQ(serve_asset(assets, kPolicy, "/assets/app.css")->content_type, "text/css");
}

TEST(ServeAsset, FailsOnlyWithoutAStartPage) {
  AssetSet assets = sample_set(false);
  EXPECT_FALSE(serve_asset(assets, kPolicy, "/missing"));
  EXPECT_TRUE(serve_asset(assets, kPolicy, "/assets/app.js"));
}

TEST(ContentTypes, MatchTheFileKinds) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},   {"/assets/x.js", "text/javascript"}, {"/assets/x.css", "text/css"},
      {"/logo.png", "image/png"},     {"/header.svg", "image/svg+xml"},    {"/robots.txt", "text/plain"},
      {"/sitemap.xml", "application/xml"}, {"/blob", "application/octet-stream"},
  };
  for (const auto& [key, type] : cases) EXPECT_EQ(content_type_for(key), type) << key;
}

TEST(BrotliDecode, RejectsBrokenStreams) {
  std::string text(100000, 'x');
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  std::string packed = brotli(text);
  EXPECT_EQ(brotli_decode(packed), text);  // larger than the 4 KiB step, so several output rounds
  EXPECT_FALSE(brotli_decode(packed.substr(0, packed.size() / 2)));
  EXPECT_FALSE(brotli_decode(packed + "junk"));
  EXPECT_FALSE(brotli_decode("not brotli at all"));
  EXPECT_EQ(brotli_decode(brotli("")), "");
}

TEST(EmbeddedAssets, ServeTheStartPageWithTheScriptHashesOfTheEmbeddedScripts) {
  ASSERT_GE(sodium_init(), 0);
  const AssetSet& assets = embedded_assets();
  std::vector<std::string> expected;
  for (const auto& entry : assets.entries()) {
    auto bytes = assets.get(entry.key);
    ASSERT_TRUE(bytes) << entry.key << " does not decode";
    if (entry.key.ends_with(".js")) expected.push_back(sha256_source(*bytes));
  }
  auto page = serve_asset(assets, content_security_policy(), "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->key, "/index.html");
  std::string script_src = "script-src 'self'";
  for (const auto& h : expected) {
    EXPECT_EQ(h.size(), 53u);
    script_src += " " + h;
  }
  EXPECT_NE(page->csp->find(script_src + ";"), std::string::npos) << *page->csp;
  // Only the start page's own inline scripts could add more hashes; it has none.
  const std::string base = content_security_policy();
  EXPECT_EQ(std::count(page->csp->begin(), page->csp->end(), '\''),
            std::count(base.begin(), base.end(), '\'') + static_cast<long>(2 * expected.size()));
}

}  // namespace
}  // namespace velgrove::config
