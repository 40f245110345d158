#include <gtest/gtest.h>

#include "common/console.h"
#include "release_fixture.h"
#include "updater/update_tasks.h"

namespace velgrove::updater {
namespace {

using namespace testing;

constexpr const char* kComment = "timestamp:1796000000\tfile:velgrove_2.1.0_amd64.deb\tversion:2.1.0";

class InstallUpdate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dir = new TempDir();
    s_key = new KeyPair(make_key(s_dir->path(), "release"));
    s_other = new KeyPair(make_key(s_dir->path(), "other"));
    s_package = payload();
    fs::path file = s_dir->path() / "velgrove_2.1.0_amd64.deb";
    write_file(file, s_package);
    s_prehashed = base64(sign(*s_key, file, kComment, false));
    s_legacy = base64(sign(*s_key, file, kComment, true));
    s_unversioned = base64(sign(*s_key, file, "timestamp:1796000000\tfile:velgrove_2.1.0_amd64.deb", false));
    s_old_build = base64(
        sign(*s_key, file, "timestamp:1790000000\tfile:velgrove_2.0.50_amd64.deb\tversion:2.0.50", false));
  }
  static void TearDownTestSuite() {
    delete s_other;
    delete s_key;
    delete s_dir;
  }

  void SetUp() override { m_server.set_package(s_package); }

  UpdaterConfig config() const {
    UpdaterConfig c;
    c.current_version = "2.0.57";  // the releases offered here are newer
    c.endpoints = {m_server.url("/latest.json")};
    c.pubkey = s_key->config();
    c.download_parent = m_downloads.path();
    c.limits.allow_loopback_http = true;
    return c;
  }
  void offer(const std::string& path, const std::string& signature, const std::string& version = "2.1.0") {
    m_server.set_manifest(manifest_json(version, {{"linux-x86_64", {m_server.url(path), signature}}}));
  }

  struct Outcome {
    Status<> status = Unit{};
    std::vector<std::uint32_t> progress;
    std::vector<std::string> out;
    std::vector<std::string> err;
  };
  Outcome install(const UpdaterConfig& c) {
    Outcome o;
    RecordingSink sink;
    {
      ConsoleCapture capture(
          [&](Stream s, std::string_view line) { (s == Stream::Out ? o.out : o.err).emplace_back(line); });
      o.status = install_update(c, m_installer, sink);
    }
    o.progress = sink.progress();
    for (const auto& [name, payload] : sink.events()) EXPECT_EQ(name, "update-progress");
    return o;
  }
  bool downloads_left() const { return !fs::is_empty(m_downloads.path()); }

  static inline TempDir* s_dir = nullptr;
  static inline KeyPair* s_key = nullptr;
  static inline KeyPair* s_other = nullptr;
  static inline std::string s_package, s_prehashed, s_legacy, s_unversioned, s_old_build;

  TempDir m_downloads;
  ReleaseServer m_server;
  FakeInstaller m_installer;
};

const std::vector<std::string> kConsole{"[updater] Downloading v2.1.0...",
                                        "[updater] Download complete — restarting..."};

TEST_F(InstallUpdate, HandsTheVerifiedPackageOverWithProgressEndingAt100) {
  struct Case {
    const char* name;
    const std::string* signature;
  };
  for (auto [name, signature] : {Case{"prehashed", &s_prehashed}, Case{"legacy", &s_legacy}}) {
    SCOPED_TRACE(name);
    m_installer = FakeInstaller();
    offer("/pkg.deb", *signature);
    Outcome o = install(config());
    ASSERT_TRUE(o.status.ok()) << o.status.error().detail;
    ASSERT_EQ(m_installer.installs.size(), 1u);
    const auto& seen = m_installer.installs[0];
    EXPECT_EQ(seen.version, "2.1.0");
    EXPECT_EQ(seen.signature, *signature) << "for the install helper's own check";
    EXPECT_TRUE(seen.bytes == s_package);
    EXPECT_EQ(seen.file_mode, 0600u) << "never executable";
    EXPECT_EQ(seen.folder_mode, 0700u) << "private folder";
    EXPECT_EQ(seen.path.parent_path().parent_path(), m_downloads.path());
    EXPECT_EQ(m_installer.restarts, 1);
    EXPECT_FALSE(downloads_left()) << "the folder goes before the restart";
    EXPECT_EQ(o.out, kConsole);
    EXPECT_TRUE(o.err.empty());
    // One event per piece, never falling, the last piece already at 100, then 100 at the end.
    ASSERT_GE(o.progress.size(), 3u);
    EXPECT_LT(o.progress.front(), 100u);
    EXPECT_TRUE(std::is_sorted(o.progress.begin(), o.progress.end()));
    EXPECT_EQ(std::vector<std::uint32_t>(o.progress.end() - 2, o.progress.end()),
              (std::vector<std::uint32_t>{100, 100}));
    EXPECT_EQ(std::count(o.progress.begin(), o.progress.end(), 100u), 2);
  }
}

TEST_F(InstallUpdate, WithoutContentLengthOnlyTheFinal100IsReported) {
  offer("/chunked.deb", s_prehashed);
  Outcome o = install(config());
  ASSERT_TRUE(o.status.ok()) << o.status.error().detail;
  EXPECT_EQ(o.progress, (std::vector<std::uint32_t>{100}));
  ASSERT_EQ(m_installer.installs.size(), 1u);
  EXPECT_TRUE(m_installer.installs[0].bytes == s_package);
  EXPECT_EQ(o.out, kConsole);
}

TEST_F(InstallUpdate, NothingUnverifiedReachesTheInstaller) {
  std::string tampered = s_package;
  tampered[tampered.size() / 3] = static_cast<char>(tampered[tampered.size() / 3] ^ 0x40);
  struct Case {
    const char* name;
    std::function<void(UpdaterConfig&)> setup;
    std::string error;
    bool downloaded;  // the whole body arrived before the failure
  };
  std::vector<Case> cases{
      {"tampered byte",
       [&](UpdaterConfig&) {
         m_server.set_package(tampered);
         offer("/pkg.deb", s_prehashed);
       },
       "the update's signature does not match its contents", true},
      {"tampered byte, legacy form",
       [&](UpdaterConfig&) {
         m_server.set_package(tampered);
         offer("/pkg.deb", s_legacy);
       },
       "the update's signature does not match its contents", true},
      {"other key",
       [&](UpdaterConfig& c) {
         c.pubkey = s_other->config();
         offer("/pkg.deb", s_prehashed);
       },
       "the update was signed with key ", true},
      {"old signed build offered as new", [&](UpdaterConfig&) { offer("/pkg.deb", s_old_build); },
       "the update package is signed as version 2.0.50, not 2.1.0", true},
      {"signed without a version field", [&](UpdaterConfig&) { offer("/pkg.deb", s_unversioned); },
       "the update package's signature names no version", true},
      {"missing package", [&](UpdaterConfig&) { offer("/missing.deb", s_prehashed); },
       "downloading the update failed with HTTP status 404", false},
      {"package over the size limit",
       [&](UpdaterConfig& c) {
         c.limits.max_download_bytes = 1000;
         offer("/pkg.deb", s_prehashed);
       },
       "the update is larger than 1000 bytes", false},
      {"unreadable signature", [&](UpdaterConfig&) { offer("/pkg.deb", "bm90IGEgc2lnbmF0dXJl"); },
       "the update signature is not a minisign signature file", false},
  };
  for (auto& [name, setup, error, downloaded] : cases) {
    SCOPED_TRACE(name);
    m_server.set_package(s_package);
    UpdaterConfig c = config();
    setup(c);
    Outcome o = install(c);
    ASSERT_FALSE(o.status.ok());
    EXPECT_EQ(o.status.error().detail.substr(0, error.size()), error) << o.status.error().detail;
    EXPECT_TRUE(m_installer.installs.empty());
    EXPECT_EQ(m_installer.restarts, 0);
    EXPECT_FALSE(downloads_left()) << "a failed download leaves nothing behind";
    if (downloaded) {
      EXPECT_EQ(o.out, kConsole);
      ASSERT_FALSE(o.progress.empty());
      EXPECT_EQ(o.progress.back(), 100u);
    } else {
      EXPECT_EQ(o.out, std::vector<std::string>{kConsole[0]});
      EXPECT_EQ(std::count(o.progress.begin(), o.progress.end(), 100u), 0);
    }
  }
}

TEST_F(InstallUpdate, AFailedInstallationIsReportedAndNotRestarted) {
  offer("/pkg.deb", s_prehashed);
  m_installer.install_result = Error{Error::Code::Other, "the installer exited with status 126"};
  Outcome o = install(config());
  ASSERT_FALSE(o.status.ok());
  EXPECT_EQ(o.status.error().detail, "the installer exited with status 126");
  EXPECT_EQ(m_installer.installs.size(), 1u);
  EXPECT_EQ(m_installer.restarts, 0);
  EXPECT_FALSE(downloads_left());
}

TEST_F(InstallUpdate, NoNewerReleaseRejectsQuietly) {
  offer("/pkg.deb", s_prehashed, "2.0.57");
  Outcome o = install(config());
  ASSERT_FALSE(o.status.ok());
  EXPECT_EQ(o.status.error().detail, "No update available");
  EXPECT_TRUE(o.out.empty());
  EXPECT_TRUE(o.err.empty());
  EXPECT_TRUE(o.progress.empty());

  m_server.set_manifest("{", 200);
  Outcome bad = install(config());
  ASSERT_FALSE(bad.status.ok());
  EXPECT_EQ(bad.status.error().detail, "the update manifest is malformed: not JSON");
}

TEST_F(InstallUpdate, AStalledDownloadFailsWithinTheStallTime) {
  // A body that stops after its first bytes, and a server that never answers at all.
  for (const char* path : {"/stall.deb", "/silent.deb"}) {
    SCOPED_TRACE(path);
    offer(path, s_prehashed);
    UpdaterConfig c = config();
    c.limits.stall_bytes_per_second = 1000;
    c.limits.stall_time = std::chrono::seconds(1);
    auto started = std::chrono::steady_clock::now();
    Outcome o = install(c);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    ASSERT_FALSE(o.status.ok());
    EXPECT_EQ(o.status.error().detail.rfind("downloading the update failed: Operation too slow", 0), 0u)
        << o.status.error().detail;
    EXPECT_TRUE(m_installer.installs.empty());
    EXPECT_FALSE(downloads_left());
    EXPECT_EQ(o.out, std::vector<std::string>{kConsole[0]});
  }
}

// A download that never stalls but crawls ends within its size at the floor rate.
TEST_F(InstallUpdate, ASlowDownloadEndsWithinItsTimeLimit) {
  struct Case {
    const char* path;
    std::uint64_t max_bytes;  // the size counted when the answer gives no length
    const char* limit;
  };
  for (const auto& [path, max_bytes, limit] :
       std::vector<Case>{{"/drip.deb", std::uint64_t{1} << 30, "2 s"}, {"/drip-chunked.deb", 400 * 1024, "2 s"}}) {
    SCOPED_TRACE(path);
    offer(path, s_prehashed);
    UpdaterConfig c = config();
    c.limits.floor_bytes_per_second = 200 * 1024;
    c.limits.download_time_base = std::chrono::seconds(0);
    c.limits.max_download_bytes = max_bytes;
    auto started = std::chrono::steady_clock::now();
    Outcome o = install(c);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_FALSE(o.status.ok());
    EXPECT_EQ(o.status.error().detail,
              fmt::format("downloading the update took longer than {} (under 204800 bytes per second)", limit));
    EXPECT_TRUE(m_installer.installs.empty());
    EXPECT_FALSE(downloads_left());
    EXPECT_EQ(o.out, std::vector<std::string>{kConsole[0]});
  }
}

// The member goes on without the update while it downloads: the download ends, nothing reaches
// the installer, nothing is left; an install started afterwards runs.
TEST_F(InstallUpdate, AnUpdatePutAsideEndsBeforeTheHandOver) {
  UpdateRuns runs;
  // Puts the update aside once the first piece has arrived.
  class AsideAfterFirstPiece final : public EventSink {
   public:
    explicit AsideAfterFirstPiece(UpdateRuns& runs) : m_runs(runs) {}
    void emit(std::string_view, const OrderedJson&) override {
      if (++pieces == 1) m_runs.put_aside();
    }
    int pieces = 0;

   private:
    UpdateRuns& m_runs;
  };
  for (const char* path : {"/drip.deb", "/pkg.deb"}) {
    SCOPED_TRACE(path);
    offer(path, s_prehashed);
    AsideAfterFirstPiece sink(runs);
    ConsoleCapture quiet([](Stream, std::string_view) {});
    auto started = std::chrono::steady_clock::now();
    Status<> put_aside = install_update(config(), m_installer, sink, runs.token());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << "not the whole drip";
    ASSERT_FALSE(put_aside.ok());
    EXPECT_EQ(put_aside.error().detail, "the update was put aside");
    EXPECT_TRUE(m_installer.installs.empty());
    EXPECT_EQ(m_installer.restarts, 0);
    EXPECT_FALSE(downloads_left());
  }
  offer("/pkg.deb", s_prehashed);
  RecordingSink sink;
  ConsoleCapture quiet([](Stream, std::string_view) {});
  EXPECT_TRUE(install_update(config(), m_installer, sink, runs.token()).ok());
  EXPECT_EQ(m_installer.installs.size(), 1u);
}

TEST(ProgressPercent, TruncatesAndClamps) {
  struct Case {
    std::uint64_t received, total;
    std::uint32_t percent;
  };
  for (auto [received, total, percent] : std::initializer_list<Case>{{0, 100, 0},
                                                                     {1, 3, 33},
                                                                     {2, 3, 66},
                                                                     {999, 1000, 99},
                                                                     {1000, 1000, 100},
                                                                     {0, 0, 0},
                                                                     {5, 0, UINT32_MAX},
                                                                     {UINT64_MAX, 1, UINT32_MAX}}) {
    EXPECT_EQ(progress_percent(received, total), percent) << received << "/" << total;
  }
}

}  // namespace
}  // namespace velgrove::updater
