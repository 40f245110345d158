// The compiled-in configuration: identity, the window, the policy text and the updater settings.
#include "config/app_config.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "common/version.h"

namespace velgrove::config {
namespace {

TEST(AppContext, DeclaresTheOneWindowMain) {
  AppContext context = build_app_context(AssetSet());
  EXPECT_EQ(context.config.product_name, "Velgrove");
  EXPECT_EQ(context.config.identifier, "com.norvanta.velgrove");
  // The version of project(velgrove VERSION …), parsed for the package information.
  EXPECT_EQ(context.config.version, velgrove::kVersion);
  EXPECT_EQ(context.package.version_text, velgrove::kVersion);
  EXPECT_EQ(context.package.version, parse_semantic_version(velgrove::kVersion));
  EXPECT_NE(context.package.version, SemanticVersion{});
  EXPECT_EQ(context.package.description, "Norvanta Time Tracker — Desktop App");
  ASSERT_EQ(context.config.windows.size(), 1u);
  const WindowConfig* main = context.window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(context.window("Main"), nullptr);
  EXPECT_EQ(main->title, "Velgrove");
  EXPECT_EQ(main->start_page, "index.html");
  EXPECT_EQ(std::make_pair(main->width, main->height), std::make_pair(440, 700));
  EXPECT_EQ(std::make_pair(main->min_width, main->min_height), std::make_pair(360, 560));
  EXPECT_TRUE(main->center && main->resizable && main->maximizable && main->visible && !main->always_on_top);
  // The window icon is a 32×32 PNG.
  const std::string& icon = context.default_window_icon_png;
  ASSERT_GT(icon.size(), 24u);
  EXPECT_EQ(icon.substr(1, 3), "PNG");
  EXPECT_EQ(static_cast<unsigned char>(icon[19]), 32);
  EXPECT_EQ(static_cast<unsigned char>(icon[23]), 32);
}

TEST(AppContext, PolicyListsTheDirectivesInOrder) {
  std::string csp = content_security_policy();
  EXPECT_TRUE(csp.starts_with("default-src 'self'; img-src 'self' data: https://velgrove.supabase.co; "
                              "script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self' https://"))
      << csp;
  EXPECT_NE(csp.find(" https://*.supabase.co wss://*.supabase.co "), std::string::npos) << csp;
  EXPECT_TRUE(csp.ends_with(" https://*; font-src 'self' data: https://*;")) << csp;
}

TEST(AppContext, PolicyAllowsTheBackendTheProgramWasStartedWith) {
  const std::string base = content_security_policy();
  struct Case {
    const char* url;
    const char* added;  // nullptr: the policy stays as it is
  };
  const Case cases[] = {
      {"http://127.0.0.1:54321", " http://127.0.0.1:54321 ws://127.0.0.1:54321 https://*;"},
      {"https://abc.example.org/rest", " https://abc.example.org wss://abc.example.org https://*;"},
      {"", nullptr},
      {"ftp://x", nullptr},
      {"http://x; script-src *", nullptr},  // nothing but an origin reaches the policy
      {"http://x'", nullptr},
  };
  for (const auto& c : cases) {
    std::string csp = content_security_policy(c.url);
    if (c.added) {
      EXPECT_NE(csp.find(c.added), std::string::npos) << csp;
    } else {
      EXPECT_EQ(csp, base) << c.url;
    }
  }
  EXPECT_EQ(build_app_context(AssetSet(), "http://127.0.0.1:1").config.csp, content_security_policy("http://127.0.0.1:1"));
  // Its signed images too, and images from nowhere else (mended: img-src allowed every https host).
  struct Images {
    const char* url;
    const char* img_src;
  };
  for (const auto& [url, img_src] : {
           Images{"http://127.0.0.1:54321", "img-src 'self' data: https://velgrove.supabase.co http://127.0.0.1:54321; "},
           Images{"https://abc.example.org/x", "img-src 'self' data: https://velgrove.supabase.co https://abc.example.org; "},
           Images{"https://velgrove.supabase.co", "img-src 'self' data: https://velgrove.supabase.co; "},
           Images{"", "img-src 'self' data: https://velgrove.supabase.co; "},
           Images{"http://x; img-src *", "img-src 'self' data: https://velgrove.supabase.co; "},
       }) {
    EXPECT_NE(content_security_policy(url).find(img_src), std::string::npos) << url << ": " << content_security_policy(url);
  }
}

TEST(AppContext, UpdaterSettingsAreUsable) {
  AppContext context = build_app_context(AssetSet());
  const auto& updater = context.config.services["updater"];
  EXPECT_TRUE(context.config.services["notification"].is_null());
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  std::string endpoint = updater["endpoints"][0];
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with("/releases/latest/download/latest.json"));
  std::string pubkey = updater["pubkey"];
  ASSERT_EQ(pubkey.size(), 152u);
  ASSERT_GE(sodium_init(), 0);
  unsigned char decoded[200];
  size_t length = 0;
  ASSERT_EQ(sodium_base642bin(decoded, sizeof decoded, pubkey.data(), pubkey.size(), nullptr, &length, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  std::string file(reinterpret_cast<char*>(decoded), length);
  EXPECT_TRUE(file.starts_with("untrusted comment: minisign public key ")) << file;
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2);
}

TEST(SemanticVersion, ParsesOnlyThreeNumbers) {
  EXPECT_EQ(parse_semantic_version("2.0.57"), (SemanticVersion{2, 0, 57}));
  for (const char* bad : {"", "2.0", "2.0.57.0", "v2.0.57", "2.0.x", "2..57", "2.0.57-"}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
}

}  // namespace
}  // namespace velgrove::config
