// config/app_config.cc — the compiled-in configuration values.
#include "config/app_config.h"

#include "config/build_settings.h"

#include <charconv>

namespace velgrove::config {

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  unsigned* parts[3] = {&v.major, &v.minor, &v.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    if (p == end || *p < '0' || *p > '9') return std::nullopt;
    auto [next, ec] = std::from_chars(p, end, *parts[i]);
    if (ec != std::errc()) return std::nullopt;
    p = next;
    if (i < 2) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
  }
  if (p != end) return std::nullopt;
  return v;
}

namespace {

// "scheme://host[:port]" of an http(s) address, or nothing when it is not a plain one (so nothing but an
// origin can reach the policy text).
std::optional<std::pair<std::string, std::string>> http_origin(std::string_view url) {
  std::string scheme;
  if (url.starts_with("https://")) {
    scheme = "https";
  } else if (url.starts_with("http://")) {
    scheme = "http";
  } else {
    return std::nullopt;
  }
  std::string_view rest = url.substr(scheme.size() + 3);
  std::string_view host = rest.substr(0, rest.find('/'));
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == ':' || c == '[' || c == ']';
    if (!ok) return std::nullopt;
  }
  return std::make_pair(scheme, std::string(host));
}

// The backend's address for connect-src, with the matching web-socket address for its realtime channels.
std::string backend_sources(std::string_view url) {
  auto origin = http_origin(url);
  if (!origin) return "";
  const auto& [scheme, host] = *origin;
  return " " + scheme + "://" + host + " " + (scheme == "https" ? "wss://" : "ws://") + host;
}

}  // namespace

std::string content_security_policy(std::string_view runtime_backend_url) {
  std::string backend_domain = VELGROVE_BACKEND_DOMAIN;
  std::string connect = "'self'" + backend_sources(VELGROVE_BACKEND_URL);
  // The page's origin has its own scheme, so a host source without a scheme would match nothing of the
  // backend's: its subdomains are written with https and wss.
  connect += " https://*." + backend_domain + " wss://*." + backend_domain;
  std::string runtime = backend_sources(runtime_backend_url);
  if (!runtime.empty() && connect.find(runtime) == std::string::npos) connect += runtime;
  connect += " https://*";
  // Images are the page's own, embedded ones and the members' pictures in the backend's storage (signed
  // addresses of the configured backend, or of the one the program was started with): no other host learns
  // from an image who uses the program and when.
  std::string img = "'self' data:";
  for (std::string_view url : {std::string_view(VELGROVE_BACKEND_URL), runtime_backend_url}) {
    auto origin = http_origin(url);
    if (!origin) continue;
    const std::string source = origin->first + "://" + origin->second;
    if ((img + " ").find(" " + source + " ") == std::string::npos) img += " " + source;
  }
  return "default-src 'self'; "
         "img-src " + img + "; "
         "script-src 'self'; "
         "style-src 'self' 'unsafe-inline'; "
         "connect-src " + connect + "; "
         "font-src 'self' data: https://*;";
}

const WindowConfig* AppContext::window(std::string_view label) const {
  for (const auto& w : config.windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

AppContext build_app_context(AssetSet assets, std::string_view runtime_backend_url) {
  AppConfig config;
  config.product_name = kProductName;
  config.version = kVersion;
  config.identifier = kIdentifier;

  WindowConfig main;
  main.label = kMainWindowLabel;
  main.start_page = "index.html";
  main.title = "Velgrove";
  main.width = 440;
  main.height = 700;
  main.min_width = 360;
  main.min_height = 560;
  main.center = true;
  config.windows.push_back(main);

  config.csp = content_security_policy(runtime_backend_url);
  config.dev_url = "http://localhost:5174";
  config.frontend_dist = "../dist";
  config.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                  "icons/icon.ico"};

  config.updater.endpoints = {VELGROVE_UPDATER_ENDPOINT};
  config.updater.pubkey = VELGROVE_UPDATER_PUBKEY;
  config.services = OrderedJson::object();
  config.services["notification"] = nullptr;
  config.services["updater"] = {{"endpoints", config.updater.endpoints}, {"pubkey", config.updater.pubkey}};

  PackageInfo package;
  package.name = "Velgrove";
  package.version_text = kVersion;
  package.version = parse_semantic_version(kVersion).value_or(SemanticVersion{});
  package.authors = "Norvanta";
  package.description = "Norvanta Time Tracker — Desktop App";
  package.package_name = "norvanta-tracker";

  AppContext context{std::move(config), std::move(assets), std::string(embedded_window_icon_png()),
                     std::move(package), PermissionTable::for_main_window()};
  return context;
}

}  // namespace velgrove::config
