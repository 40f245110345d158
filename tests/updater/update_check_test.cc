#include <gtest/gtest.h>

#include <algorithm>

#include "common/console.h"
#include "release_fixture.h"
#include "updater/private_file.h"
#include "updater/update_tasks.h"
#include "updater/updater.h"

namespace velgrove::updater {
namespace {

using namespace testing;

class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    m_key = make_key(m_dir.path(), "release");
    fs::path file = m_dir.path() / "velgrove_2.1.0_amd64.deb";
    write_file(file, payload(1000));
    m_signature =
        base64(sign(m_key, file, "timestamp:1\tfile:velgrove_2.1.0_amd64.deb\tversion:2.1.0", false));
  }

  UpdaterConfig config() const {
    UpdaterConfig c;
    c.current_version = "2.0.57";  // the releases offered here are newer
    c.endpoints = {m_server.url("/latest.json")};
    c.pubkey = m_key.config();
    c.limits.allow_loopback_http = true;
    return c;
  }
  PlatformEntry entry() const { return {m_server.url("/pkg.deb"), m_signature}; }

  Result<std::optional<Release>> check(const UpdaterConfig& c) {
    auto updater = Updater::create(c);
    if (!updater) return updater.error();
    return updater.value()->check();
  }

  TempDir m_dir;
  KeyPair m_key;
  std::string m_signature;
  ReleaseServer m_server;
};

TEST_F(UpdateCheck, FindsANewerReleaseForThisPlatform) {
  m_server.set_manifest(
      manifest_json("2.1.0", {{"linux-x86_64", entry()}, {"windows-x86_64", {"https://x/y", "z"}}}));
  auto found = check(config());
  ASSERT_TRUE(found.ok()) << found.error().detail;
  ASSERT_TRUE(found.value().has_value());
  const Release& r = *found.value();
  EXPECT_EQ(r.version, "2.1.0");
  EXPECT_EQ(r.current_version, "2.0.57");
  EXPECT_EQ(r.notes, "Faster sync.");
  EXPECT_EQ(r.pub_date, "2026-12-01T10:00:00Z");
  EXPECT_EQ(r.url, m_server.url("/pkg.deb"));
  EXPECT_EQ(r.signature, m_signature);
}

TEST_F(UpdateCheck, NothingNewerIsNoRelease) {
  struct Case {
    std::string version;
    int status;
  };
  // Equal, older and a pre-release of the running version are not newer; 204 means nothing to offer.
  for (const auto& [version, status] : std::vector<Case>{
           {"2.0.57", 200}, {"2.0.9", 200}, {"2.0.57-rc.1", 200}, {"1.99.99", 200}, {"", 204}}) {
    m_server.set_manifest(status == 204 ? "" : manifest_json(version, {{"linux-x86_64", entry()}}), status);
    auto found = check(config());
    ASSERT_TRUE(found.ok()) << version << ": " << found.error().detail;
    EXPECT_FALSE(found.value().has_value()) << version;
  }
  // An older release without an entry for this platform is still just "up to date".
  m_server.set_manifest(manifest_json("2.0.50", {}));
  auto old = check(config());
  ASSERT_TRUE(old.ok());
  EXPECT_FALSE(old.value().has_value());
}

TEST_F(UpdateCheck, ReportsBadManifestsAndMissingEntries) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  std::string good_platforms =
      R"({"linux-x86_64":{"url":")" + m_server.url("/pkg.deb") + R"(","signature":"s"}})";
  for (const auto& [body, status, error] : std::vector<Case>{
           {"{\"version\":", 200, "the update manifest is malformed: not JSON"},
           {"[]", 200, "the update manifest is malformed: not a JSON object"},
           {R"({"platforms":)" + good_platforms + "}", 200,
            "the update manifest is malformed: \"version\" is missing or not a text"},
           {R"({"version":"2.1","platforms":)" + good_platforms + "}", 200,
            "the update manifest is malformed: invalid version \"2.1\""},
           {R"({"version":"2.1.0","notes":5,"platforms":)" + good_platforms + "}", 200,
            "the update manifest is malformed: \"notes\" is not a text"},
           {R"({"version":"2.1.0"})", 200,
            "the update manifest is malformed: \"platforms\" is missing or not an object"},
           {R"({"version":"2.1.0","platforms":{"linux-x86_64":{"url":"u"}}})", 200,
            "the update manifest is malformed: platform \"linux-x86_64\" lacks a text \"url\" or "
            "\"signature\""},
           {manifest_json("2.1.0", {{"windows-x86_64", entry()}}), 200,
            "the update manifest has no entry for platform \"linux-x86_64\""},
           {manifest_json("2.1.0", {{"linux-x86_64", {"http://example.com/pkg.deb", "s"}}}), 200,
            "the update address must use https: http://example.com/pkg.deb"},
           {manifest_json("2.1.0", {{"linux-x86_64", {m_server.url("/pkg.deb\r\nX-Injected: 1"), "s"}}}), 200,
            "the update address \"" + m_server.url("/pkg.deb\\r\\nX-Injected: 1") + "\" holds a control character"},
           {"oops", 500, "the update manifest request failed with HTTP status 500"},
           {"", 404, "the update manifest request failed with HTTP status 404"},
       }) {
    m_server.set_manifest(body, status);
    auto found = check(config());
    ASSERT_FALSE(found.ok()) << body;
    EXPECT_EQ(found.error().detail, error) << body;
  }
}

TEST_F(UpdateCheck, SettingsThatCannotMakeAnUpdater) {
  struct Case {
    std::function<void(UpdaterConfig&)> change;
    std::string error;
  };
  std::vector<Case> cases{
      {[](UpdaterConfig& c) { c.endpoints.clear(); }, "no update endpoint is configured"},
      // Plain http is refused unless the loopback setting is on, and then only to loopback.
      {[](UpdaterConfig& c) { c.limits.allow_loopback_http = false; }, "the update address must use https: "},
      {[](UpdaterConfig& c) { c.endpoints = {"http://example.com/latest.json"}; },
       "the update address must use https: http://example.com/latest.json"},
      {[](UpdaterConfig& c) { c.endpoints = {"http://127.evil.example/latest.json"}; },
       "the update address must use https: http://127.evil.example/latest.json"},
      {[](UpdaterConfig& c) { c.endpoints = {"file:///etc/passwd"}; },
       "the update address must use https: file:///etc/passwd"},
      {[](UpdaterConfig& c) { c.endpoints = {"https://releases.example.com/latest.json\r\nX-Injected: 1"}; },
       "the update address \"https://releases.example.com/latest.json\\r\\nX-Injected: 1\" holds a control character"},
      {[](UpdaterConfig& c) { c.pubkey = "bm90IGEga2V5"; }, "invalid update public key: "},
      {[](UpdaterConfig& c) { c.current_version = "2.0"; }, "invalid version \"2.0\""},
  };
  for (const auto& [change, error] : cases) {
    UpdaterConfig c = config();
    change(c);
    auto updater = Updater::create(c);
    ASSERT_FALSE(updater.ok()) << error;
    EXPECT_EQ(updater.error().detail.substr(0, error.size()), error);
  }
  UpdaterConfig https = config();
  https.limits.allow_loopback_http = false;
  https.endpoints = {"https://releases.example.com/velgrove/releases/latest/download/latest.json"};
  EXPECT_TRUE(Updater::create(https).ok());
  for (const char* loopback :
       {"http://localhost:1/latest.json", "http://[::1]:1/latest.json", "http://127.0.0.2/x"})
    EXPECT_TRUE(check_update_url(loopback, true).ok()) << loopback;
}

TEST_F(UpdateCheck, LaterEndpointsAreTriedWhenOneFails) {
  m_server.set_manifest(manifest_json("2.1.0", {{"linux-x86_64", entry()}}));
  UpdaterConfig c = config();
  c.endpoints = {m_server.url("/nowhere.json"), m_server.url("/latest.json")};
  auto found = check(c);
  ASSERT_TRUE(found.ok()) << found.error().detail;
  EXPECT_TRUE(found.value().has_value());
}

// The periodic task, in virtual time: the sleeps are recorded and the task ends when they say so.
class CheckTask : public UpdateCheck {
 protected:
  struct Run {
    std::vector<std::chrono::seconds> sleeps;
    std::vector<std::string> out;
    std::vector<std::string> err;
    std::vector<std::pair<std::string, std::string>> notes;
    std::vector<std::pair<std::string, OrderedJson>> events;
  };

  // Runs the task; `before_check(n)` may change the server before check n (0-based); the task is
  // stopped at its sleep number `max_sleeps`.
  Run run_task(const UpdaterConfig& c, size_t max_sleeps,
               const std::function<void(size_t)>& before_check = {}) {
    return run_task([&c] { return Updater::create(c); }, max_sleeps, before_check);
  }
  Run run_task(const ObtainUpdater& obtain, size_t max_sleeps,
               const std::function<void(size_t)>& before_check = {}) {
    Run r;
    RecordingSink sink;
    ConsoleCapture capture(
        [&](Stream s, std::string_view line) { (s == Stream::Out ? r.out : r.err).emplace_back(line); });
    auto sleep = [&](std::chrono::seconds d) {
      r.sleeps.push_back(d);
      if (r.sleeps.size() > max_sleeps) return false;
      if (before_check) before_check(r.sleeps.size() - 1);
      return true;
    };
    auto notify = [&](const std::string& title, const std::string& body) {
      r.notes.emplace_back(title, body);
    };
    update_check_task(obtain, sink, notify, sleep);
    r.events = sink.events();
    return r;
  }
};

TEST_F(CheckTask, AnnouncesAReleaseOnceAndEnds) {
  m_server.set_manifest(manifest_json("2.1.0", {{"linux-x86_64", entry()}}, std::nullopt));
  Run r = run_task(config(), 10);
  EXPECT_EQ(r.sleeps, (std::vector<std::chrono::seconds>{std::chrono::seconds(3)}));
  EXPECT_EQ(r.out, (std::vector<std::string>{"[updater] ✅ Update available: v2.0.57 → v2.1.0"}));
  EXPECT_TRUE(r.err.empty());
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].first, "update-available");
  EXPECT_EQ(dump_json(r.events[0].second), R"({"available":true,"version":"2.1.0","notes":null})");
  EXPECT_EQ(r.notes,
            (std::vector<std::pair<std::string, std::string>>{
                {"Velgrove — Update Available", "Version 2.1.0 is ready. Open Velgrove to install."}}));
}

// A program ended midway leaves its download folder; the next start removes it, but only this
// user's folders, never one a download in progress holds, and never through a link.
TEST_F(CheckTask, FirstRemovesTheDownloadsEarlierRunsLeftBehind) {
  TempDir downloads;
  const fs::path tmp = downloads.path();
  fs::create_directories(tmp / "velgrove-update-Ab12Cd");
  write_file(tmp / "velgrove-update-Ab12Cd" / "velgrove-update.deb", payload(64 * 1024));
  fs::create_directories(tmp / "velgrove-update-empty");
  fs::create_directories(tmp / "velgrove-update-theirs");
  write_file(tmp / "velgrove-update-theirs" / "velgrove-update.deb", "another user's");
  ASSERT_EQ(::chown((tmp / "velgrove-update-theirs").c_str(), 12345, 12345), 0);
  TempDir outside;
  write_file(outside.path() / "keep", "kept");
  fs::create_directory_symlink(outside.path(), tmp / "velgrove-update-link");
  write_file(tmp / "velgrove-other", "not a download");
  // A download in progress, as another instance of the program would hold it.
  PrivateFile running({"velgrove-update-", "velgrove-update.deb", "update folder", "update file"});
  ASSERT_TRUE(running.create(tmp).ok());

  UpdaterConfig c = config();
  c.download_parent = tmp;
  RecordingSink sink;
  update_check_task(c, sink, {}, [](std::chrono::seconds) { return false; });

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(tmp)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"velgrove-other", running.path().parent_path().filename().string(),
                                            "velgrove-update-theirs"}));
  EXPECT_TRUE(fs::exists(running.path()));
  EXPECT_EQ(read_file(tmp / "velgrove-update-theirs" / "velgrove-update.deb"), "another user's");
  EXPECT_EQ(read_file(outside.path() / "keep"), "kept");
}

TEST_F(CheckTask, KeepsCheckingEveryQuarterHourUntilOneIsFound) {
  using std::chrono::seconds;
  // Check 0 up to date, check 1 unreachable manifest, check 2 finds the release (with notes).
  Run r = run_task(config(), 10, [&](size_t n) {
    if (n == 0) m_server.set_manifest(manifest_json("2.0.57", {{"linux-x86_64", entry()}}));
    if (n == 1) m_server.set_manifest("", 503);
    if (n == 2) m_server.set_manifest(manifest_json("2.1.0", {{"linux-x86_64", entry()}}));
  });
  EXPECT_EQ(r.sleeps, (std::vector<seconds>{seconds(3), seconds(900), seconds(900)}));
  EXPECT_EQ(r.out, (std::vector<std::string>{"[updater] App is up to date.",
                                             "[updater] ✅ Update available: v2.0.57 → v2.1.0"}));
  EXPECT_EQ(r.err,
            (std::vector<std::string>{
                "[updater] Update check failed: the update manifest request failed with HTTP status 503"}));
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(dump_json(r.events[0].second), R"({"available":true,"version":"2.1.0","notes":"Faster sync."})");
}

TEST_F(CheckTask, AnUpdaterThatCannotBeMadeIsRetriedAndNothingIsAnnounced) {
  UpdaterConfig c = config();
  c.pubkey = "bm90IGEga2V5";
  m_server.set_manifest(manifest_json("2.1.0", {{"linux-x86_64", entry()}}));
  Run r = run_task(c, 3);
  EXPECT_EQ(r.sleeps.size(), 4u) << "stops when the sleep says so";
  ASSERT_EQ(r.err.size(), 3u);
  EXPECT_EQ(r.err[0].rfind("[updater] Failed to get updater: invalid update public key", 0), 0u) << r.err[0];
  EXPECT_TRUE(r.events.empty());
  EXPECT_TRUE(r.notes.empty());
}

TEST_F(CheckTask, ARoundThatThrowsIsWrittenDownAndTriedAgain) {
  using std::chrono::seconds;
  m_server.set_manifest(manifest_json("2.1.0", {{"linux-x86_64", entry()}}));
  int rounds = 0;
  Run r = run_task(
      [&]() -> Result<std::unique_ptr<Updater>> {
        if (++rounds == 1) throw std::runtime_error("out of memory");
        if (rounds == 2) throw 42;
        return Updater::create(config());
      },
      10);
  EXPECT_EQ(rounds, 3);
  EXPECT_EQ(r.sleeps, (std::vector<seconds>{seconds(3), seconds(900), seconds(900)}));
  EXPECT_EQ(r.err, (std::vector<std::string>{"[updater] Update check failed: out of memory",
                                             "[updater] Update check failed: unexpected error"}));
  ASSERT_EQ(r.events.size(), 1u) << "the release is still announced";
  EXPECT_EQ(r.events[0].first, "update-available");
}

TEST(StoppableSleep, WakesAtOnceWhenStopped) {
  std::stop_source stop;
  auto sleep = stoppable_sleep(stop.get_token());
  auto started = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  EXPECT_FALSE(sleep(std::chrono::seconds(900)));
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(sleep(std::chrono::seconds(900))) << "already stopped";
  EXPECT_TRUE(stoppable_sleep(std::stop_token())(std::chrono::seconds(0)));
}

}  // namespace
}  // namespace velgrove::updater
