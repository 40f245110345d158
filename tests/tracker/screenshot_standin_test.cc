// A START shot of a demo member on a Trial plan stored by the local stand-in backend: the object
// lands in the member's folder of the bucket and the `screenshots` row names it.
#include "tracker/screenshot.h"

#include "common/json.h"
#include "support/standin.h"
#include "tracker/screenshot_fixture.h"
#include "tracker/screenshot_image.h"
#include "tracker/screenshot_rules.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace velgrove::tracker {
namespace {

using testing::Lines;
using testing::RecordingSink;
using testing::TempCache;
using velgrove::testing::Standin;

TEST(ScreenshotStandin, StartShotLandsInTheMembersFolderWithItsRecord) {
  TempCache cache;
  const auto data_dir = std::filesystem::temp_directory_path() / ("velgrove-standin-" + std::to_string(getpid()));
  std::filesystem::remove_all(data_dir);
  {
    const char* source = std::getenv("VELGROVE_SOURCE_DIR");
    auto started = Standin::start(source ? source : ".", data_dir);
    ASSERT_TRUE(started.ok()) << "backend/standin did not start: " << started.error().detail;
    Standin& standin = *started.value();

    // Sign in as the Trial member.
    httplib::Client client("127.0.0.1", standin.port);
    auto signin = client.Post("/auth/v1/token?grant_type=password", {{"apikey", standin.anon_key}},
                              R"({"email":"trial.member@demo.velgrove.test","password":"velgrove-demo"})",
                              "application/json");
    ASSERT_TRUE(signin && signin->status == 200) << (signin ? signin->body : "no answer");
    const std::string token = Json::parse(signin->body).at("access_token");

    const Json who = standin.sql(
        "select m.id::text as member_id, m.organization_id::text as org_id, p.id::text as project_id "
        "from public.members m join public.projects p on p.organization_id = m.organization_id "
        "where m.email = $1 limit 1",
        Json::array({"trial.member@demo.velgrove.test"}));
    const Json& row = who.at(0);
    const std::string member = row.at("member_id"), org = row.at("org_id"), project = row.at("project_id");

    const net::SupabaseConfig config{standin.url, standin.anon_key};
    const Json start_body{{"p_app_version", "2.0.57"}, {"p_ip_address", nullptr}, {"p_organization_id", org},
                          {"p_os_platform", "linux"}, {"p_project_id", project}, {"p_user_id", member}};
    auto session = net::supabase_post(config, "rpc/rpc_start_session", dump_json(start_body), token);
    ASSERT_TRUE(session.ok()) << session.error().message;
    const std::string session_id = Json::parse(session.value()).at("id");

    auto jpeg = encode_screenshot(platform::ScreenImage::packed(16, 8, std::vector<uint8_t>(16 * 8 * 4, 0x80)));
    ASSERT_TRUE(jpeg.ok());
    ScreenshotHooks hooks;
    hooks.capture = [&jpeg] { return std::optional<std::string>(base64_encode(jpeg.value().jpeg)); };
    auto db = cache.open();
    ASSERT_TRUE(db.ok());
    RecordingSink events;
    Lines lines;

    take_mandatory_screenshot(events, ScreenshotTarget{session_id, config, org, member}, TokenCell(token), "START",
                              &db.value(), hooks);

    ASSERT_EQ(lines.tagged().size(), 2u);
    EXPECT_NE(lines.tagged()[1].find("✅ Mandatory START screenshot UPLOADED. Status: 200 | Path: " + org + "/" + member + "/"),
              std::string::npos)
        << lines.tagged()[1];
    EXPECT_EQ(events.events().size(), 1u);
    EXPECT_EQ(cache::count_recent_screenshots(db.value(), 0).value(), 1);

    const Json objects = standin.sql("select name from storage.objects where bucket_id = 'screenshots'");
    ASSERT_EQ(objects.size(), 1u);
    const std::string name = objects.at(0).at("name");
    EXPECT_EQ(name.rfind(org + "/" + member + "/", 0), 0u) << name;
    const Json records = standin.sql("select file_url, session_id::text as session_id from public.screenshots");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.at(0).at("file_url"), name);
    EXPECT_EQ(records.at(0).at("session_id"), session_id);

    // The stored bytes are the picture, readable by its owner.
    auto back = client.Get("/storage/v1/object/screenshots/" + name,
                           {{"apikey", standin.anon_key}, {"Authorization", "Bearer " + token}});
    ASSERT_TRUE(back && back->status == 200);
    EXPECT_EQ(back->body, jpeg.value().jpeg);
  }
  std::filesystem::remove_all(data_dir);
}

}  // namespace
}  // namespace velgrove::tracker
