// asset_gen — build step that embeds the page folder (and the window icon) into a generated C++ source.
// Usage: asset_gen <output.cc> <page folder> <icon.png> [--require-page]
// Every file of the page folder is stored as a Brotli stream keyed by "/<relative path>"; script files get a
// SHA-256 hash source, HTML pages one per inline script. When the folder is missing or has no index.html, a
// minimal placeholder start page is embedded instead, unless --require-page (release builds) asks for a
// built page: an index.html that loads its script from the folder's assets/. The output is rewritten only
// when an input changed.
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kPlaceholder =
    "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\" />\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\" />\n"
    "<title>Velgrove (by Norvanta)</title>\n</head>\n<body>\n<div id=\"root\">Velgrove</div>\n</body>\n</html>\n";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string hash_source(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

// Contents of every <script> element without a src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  std::string lower = html;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  size_t pos = 0;
  while ((pos = lower.find("<script", pos)) != std::string::npos) {
    size_t tag_end = lower.find('>', pos);
    if (tag_end == std::string::npos) break;
    std::string tag = lower.substr(pos, tag_end - pos);
    size_t close = lower.find("</script", tag_end);
    if (close == std::string::npos) break;
    bool has_src = tag.find(" src=") != std::string::npos || tag.find("\tsrc=") != std::string::npos ||
                   tag.find("\nsrc=") != std::string::npos;
    if (!has_src) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close + 1;
  }
  return out;
}

std::string compress(const std::string& bytes) {
  size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

// A string literal with octal escapes (safe against following digits), split into lines.
void write_literal(std::ostream& out, const std::string& bytes) {
  out << "std::string_view(\n\"";
  size_t column = 0;
  for (unsigned char c : bytes) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\%03o", c);
    out << buf;
    if (++column == 40) {
      out << "\"\n\"";
      column = 0;
    }
  }
  out << "\", " << bytes.size() << ")";
}

std::string cpp_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Whether the folder holds what the page's build makes: index.html loading a script of assets/.
bool is_built_page(const std::map<std::string, fs::path>& files) {
  auto index = files.find("/index.html");
  if (index == files.end()) return false;
  const std::string html = read_file(index->second);
  const std::string attribute = "src=\"";
  const std::string marker = attribute + "/assets/";
  for (size_t at = html.find(marker); at != std::string::npos; at = html.find(marker, at + 1)) {
    size_t start = at + attribute.size();
    size_t end = html.find('"', start);
    if (end == std::string::npos) break;
    std::string key = html.substr(start, end - start);
    if (key.ends_with(".js") && files.count(key)) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const bool require_page = argc == 5 && std::string(argv[4]) == "--require-page";
  if (argc != 4 && !require_page) {
    std::cerr << "usage: asset_gen <output.cc> <page folder> <icon.png> [--require-page]\n";
    return 2;
  }
  try {
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
    fs::path output = argv[1];
    fs::path folder = argv[2];
    fs::path icon = argv[3];

    // Inputs, sorted by key, and a stamp describing them.
    std::map<std::string, fs::path> files;
    if (fs::is_directory(folder)) {
      for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        files["/" + fs::relative(entry.path(), folder).generic_string()] = entry.path();
      }
    }
    bool placeholder = files.find("/index.html") == files.end();
    if (require_page && !is_built_page(files))
      throw std::runtime_error(folder.string() +
                               " holds no built page (an index.html that loads its script from assets/); "
                               "a release embeds the page scripts/package-deb builds");
    std::ostringstream stamp;
    stamp << "v1 placeholder=" << placeholder << "\n";
    for (const auto& [key, path] : files) {
      stamp << key << " " << fs::file_size(path) << " " << fs::last_write_time(path).time_since_epoch().count()
            << "\n";
    }
    stamp << icon.string() << " " << fs::file_size(icon) << " " << fs::last_write_time(icon).time_since_epoch().count()
          << "\n";
    fs::path stamp_path = output.string() + ".stamp";
    if (fs::exists(output) && fs::exists(stamp_path) && read_file(stamp_path) == stamp.str()) return 0;

    std::map<std::string, std::string> contents;
    for (const auto& [key, path] : files) contents[key] = read_file(path);
    if (placeholder) contents["/index.html"] = kPlaceholder;

    std::vector<std::string> global_hashes;
    std::map<std::string, std::vector<std::string>> page_hashes;
    for (const auto& [key, bytes] : contents) {
      if (key.ends_with(".js") || key.ends_with(".mjs")) global_hashes.push_back(hash_source(bytes));
      if (key.ends_with(".html")) {
        auto& list = page_hashes[key];
        for (const auto& script : inline_scripts(bytes)) list.push_back(hash_source(script));
      }
    }

    std::ostringstream out;
    out << "// Generated by asset_gen from the page folder; do not edit.\n"
        << "#include \"config/app_config.h\"\n\n"
        << "namespace velgrove::config {\n\n"
        << "const AssetSet& embedded_assets() {\n"
        << "  static const AssetSet assets(\n    {\n";
    for (const auto& [key, bytes] : contents) {
      out << "      AssetEntry{" << cpp_string(key) << ", std::string(";
      write_literal(out, compress(bytes));
      out << "), AssetEncoding::brotli},\n";
    }
    out << "    },\n    {";
    for (const auto& h : global_hashes) out << cpp_string(h) << ", ";
    out << "},\n    {";
    for (const auto& [key, list] : page_hashes) {
      out << "{" << cpp_string(key) << ", {";
      for (const auto& h : list) out << cpp_string(h) << ", ";
      out << "}}, ";
    }
    out << "});\n  return assets;\n}\n\n"
        << "std::string_view embedded_window_icon_png() {\n  static const std::string_view icon = ";
    write_literal(out, read_file(icon));
    out << ";\n  return icon;\n}\n\n}  // namespace velgrove::config\n";

    fs::path temp = output.string() + ".tmp";
    {
      std::ofstream file(temp, std::ios::binary);
      file << out.str();
      if (!file) throw std::runtime_error("cannot write " + temp.string());
    }
    fs::rename(temp, output);
    std::ofstream(stamp_path, std::ios::binary) << stamp.str();
    std::cout << "asset_gen: embedded " << contents.size() << " page files" << (placeholder ? " (placeholder page)" : "")
              << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "asset_gen: " << e.what() << "\n";
    return 1;
  }
}
