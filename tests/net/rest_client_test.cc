#include "net/rest_client.h"

#include "net/backend_clock.h"
#include "net/loopback_server.h"
#include "net/rest_curl.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <filesystem>

namespace velgrove::net {
namespace {

using testing::http_reply;
using testing::LoopbackServer;
using testing::RecordedRequest;
using testing::ScriptedReply;
using Kind = RestError::Kind;

constexpr std::size_t kTenMiB = 10 * 1024 * 1024;

LoopbackServer reply_always(ScriptedReply reply) {
  return LoopbackServer([reply](const RecordedRequest&) { return reply; });
}

// The names of the headers this client sets itself, in the order they went out.
std::vector<std::pair<std::string, std::string>> identity_headers(const RecordedRequest& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : r.headers) {
    if (k == "apikey" || k == "Content-Type" || k == "Authorization" || k == "Prefer") out.emplace_back(k, v);
  }
  return out;
}

TEST(RestClient, RequestsGoOutExactlyAsBuilt) {
  using H = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    std::function<RestResult(const SupabaseConfig&)> call;
    std::string request_line;
    H headers;
    std::string body;
    std::string anon_key = "anon";
  };
  const std::vector<Case> cases = {
      {"get with token and raw query",
       [](const SupabaseConfig& c) { return supabase_get(c, "projects", "select=id,organizations(plan_type)&id=eq.a%20b", "tok"); },
       "GET /rest/v1/projects?select=id,organizations(plan_type)&id=eq.a%20b HTTP/1.1",
       {{"apikey", "anon"}, {"Authorization", "Bearer tok"}},
       ""},
      {"get without token",
       [](const SupabaseConfig& c) { return supabase_get(c, "projects", "id=eq.1", std::nullopt); },
       "GET /rest/v1/projects?id=eq.1 HTTP/1.1",
       {{"apikey", "anon"}},
       ""},
      {"get with an empty token still authorizes",
       [](const SupabaseConfig& c) { return supabase_get(c, "projects", "", std::string()); },
       "GET /rest/v1/projects? HTTP/1.1",
       {{"apikey", "anon"}, {"Authorization", "Bearer "}},
       ""},
      {"post without token or prefer",
       [](const SupabaseConfig& c) { return supabase_post(c, "rpc/rpc_stop_session_v2", R"({"p_session_id":"s"})", std::nullopt); },
       "POST /rest/v1/rpc/rpc_stop_session_v2 HTTP/1.1",
       {{"apikey", "anon"}, {"Content-Type", "application/json"}},
       R"({"p_session_id":"s"})"},
      {"post with token and prefer",
       [](const SupabaseConfig& c) {
         return supabase_post(c, "activity_samples", "[ {\"b\":1} ]", "tok", "resolution=ignore-duplicates");
       },
       "POST /rest/v1/activity_samples HTTP/1.1",
       {{"apikey", "anon"}, {"Content-Type", "application/json"}, {"Authorization", "Bearer tok"},
        {"Prefer", "resolution=ignore-duplicates"}},
       "[ {\"b\":1} ]"},
      {"empty key and empty prefer are still sent",
       [](const SupabaseConfig& c) { return supabase_post(c, "activity_samples", "[]", std::nullopt, ""); },
       "POST /rest/v1/activity_samples HTTP/1.1",
       {{"apikey", ""}, {"Content-Type", "application/json"}, {"Prefer", ""}},
       "[]",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server = reply_always({http_reply(200, "[]")});
    const RestResult r = c.call(SupabaseConfig{server.base_url(), c.anon_key});
    ASSERT_TRUE(r.ok()) << r.error().message;
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].request_line, c.request_line);
    EXPECT_EQ(identity_headers(reqs[0]), c.headers) << reqs[0].raw;
    EXPECT_EQ(reqs[0].body, c.body);
    EXPECT_EQ(reqs[0].header("Expect"), nullptr);
  }
}

TEST(RestClient, LargePostBodyIsSentWithoutWaitingForContinue) {
  LoopbackServer server = reply_always({http_reply(201, "")});
  const std::string body = "[" + std::string(2 * 1024 * 1024, ' ') + "]";
  const RestResult r = supabase_post({server.base_url(), "k"}, "activity_samples", body, "t");
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, body);
}

TEST(RestClient, AnswersBecomeBodiesOrOneErrorText) {
  struct Case {
    std::string name;
    std::string reply;
    bool ok;
    std::string text;  // the body on success, the error message otherwise
    Kind kind = Kind::Http;
    long status = 0;
    std::optional<std::string> pg_code = std::nullopt;
  };
  const std::string dup = R"({"code":"23505","details":null,"hint":null,"message":"duplicate key value violates unique constraint \"activity_samples_pkey\""})";
  const std::string fk = R"({"code":"23503","message":"insert or update on table \"activity_samples\" violates foreign key constraint \"x\""})";
  const std::string html = "<html><body><h1>404 Not Found</h1></body></html>";
  const std::string big(kTenMiB + 1, 'x');
  const std::vector<Case> cases = {
      {"201 with empty body", http_reply(201, ""), true, ""},
      {"200 json body", http_reply(200, R"([{"id":"p1"}])"), true, R"([{"id":"p1"}])"},
      {"200 broken utf-8 is repaired", http_reply(200, "a\xff" "b\xc3"), true, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"302 without location is an answer", http_reply(302, "moved?"), true, "moved?"},
      {"200 body of exactly 10 MiB", http_reply(200, std::string(kTenMiB, 'y')), true, std::string(kTenMiB, 'y')},
      {"409 unique conflict gives the message alone", http_reply(409, dup), false,
       "duplicate key value violates unique constraint \"activity_samples_pkey\"", Kind::Http, 409, "23505"},
      {"409 foreign key gives the message alone", http_reply(409, fk), false,
       "insert or update on table \"activity_samples\" violates foreign key constraint \"x\"", Kind::Http, 409, "23503"},
      {"404 html", http_reply(404, html, "", "text/html"), false, "Supabase error: " + html, Kind::Http, 404},
      {"400 numeric message keeps the body as received", http_reply(400, R"({ "message" : 5, "code": "22P02" })"), false,
       R"(Supabase error: { "message" : 5, "code": "22P02" })", Kind::Http, 400, "22P02"},
      {"500 json array", http_reply(500, R"([{"message":"x"}])"), false, R"(Supabase error: [{"message":"x"}])", Kind::Http, 500},
      {"401 object with trailing text", http_reply(401, R"({"message":"JWT expired"} x)"), false,
       R"(Supabase error: {"message":"JWT expired"} x)", Kind::Http, 401},
      {"401 message with surrounding whitespace", http_reply(401, " {\"message\":\"JWT expired\"}\n"), false, "JWT expired",
       Kind::Http, 401},
      {"503 empty body", http_reply(503, ""), false, "Supabase error: ", Kind::Http, 503},
      {"500 body over 10 MiB is unreadable", http_reply(500, big), false, "Supabase error: Unknown error body", Kind::Http, 500},
      {"502 body broken off", "HTTP/1.1 502 X\r\nContent-Length: 100\r\nConnection: close\r\n\r\nshort", false,
       "Supabase error: Unknown error body", Kind::Http, 502},
      {"200 body over 10 MiB is a read failure", http_reply(200, big), false, "response body larger than 10485760 bytes",
       Kind::Read, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server = reply_always({c.reply});
    const RestResult r = supabase_post({server.base_url(), "k"}, "activity_samples", "[]", "t");
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r.value(), c.text);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.text);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_EQ(r.error().pg_code, c.pg_code);
  }
}

TEST(RestClient, ConflictAndForeignKeyAreToldApartByCodeNotText) {
  // A 409 whose message talks about foreign keys, and a transport failure whose address holds "409".
  LoopbackServer server = reply_always({http_reply(409, R"({"code":"23503","message":"x"})")});
  const RestResult fk = supabase_post({server.base_url(), "k"}, "activity_samples", "[]", "t");
  ASSERT_FALSE(fk.ok());
  EXPECT_TRUE(fk.error().is_foreign_key_violation());
  EXPECT_FALSE(fk.error().is_duplicate_key());

  const RestResult down = supabase_post({"http://host-409-duplicate-key.invalid", "k"}, "activity_samples", "[]", "t");
  ASSERT_FALSE(down.ok());
  EXPECT_NE(down.error().message.find("409"), std::string::npos);
  EXPECT_TRUE(down.error().is_transport());
  EXPECT_FALSE(down.error().is_duplicate_key());
  EXPECT_EQ(down.error().status, 0);
}

// The backend's clock is learned from the `Date` of its replies, errors included, so that times the
// backend compares with its own are taken on its clock whatever this computer's says.
TEST(BackendClock, EveryReplysDateTeachesTheOffset) {
  using namespace std::chrono;
  const auto http_date = [](SystemTime t) {
    const time_t secs = system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(text);
  };
  struct Case {
    const char* name;
    seconds backend_ahead;
    int status;
    std::optional<milliseconds> expected;  // nothing: what was known before stays
  };
  const std::vector<Case> cases = {
      {"an hour behind the backend", 1h, 200, 1h},
      {"two hours ahead of it, told by a refusal", -2h, 400, -2h},
      {"in step (within the Date's second)", 0s, 201, 0ms},
      {"90 s apart", 90s, 200, 90s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_backend_clock();
    const std::string head = "Date: " + http_date(system_clock::now() + c.backend_ahead) + "\r\n";
    LoopbackServer server = reply_always({http_reply(c.status, R"({"message":"m"})", head)});
    (void)supabase_post({server.base_url(), "k"}, "rpc/rpc_stop_session_v2", "{}", "t");
    const auto offset = backend_clock_offset();
    ASSERT_TRUE(offset.has_value());
    EXPECT_LE(std::chrono::abs(*offset - *c.expected), 1500ms) << offset->count();
    const auto backend = backend_now();
    EXPECT_LE(std::chrono::abs(backend - (system_clock::now() + *c.expected)), 1600ms);
  }

  // A reply without a usable Date leaves what was learned; nothing learned leaves times as they are.
  forget_backend_clock();
  const SystemTime t = system_clock::now();
  EXPECT_EQ(to_backend_time(t), t);
  LoopbackServer bare = reply_always({http_reply(200, "[]", "Date: yesterday-ish\r\n")});
  (void)supabase_get({bare.base_url(), "k"}, "projects", "select=id", "t");
  EXPECT_FALSE(backend_clock_offset().has_value());
  note_backend_date(t + 1h, t);
  (void)supabase_get({bare.base_url(), "k"}, "projects", "select=id", "t");
  EXPECT_LE(std::chrono::abs(*backend_clock_offset() - milliseconds(1h)), 1000ms);
  forget_backend_clock();
}

TEST(RestClient, RequestsThatNeverCompleteAreTransportErrors) {
  // A port nobody listens on: bind one, then close it.
  int closed_port = 0;
  { LoopbackServer s = reply_always({""}); closed_port = s.port(); }
  struct Case {
    std::string name;
    std::string base_url;
    std::string prefix;  // the whole text starts with this
  };
  const std::vector<Case> cases = {
      {"no backend configured", "", "Supabase transport error: /rest/v1/projects?q: Bad Url: "},
      {"unknown host", "https://velgrove-backend.invalid",
       "Supabase transport error: https://velgrove-backend.invalid/rest/v1/projects?q: Dns Failed: "},
      {"nobody listening", "http://127.0.0.1:" + std::to_string(closed_port),
       "Supabase transport error: http://127.0.0.1:" + std::to_string(closed_port) + "/rest/v1/projects?q: Connection Failed"},
      {"not http", "ftp://127.0.0.1", "Supabase transport error: ftp://127.0.0.1/rest/v1/projects?q: Unknown Scheme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RestResult r = supabase_get({c.base_url, "k"}, "projects", "q", "t");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message.rfind(c.prefix, 0), 0u) << r.error().message;
    EXPECT_EQ(r.error().kind, Kind::Transport);
    EXPECT_EQ(r.error().status, 0);
  }
}

// Mended: a line break in a value used to go out verbatim and could start a header of its own.
TEST(RestClient, ControlCharactersInAddressKeyTokenOrPreferAreRefusedBeforeSending) {
  LoopbackServer server = reply_always({http_reply(200, "ok")});
  const std::string base = server.base_url();
  struct Case {
    std::string name;
    std::function<RestResult()> call;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"key with CR LF", [&] { return supabase_get({base, "anon\r\nX-Injected: 1"}, "t", "q", "tok"); },
       "Supabase transport error: " + base + "/rest/v1/t?q: Bad Header: the apikey holds a control character"},
      {"token with LF", [&] { return supabase_post({base, "anon"}, "t", "[]", std::string("tok\nX-Injected: 1")); },
       "Supabase transport error: " + base + "/rest/v1/t: Bad Header: the access token holds a control character"},
      {"token with another control character", [&] { return supabase_get({base, "anon"}, "t", "q", std::string("t\x01k")); },
       "Supabase transport error: " + base + "/rest/v1/t?q: Bad Header: the access token holds a control character"},
      {"token with DEL", [&] { return supabase_get({base, "anon"}, "t", "q", std::string("tok\x7f")); },
       "Supabase transport error: " + base + "/rest/v1/t?q: Bad Header: the access token holds a control character"},
      {"prefer with CR", [&] { return supabase_post({base, "anon"}, "t", "[]", "tok", std::string("x\r")); },
       "Supabase transport error: " + base + "/rest/v1/t: Bad Header: the Prefer value holds a control character"},
      {"address with LF", [&] { return supabase_get({base + "\nX: 1", "anon"}, "t", "q", "tok"); },
       "Supabase transport error: " + base + "\\nX: 1/rest/v1/t?q: Bad Url: the address holds a control character"},
      {"query with a tab", [&] { return supabase_get({base, "anon"}, "t", "id=eq.\t1", "tok"); },
       "Supabase transport error: " + base + "/rest/v1/t?id=eq.\\t1: Bad Url: the address holds a control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RestResult r = c.call();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Kind::Transport);
    EXPECT_EQ(r.error().message, c.message);
  }
  EXPECT_TRUE(server.requests().empty());
  // The token itself never shows in the text.
  EXPECT_EQ(supabase_get({base, "anon"}, "t", "q", std::string("secret\n")).error().message.find("secret"),
            std::string::npos);
}

// Mended: the token used to go out over plain http to any host; only this machine may get it that way.
TEST(RestClient, TokenGoesOverPlainHttpOnlyToThisMachine) {
  LoopbackServer server = reply_always({http_reply(200, "ok")});
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string base_url;
    std::optional<std::string> token;
    std::string refused;  // empty: the request goes out (or fails for another reason)
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + port, "tok", ""},
      {"http://localhost:" + port, "tok", ""},
      {"http://[::1]:1", "tok", ""},
      {"http://velgrove-backend.invalid", std::nullopt, ""},
      {"http://velgrove-backend.invalid", "tok",
       "Supabase transport error: http://velgrove-backend.invalid/rest/v1/t?q: "
       "refusing to send the access token over plain http to velgrove-backend.invalid"},
      {"http://192.0.2.1:8000", "",
       "Supabase transport error: http://192.0.2.1:8000/rest/v1/t?q: "
       "refusing to send the access token over plain http to 192.0.2.1"},
      {"HTTP://127.0.0.1.nip.io", "tok",
       "Supabase transport error: HTTP://127.0.0.1.nip.io/rest/v1/t?q: "
       "refusing to send the access token over plain http to 127.0.0.1.nip.io"},
  };
  for (const auto& [base_url, token, refused] : cases) {
    SCOPED_TRACE(base_url);
    for (bool post : {false, true}) {
      const RestResult r = post ? supabase_post({base_url, "anon"}, "t", "[]", token)
                                : supabase_get({base_url, "anon"}, "t", "q", token);
      if (refused.empty()) {
        EXPECT_TRUE(r.ok() || r.error().message.find("refusing") == std::string::npos) << r.error().message;
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, Kind::Transport);
        EXPECT_EQ(r.error().message, post ? std::string(refused).replace(refused.find("/t?q"), 4, "/t") : refused);
      }
    }
  }
  EXPECT_EQ(server.requests().size(), 4u);  // the two loopback addresses it listens on, GET and POST each
}

TEST(RestClient, ConnectionClosedBeforeStatusLineIsTransportError) {
  LoopbackServer server = reply_always({""});
  const RestResult r = supabase_get({server.base_url(), "k"}, "t", "q", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::Transport);
  EXPECT_EQ(r.error().message.rfind("Supabase transport error: " + server.base_url() + "/rest/v1/t?q: ", 0), 0u)
      << r.error().message;
}

TEST(RestClient, ProxyFromTheEnvironmentIsIgnored) {
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  LoopbackServer server = reply_always({http_reply(200, "direct")});
  const RestResult r = supabase_get({server.base_url(), "k"}, "t", "q", std::nullopt);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value(), "direct");
}

TEST(RestClient, RedirectsAreFollowedWithoutAuthorization) {
  struct Case {
    std::string name;
    int status;
    std::string first_method;
    std::string second_line;
    bool body_resent;
  };
  const std::vector<Case> cases = {
      {"302 turns a post into a get", 302, "POST", "GET /moved HTTP/1.1", false},
      {"303 turns a post into a get", 303, "POST", "GET /moved HTTP/1.1", false},
      {"307 keeps the post and its body", 307, "POST", "POST /moved HTTP/1.1", true},
      {"308 keeps the post and its body", 308, "POST", "POST /moved HTTP/1.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server([&](const RecordedRequest& req) -> ScriptedReply {
      if (req.request_line.find("/moved") != std::string::npos) return {http_reply(200, "landed")};
      return {http_reply(c.status, "", "Location: /moved\r\n")};
    });
    const RestResult r = supabase_post({server.base_url(), "anon"}, "rpc/x", R"({"a":1})", "secret-token", "p=1");
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r.value(), "landed");
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_NE(reqs[0].header("Authorization"), nullptr);
    EXPECT_EQ(reqs[1].request_line, c.second_line);
    EXPECT_EQ(reqs[1].header("Authorization"), nullptr) << reqs[1].raw;
    ASSERT_NE(reqs[1].header("apikey"), nullptr);
    EXPECT_EQ(*reqs[1].header("apikey"), "anon");
    EXPECT_EQ(reqs[1].body, c.body_resent ? R"({"a":1})" : "");
  }
}

TEST(RestClient, AtMostFiveRedirectsAreFollowed) {
  for (const int hops : {5, 6}) {
    SCOPED_TRACE(hops);
    LoopbackServer server([hops](const RecordedRequest& req) -> ScriptedReply {
      // "/rest/v1/t?q" is hop 0, "/hop/N" is hop N.
      const auto at = req.request_line.find("/hop/");
      const int n = at == std::string::npos ? 0 : std::atoi(req.request_line.c_str() + at + 5);
      if (n >= hops) return {http_reply(200, "end")};
      return {http_reply(302, "", "Location: /hop/" + std::to_string(n + 1) + "\r\n")};
    });
    const RestResult r = supabase_get({server.base_url(), "k"}, "t", "q", "tok");
    if (hops == 5) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r.value(), "end");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, Kind::Transport);
      EXPECT_NE(r.error().message.find("Too Many Redirects"), std::string::npos) << r.error().message;
      EXPECT_EQ(r.error().message.rfind("Supabase transport error: ", 0), 0u);
    }
  }
}

TEST(RestClient, SilentServerHitsTheTenSecondLimit) {
  LoopbackServer server = reply_always({"", std::chrono::milliseconds(0), /*never_answer=*/true});
  const auto start = std::chrono::steady_clock::now();
  const RestResult r = supabase_get({server.base_url(), "k"}, "t", "q", std::nullopt);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::Transport);
  EXPECT_NE(r.error().message.find(": Timed Out"), std::string::npos) << r.error().message;
  EXPECT_GE(took, std::chrono::milliseconds(9'500));
  EXPECT_LE(took, std::chrono::milliseconds(12'000));
}

TEST(RestClient, TimeLimitCoversReadingTheBody) {
  // Head and part of the body, then silence: a read failure on success statuses, an unreadable
  // error body on error statuses.
  for (const int status : {200, 500}) {
    SCOPED_TRACE(status);
    const std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 1000\r\n\r\npartial";
    LoopbackServer server = reply_always({head, std::chrono::milliseconds(5'000)});
    detail::RestLimits limits;
    limits.total = std::chrono::milliseconds(700);
    const std::string url = server.base_url() + "/rest/v1/t?q";
    const RestResult r = detail::supabase_request(detail::Method::Get, url, {server.base_url(), "k"}, std::nullopt,
                                                  std::nullopt, std::nullopt, limits);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, status);
    if (status == 200) {
      EXPECT_EQ(r.error().kind, Kind::Read);
      EXPECT_EQ(r.error().message.rfind("error reading response body: ", 0), 0u) << r.error().message;
    } else {
      EXPECT_EQ(r.error().message, "Supabase error: Unknown error body");
    }
  }
}

// `openssl s_server` with a fresh self-signed certificate for 127.0.0.1, for as long as it lives.
class SelfSignedTlsServer {
 public:
  SelfSignedTlsServer() {
    char dir_template[] = "/tmp/velgrove-tls-XXXXXX";
    m_dir = ::mkdtemp(dir_template);
    const std::string gen = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " + m_dir +
                            "/key.pem -out " + m_dir + "/cert.pem >/dev/null 2>&1";
    if (std::system(gen.c_str()) != 0) throw std::runtime_error("openssl req failed");
    { LoopbackServer probe([](const RecordedRequest&) { return ScriptedReply{}; }); m_port = probe.port(); }
    m_pid = ::fork();
    if (m_pid == 0) {
      const std::string port = std::to_string(m_port), cert = m_dir + "/cert.pem", key = m_dir + "/key.pem";
      ::freopen("/dev/null", "w", stdout);
      ::freopen("/dev/null", "w", stderr);
      ::execlp("openssl", "openssl", "s_server", "-quiet", "-www", "-accept", port.c_str(), "-cert", cert.c_str(), "-key",
               key.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Wait until it accepts connections.
    for (int i = 0; i < 100; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(m_port));
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~SelfSignedTlsServer() {
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
    std::filesystem::remove_all(m_dir);
  }
  int port() const { return m_port; }

 private:
  std::string m_dir;
  int m_port = 0;
  pid_t m_pid = -1;
};

TEST(RestClient, UntrustedTlsCertificateIsRefused) {
  SelfSignedTlsServer server;
  const RestResult r = supabase_get({"https://127.0.0.1:" + std::to_string(server.port()), "k"}, "t", "q", "tok");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::Transport);
  EXPECT_NE(r.error().message.find(": Tls Failed: "), std::string::npos) << r.error().message;
}

// Hosts as libcurl's URL parser hands them over (it writes 127.1 or 2130706433 as 127.0.0.1).
TEST(RestError, OnlyDataIntegrityAndPrivilegeRefusalsAreForGood) {
  struct Case {
    Kind kind;
    long status;
    std::optional<std::string> code;
    bool for_good;
  } cases[] = {
      {Kind::Http, 400, "22P05", true},   // text Postgres cannot store (a NUL)
      {Kind::Http, 400, "22P02", true},   // not a valid value for the column
      {Kind::Http, 400, "23514", true},   // a check the row breaks
      {Kind::Http, 409, "23505", true},   // also for good; callers settle duplicates first
      {Kind::Http, 403, "42501", true},   // another member's row
      {Kind::Http, 401, "42501", false},  // signed out: signing in puts it right
      {Kind::Http, 401, "PGRST303", false},
      {Kind::Http, 500, "22P05", false},
      {Kind::Http, 503, "23514", false},
      {Kind::Http, 400, std::nullopt, false},  // an HTML page, not the backend's answer
      {Kind::Http, 404, "PT404", false},
      {Kind::Transport, 0, std::nullopt, false},
  };
  for (const auto& c : cases) {
    RestError e;
    e.kind = c.kind;
    e.status = c.status;
    e.pg_code = c.code;
    EXPECT_EQ(e.is_refused_for_good(), c.for_good) << c.status << " " << c.code.value_or("-");
  }
}

TEST(RestCurl, LoopbackHostsAreAddressesOfThisMachineOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"localhost", true},       {"127.0.0.1", true},          {"127.255.255.254", true},
      {"[::1]", true},           {"::1", true},                {"128.0.0.1", false},
      {"127.0.0.256", false},    {"127.evil.example", false},  {"localhost.", false},
      {"[::ffff:127.0.0.1]", false}, {"", false},
  };
  for (const auto& [host, loopback] : cases) EXPECT_EQ(is_loopback_host(host), loopback) << host;
}

TEST(SupabaseSessionRow, ReadsTheIdOrDescribesTheFault) {
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> id;       // expected id, or
    std::string error_contains;          // a fault whose description contains this
  };
  const std::vector<Case> cases = {
      {"id with other members", R"({"id":"s-1","started_at":"2026-01-01T00:00:00+00:00","n":3})", "s-1", ""},
      {"whitespace around", " \n {\"id\":\"s-2\"} \n", "s-2", ""},
      {"empty object", "{}", std::nullopt, "missing field `id`"},
      {"numeric id", R"({"id":5})", std::nullopt, "invalid type: integer `5`, expected a string"},
      {"null id", R"({"id":null})", std::nullopt, "invalid type: null, expected a string"},
      {"array holding the object", R"([{"id":"s-3"}])", std::nullopt, "expected struct SupabaseSessionRow"},
      {"bare number", "5", std::nullopt, "invalid type: integer `5`, expected struct SupabaseSessionRow"},
      {"trailing characters", R"({"id":"s-4"} x)", std::nullopt, ""},
      {"not json", "<html>", std::nullopt, ""},
      {"empty text", "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = SupabaseSessionRow::from_json(c.body);
    if (c.id) {
      ASSERT_TRUE(r.ok()) << r.error().detail;
      EXPECT_EQ(r.value().id, *c.id);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, Error::Code::Parse);
    EXPECT_NE(r.error().detail.find(c.error_contains), std::string::npos) << r.error().detail;
    // Every description ends with the position of the fault.
    const std::string& d = r.error().detail;
    const auto at = d.rfind(" at line ");
    ASSERT_NE(at, std::string::npos) << d;
    unsigned line = 0, column = 0;
    EXPECT_EQ(std::sscanf(d.c_str() + at, " at line %u column %u", &line, &column), 2) << d;
  }
}

TEST(SupabaseSessionRow, PositionCountsLines) {
  const auto r = SupabaseSessionRow::from_json("{\n  \"id\": 7\n}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().detail, "invalid type: integer `7`, expected a string at line 3 column 1");
}

}  // namespace
}  // namespace velgrove::net
