// config/app_config.h — the compiled-in application configuration and the context built from it at start-up;
// immutable after start-up, readable from any thread.
#pragma once

#include "config/assets.h"
#include "config/permissions.h"
#include "common/json.h"
#include "common/version.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velgrove::config {

inline constexpr const char* kProductName = "Velgrove";
inline constexpr const char* kVersion = ::velgrove::kVersion;
inline constexpr const char* kIdentifier = "com.norvanta.velgrove";
inline constexpr const char* kMainWindowLabel = "main";

// The one window of the program.
struct WindowConfig {
  std::string label;
  std::string start_page;  // a key of the embedded assets, not a web address
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorated = true;
  bool visible = true;
  bool focus = true;
  bool always_on_top = false;
};

struct SemanticVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// Parses "MAJOR.MINOR.PATCH"; nothing when the text is not of that form.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string version_text;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of the minisign public-key file
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string csp;  // the policy before script hashes are added
  bool publish_global_page_object = true;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> icons;
  // Service settings: "notification" → null, "updater" → {endpoints, pubkey}.
  OrderedJson services;
  UpdaterSettings updater;
};

// Everything the shell needs to open the window and serve the page.
struct AppContext {
  AppConfig config;
  AssetSet assets;
  std::string default_window_icon_png;  // 32×32 RGBA image, PNG-encoded
  PackageInfo package;
  PermissionTable permissions;

  const WindowConfig* window(std::string_view label) const;
};

// The content-security policy text, directive by directive. connect-src allows the configured backend, the
// subdomains of its service and, when given, the backend address the program was started with (the
// VITE_SUPABASE_URL setting), each with its web-socket form for realtime channels. img-src allows the page's
// own and embedded images and those two backends alone (the members' pictures in their storage).
std::string content_security_policy(std::string_view runtime_backend_url = "");

// Builds the context from the compiled-in values, the given asset set and the backend address the program
// was started with (may be empty). Same result for the same input.
AppContext build_app_context(AssetSet assets, std::string_view runtime_backend_url = "");

// The asset set and icon compiled into this executable (generated at build time).
const AssetSet& embedded_assets();
std::string_view embedded_window_icon_png();

}  // namespace velgrove::config
