// tests/updater/release_fixture.h — signed release fixtures made with Debian's minisign, a loopback
// release server, and recording fakes for the updater's collaborators. The server answers on its own
// thread; the fakes take calls from the updater's threads; the rest belongs to the test's thread.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/event_sink.h"
#include "common/json.h"
#include "support/loopback_http.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"
#include "updater/installer.h"
#include "updater/manifest.h"
#include "updater/updater.h"

extern char** environ;

namespace velgrove::updater::testing {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

inline std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Runs a program without a shell, its output discarded; answers its exit status.
inline int run(std::vector<std::string> argv) {
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class TempDir : public velgrove::testing::TempDir {
 public:
  TempDir() : velgrove::testing::TempDir("velgrove-updater-test") {}
};

// A fresh minisign key pair without a password.
struct KeyPair {
  fs::path secret;
  std::string pub_file;  // the public-key file's text
  std::string config() const { return base64(pub_file); }
};

inline KeyPair make_key(const fs::path& dir, const std::string& name) {
  KeyPair key{dir / (name + ".key"), {}};
  fs::path pub = dir / (name + ".pub");
  EXPECT_EQ(run({"minisign", "-G", "-W", "-p", pub.string(), "-s", key.secret.string()}), 0) << "minisign -G";
  key.pub_file = read_file(pub);
  return key;
}

// Signs `file` and answers the signature file's text.
inline std::string sign(const KeyPair& key, const fs::path& file, const std::string& trusted_comment,
                        bool legacy) {
  fs::path sig = file.string() + (legacy ? ".legacy.minisig" : ".minisig");
  std::vector<std::string> argv{"minisign", "-S",         "-s", key.secret.string(), "-m", file.string(),
                                "-x",       sig.string(), "-t", trusted_comment};
  if (legacy) argv.insert(argv.begin() + 2, "-l");
  EXPECT_EQ(run(argv), 0) << "minisign -S";
  return read_file(sig);
}

// A package-sized payload: several transfer pieces long, with every byte value.
inline std::string payload(size_t size = 300 * 1024) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return bytes;
}

// A release host on loopback: /latest.json, /pkg.deb (with Content-Length), /chunked.deb (without),
// /stall.deb (sends a little, then nothing), /drip.deb and /drip-chunked.deb (the package, slowly),
// /silent.deb (no answer at all), /missing.deb (404).
class ReleaseServer {
 public:
  ReleaseServer() {
    m_server.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(m_mutex);
      res.status = m_manifest_status;
      if (m_manifest_status != 204) res.set_content(m_manifest, "application/json");
    });
    m_server.Get("/pkg.deb", [this](const httplib::Request&, httplib::Response& res) {
      auto body = std::make_shared<std::string>(package());
      res.set_content_provider(body->size(), "application/vnd.debian.binary-package",
                               [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                 sink.write(body->data() + offset, std::min<size_t>(length, 16 * 1024));
                                 return true;
                               });
    });
    m_server.Get("/chunked.deb", [this](const httplib::Request&, httplib::Response& res) {
      auto body = std::make_shared<std::string>(package());
      res.set_chunked_content_provider("application/vnd.debian.binary-package",
                                       [body](size_t offset, httplib::DataSink& sink) {
                                         if (offset >= body->size()) {
                                           sink.done();
                                           return true;
                                         }
                                         size_t n = std::min<size_t>(body->size() - offset, 16 * 1024);
                                         sink.write(body->data() + offset, n);
                                         return true;
                                       });
    });
    m_server.Get("/stall.deb", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1 << 20, "application/vnd.debian.binary-package",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) {
                                   std::string start(100, 'x');
                                   sink.write(start.data(), start.size());
                                   return true;
                                 }
                                 while (!m_stopping)
                                   std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                 return false;
                               });
    });
    // The package at about 40 KB/s: steady enough for the stall rule, too slow for a floor rate.
    auto drip = [this](size_t offset, size_t, httplib::DataSink& sink) {
      const std::string body = package();
      if (offset >= body.size() || m_stopping) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return sink.write(body.data() + offset, std::min<size_t>(body.size() - offset, 2048));
    };
    m_server.Get("/drip.deb", [this, drip](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(package().size(), "application/vnd.debian.binary-package", drip);
    });
    m_server.Get("/drip-chunked.deb", [this, drip](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/vnd.debian.binary-package",
                                       [this, drip](size_t offset, httplib::DataSink& sink) {
                                         if (offset >= package().size()) {
                                           sink.done();
                                           return true;
                                         }
                                         return drip(offset, 0, sink);
                                       });
    });
    m_server.Get("/silent.deb", [this](const httplib::Request&, httplib::Response& res) {
      // Accepts the request and never answers it.
      while (!m_stopping) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      res.status = 500;
    });
    m_server.Get("/missing.deb", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    m_http.emplace(m_server);
  }
  ~ReleaseServer() {
    m_stopping = true;  // lets the stalled answers end, so that the server can stop
    m_http.reset();
  }

  std::string url(const std::string& path) const { return m_http->url(path); }

  void set_manifest(std::string body, int status = 200) {
    std::lock_guard lock(m_mutex);
    m_manifest = std::move(body);
    m_manifest_status = status;
  }
  void set_package(std::string bytes) {
    std::lock_guard lock(m_mutex);
    m_package = std::move(bytes);
  }
  std::string package() {
    std::lock_guard lock(m_mutex);
    return m_package;
  }

 private:
  httplib::Server m_server;
  std::atomic<bool> m_stopping{false};
  std::mutex m_mutex;
  std::string m_manifest;
  int m_manifest_status = 200;
  std::string m_package;
  std::optional<velgrove::testing::LoopbackHttp> m_http;  // last: stops serving first
};

// A manifest offering `version` for the given platform entries (name → {url, signature}).
inline std::string manifest_json(const std::string& version,
                                 const std::map<std::string, PlatformEntry>& platforms,
                                 std::optional<std::string> notes = "Faster sync.") {
  Json j = {{"version", version}, {"pub_date", "2026-12-01T10:00:00Z"}};
  j["notes"] = notes ? Json(*notes) : Json(nullptr);
  j["platforms"] = Json::object();
  for (const auto& [name, entry] : platforms)
    j["platforms"][name] = {{"url", entry.url}, {"signature", entry.signature}};
  return j.dump();
}

class RecordingSink final : public velgrove::testing::RecordingSink {
 public:
  // The percentages of the "update-progress" events, in order.
  std::vector<std::uint32_t> progress() const {
    std::vector<std::uint32_t> out;
    for (const auto& [name, payload] : events())
      if (name == "update-progress") out.push_back(payload.get<std::uint32_t>());
    return out;
  }
};

// Records what would be installed, as it looked at hand-over time.
class FakeInstaller final : public Installer {
 public:
  struct Seen {
    fs::path path;
    std::string version;
    std::string signature;
    std::string bytes;
    unsigned file_mode = 0;
    unsigned folder_mode = 0;
  };
  Status<> install(const VerifiedPackage& package) override {
    struct stat file {};
    struct stat folder {};
    ::lstat(package.path.c_str(), &file);
    ::lstat(package.path.parent_path().c_str(), &folder);
    installs.push_back(Seen{package.path, package.version, package.signature, read_file(package.path),
                            file.st_mode & 07777u, folder.st_mode & 07777u});
    return install_result;
  }
  Status<> restart() override {
    ++restarts;
    return Unit{};
  }

  std::vector<Seen> installs;
  int restarts = 0;
  Status<> install_result = Unit{};
};

}  // namespace velgrove::updater::testing
