#include "cache/sync_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <set>

#include "cache_fixture.h"
#include "fake_backend.h"

namespace velgrove::cache {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using ::testing::ElementsAre;
using testing::FakeBackend;
using ::testing::HasSubstr;
using testing::insert_minutes;
using testing::Lines;
using testing::make_sample;
using testing::pg_error;
using testing::query_int;
using testing::SeenRequest;
using ::testing::StartsWith;
using testing::TempDir;

const SystemTime kRecent = std::chrono::system_clock::now() - 30min;

// A cache file with the shared handle on it, and a second connection for the loop's variant.
struct Fixture {
  TempDir dir;
  SharedCache cache;
  FakeBackend backend;
  net::SupabaseConfig config;
  TokenCell token;

  Fixture() {
    auto db = open_cache_db(dir.cache_file(), std::chrono::system_clock::now());
    EXPECT_TRUE(db.ok());
    cache = make_cache_handle(std::move(db).value());
    config = {backend.url(), "anon-key"};
  }
  CacheDb own_connection() {
    return std::move(open_cache_db(dir.cache_file(), std::chrono::system_clock::now())).value();
  }
  int64_t count(const std::string& sql) {
    auto guard = cache->lock();
    return query_int(*guard, sql);
  }
  int64_t synced() { return count("SELECT count(*) FROM activity_samples WHERE synced = 1"); }
  void add_minutes(const std::string& session, int n, SystemTime last = kRecent) {
    auto guard = cache->lock();
    insert_minutes(*guard, session, last, n);
  }
  void add_stops(int n) {
    auto guard = cache->lock();
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(insert_pending_stop(*guard, "stop-" + std::to_string(i),
                                      rfc3339_utc(kRecent + std::chrono::seconds(i)))
                      .ok());
    }
  }
  void pass() { sync_offline_data(cache, config, token); }
  void loop_pass() {
    CacheDb db = own_connection();
    sync_offline_data_with(db, config, token);
  }
};

std::vector<std::string> sessions_in(const std::string& body) {
  std::vector<std::string> out;
  for (const auto& o : Json::parse(body)) out.push_back(o["session_id"]);
  return out;
}

// --- Classification of the backend's answer -----------------------------------------------------

TEST(SyncClassification, EachAnswerSettlesTheBatchAsTheBackendMeantIt) {
  struct Case {
    const char* name;
    std::function<Answer(const SeenRequest&)> answer;
    std::string base_suffix;  // appended to the backend URL
    int64_t expect_synced;    // of 3 rows
    std::vector<std::pair<Stream, std::string>> expect_lines;
  };
  const std::string html =
      "<html><body>502 Bad Gateway: upstream 10.0.0.9:409 said duplicate key</body></html>";
  std::vector<Case> cases = {
      {"stored",
       [](const SeenRequest&) {
         return Answer{201, ""};
       },
       "",
       3,
       {{Stream::Out, "[cache] ✅ Synced 3 samples to Supabase"}}},
      {"another HTTP failure",
       [](const SeenRequest&) { return pg_error(401, "PGRST301", "JWT expired"); },
       "",
       0,
       {{Stream::Err, "[cache] sync failed (will retry): JWT expired"}}},
      // Mended: a text that merely contains "409" or "duplicate key" is not a conflict.
      {"HTML error page naming 409 and duplicate key",
       [html](const SeenRequest&) {
         return Answer{502, html, "text/html"};
       },
       "",
       0,
       {{Stream::Err, "[cache] sync failed (will retry): Supabase error: " + html}}},
      {"JSON error mentioning a foreign key without its code",
       [](const SeenRequest&) {
         return Answer{500, R"({"message":"foreign key check 23503 timed out"})"};
       },
       "",
       0,
       {{Stream::Err, "[cache] sync failed (will retry): foreign key check 23503 timed out"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.add_minutes("s1", 3);
    f.backend.script(c.answer);
    Lines lines;
    f.pass();
    EXPECT_EQ(f.synced(), c.expect_synced);
    EXPECT_EQ(lines.all(), c.expect_lines);
    ASSERT_EQ(f.backend.requests().size(), 1u);
  }
}

TEST(SyncClassification, TransportFailureNamingPort409IsRetriedNotDelivered) {
  Fixture f;
  f.add_minutes("s1", 3);
  // Nothing listens there; the transport error text then contains "409".
  f.config.base_url = "http://127.0.0.1:1/409/duplicate key/23503";
  Lines lines;
  f.pass();
  EXPECT_EQ(f.synced(), 0);
  ASSERT_EQ(lines.all().size(), 1u);
  EXPECT_EQ(lines.all()[0].first, Stream::Err);
  EXPECT_THAT(lines.all()[0].second,
              StartsWith("[cache] sync failed (will retry): Supabase transport error: "));
  EXPECT_THAT(lines.all()[0].second, HasSubstr("409"));

  // The same batch goes out again once the backend is reachable.
  f.config.base_url = f.backend.url();
  f.pass();
  EXPECT_EQ(f.synced(), 3);
}

TEST(SyncClassification, DuplicateKeyOfOneRowMarksItSynced) {
  Fixture f;
  f.add_minutes("s1", 1);
  f.backend.script([](const SeenRequest&) {
    return pg_error(409, "23505", "duplicate key value violates unique constraint \"activity_samples_pkey\"");
  });
  Lines lines;
  f.pass();
  EXPECT_EQ(f.synced(), 1);
  EXPECT_THAT(lines.all(),
              ElementsAre(std::make_pair(Stream::Out, std::string("[cache] ⚠️ Conflict (already synced). "
                                                                  "Marking as synced locally."))));
}

// Mended: one refused row no longer takes the others with it.
TEST(SyncClassification, DuplicateInsideABatchIsIsolatedAndTheRestDelivered) {
  Fixture f;
  f.add_minutes("s1", 5);
  const std::string stored_before = rfc3339_utc(kRecent - 2min);  // the third row
  std::set<std::string> stored;
  std::mutex m;
  f.backend.script([&](const SeenRequest& r) {
    if (r.body.find(stored_before) != std::string::npos) {
      return pg_error(409, "23505", "duplicate key value violates unique constraint \"samples_minute_key\"");
    }
    std::lock_guard lock(m);
    for (const auto& o : Json::parse(r.body)) stored.insert(o["recorded_at"]);
    return Answer{201, ""};
  });
  Lines lines;
  f.pass();
  EXPECT_EQ(f.synced(), 5);
  EXPECT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored.count(stored_before), 0u);
  EXPECT_THAT(lines.texts(),
              ::testing::Contains("[cache] ⚠️ Conflict (already synced). Marking as synced locally."));
}

// Mended: a row the backend will never store no longer blocks every row behind it.
TEST(SyncClassification, RowsRefusedForGoodAreGivenUpAloneAndTheRestDelivered) {
  struct Case {
    const char* name;
    Answer refusal;
    int64_t given_up;       // rows of the batch that end up given up, not stored
    size_t max_requests;    // what isolating them may cost
    bool per_session;       // the refusal names a whole session, not one row
  };
  const std::vector<Case> cases = {
      {"text the backend cannot store", pg_error(400, "22P05", "unsupported Unicode escape sequence"), 1, 14, false},
      {"a check the row breaks", pg_error(400, "23514", "new row violates check constraint"), 1, 14, false},
      {"another member's session",
       pg_error(403, "42501", "new row violates row-level security policy for table \"activity_samples\""), 10, 4,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // 40 rows of our session; 10 more of another one (or one bad row among ours) mixed in.
    {
      auto guard = f.cache->lock();
      for (int i = 0; i < 50; ++i) {
        const bool odd_one = c.per_session ? i % 5 == 2 : i == 23;
        ActivitySample s = make_sample(c.per_session && odd_one ? "theirs" : "ours", kRecent - std::chrono::minutes(50 - i));
        if (!c.per_session && odd_one) s.window_title = "bad-title";
        ASSERT_TRUE(insert_sample(*guard, s).ok());
      }
    }
    std::set<std::string> stored;
    f.backend.script([&](const SeenRequest& r) {
      const auto sessions = sessions_in(r.body);
      const bool refused = c.per_session ? std::count(sessions.begin(), sessions.end(), "theirs") > 0
                                         : r.body.find("bad-title") != std::string::npos;
      if (refused) return c.refusal;
      for (const auto& o : Json::parse(r.body)) EXPECT_TRUE(stored.insert(o["recorded_at"]).second);
      return Answer{201, ""};
    });
    Lines lines;
    f.pass();
    EXPECT_EQ(f.synced(), 50) << "every row settled in one pass";
    EXPECT_EQ(static_cast<int64_t>(stored.size()), 50 - c.given_up);
    EXPECT_LE(f.backend.requests().size(), c.max_requests);
    const auto texts = lines.texts();
    const std::string code = Json::parse(c.refusal.body)["code"];
    const auto refusal_lines = std::ranges::count_if(texts, [&](const std::string& t) {
      return t.starts_with("[cache] ⚠️ The backend refuses ") && t.find("(" + code + ": ") != std::string::npos;
    });
    EXPECT_EQ(refusal_lines, 1) << ::testing::PrintToString(texts);
    EXPECT_THAT(texts, ::testing::Contains(HasSubstr(c.per_session ? "10 samples of session theirs" : "of session ours")));

    // The next pass has nothing left to send.
    f.backend.clear();
    f.pass();
    EXPECT_TRUE(f.backend.requests().empty());
  }
}

// What stays retried: sign-in problems, the backend's own failures, pages that are not the backend's.
TEST(SyncClassification, RefusalsThatMayPassLaterKeepTheRows) {
  const std::vector<Answer> answers = {
      pg_error(401, "42501", "permission denied for table activity_samples"),  // signed out: the anon role
      pg_error(401, "PGRST303", "JWT expired"),
      pg_error(500, "22P05", "unsupported Unicode escape sequence"),
      pg_error(503, "23514", "check failed while the database restarts"),
      Answer{400, "<html>400 Bad Request 22P05</html>", "text/html"},
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a.body);
    Fixture f;
    f.add_minutes("s1", 4);
    f.backend.script([a](const SeenRequest&) { return a; });
    Lines lines;
    f.pass();
    EXPECT_EQ(f.synced(), 0);
    EXPECT_EQ(f.backend.requests().size(), 1u);
    ASSERT_EQ(lines.texts().size(), 1u);
    EXPECT_THAT(lines.texts()[0], StartsWith("[cache] sync failed (will retry): "));
  }
}

TEST(SyncClassification, ForeignKeyRefusalGivesUpOnlyTheUnknownSession) {
  for (bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "shared handle" : "own connection");
    Fixture f;
    // 30 rows of a deleted session interleaved with 30 of a live one; 5 more of the deleted one
    // wait beyond the batch.
    {
      auto guard = f.cache->lock();
      for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(
            insert_sample(*guard, make_sample("gone", kRecent - std::chrono::minutes(60 - 2 * i))).ok());
        ASSERT_TRUE(
            insert_sample(*guard, make_sample("live", kRecent - std::chrono::minutes(59 - 2 * i))).ok());
      }
    }
    f.add_minutes("gone", 5, kRecent + 10min);
    std::vector<std::vector<std::string>> bodies;
    f.backend.script([&](const SeenRequest& r) {
      auto sessions = sessions_in(r.body);
      bodies.push_back(sessions);
      if (std::find(sessions.begin(), sessions.end(), "gone") != sessions.end()) {
        return pg_error(409, "23503",
                        "insert or update on table \"activity_samples\" violates foreign key constraint "
                        "\"activity_samples_session_id_fkey\"");
      }
      return Answer{201, ""};
    });
    Lines lines;
    shared ? f.pass() : f.loop_pass();

    // The full batch, then the deleted session's part, then the live session's part; the full
    // batch settled, the pass goes on with what is left.
    ASSERT_EQ(bodies.size(), shared ? 4u : 6u);
    EXPECT_EQ(bodies[0].size(), 50u);
    EXPECT_EQ(bodies[1], std::vector<std::string>(25, "gone"));
    EXPECT_EQ(bodies[2], std::vector<std::string>(25, "live"));
    // The shared-handle pass gave up every cached row of the unknown session at once, so only the
    // live rows are left for its second batch; the loop's gave up only the batch's and meets the
    // last 5 again.
    if (shared) {
      EXPECT_EQ(bodies[3], std::vector<std::string>(5, "live"));
      EXPECT_THAT(
          lines.all(),
          ElementsAre(
              std::make_pair(Stream::Err, std::string("[cache] ⚠️ FK violation — session_id not found. "
                                                      "Discarding ALL stale samples for these sessions "
                                                      "to unblock queue.")),
              std::make_pair(Stream::Out, std::string("[cache] ✅ Synced 25 samples to Supabase")),
              std::make_pair(Stream::Out, std::string("[cache] ✅ Synced 5 samples to Supabase"))));
    } else {
      EXPECT_EQ(bodies[3].size(), 15u);
      EXPECT_EQ(bodies[4], std::vector<std::string>(10, "gone"));
      EXPECT_EQ(bodies[5], std::vector<std::string>(5, "live"));
      EXPECT_THAT(
          lines.all(),
          ElementsAre(
              std::make_pair(Stream::Err, std::string("[cache] ⚠️ FK violation — session_id not found "
                                                      "in sessions table. Discarding 25 stale samples "
                                                      "to unblock queue.")),
              std::make_pair(Stream::Out, std::string("[cache] ✅ Synced 25 samples to Supabase")),
              std::make_pair(Stream::Err, std::string("[cache] ⚠️ FK violation — session_id not found "
                                                      "in sessions table. Discarding 10 stale samples "
                                                      "to unblock queue.")),
              std::make_pair(Stream::Out, std::string("[cache] ✅ Synced 5 samples to Supabase"))));
    }
    EXPECT_EQ(f.count("SELECT count(*) FROM activity_samples WHERE session_id = 'live' AND synced = 0"), 0);
    EXPECT_EQ(f.count("SELECT count(*) FROM activity_samples WHERE session_id = 'gone' AND synced = 1"), 35);
  }
}

TEST(SyncClassification, LocalFailureAfterDeliveryLeavesRowsForTheNextPass) {
  Fixture f;
  f.add_minutes("s1", 2);
  f.add_stops(1);
  {
    auto guard = f.cache->lock();
    ASSERT_TRUE(guard
                    ->execute("CREATE TRIGGER no_mark BEFORE UPDATE ON activity_samples "
                              "BEGIN SELECT RAISE(ABORT, 'disk full'); END")
                    .ok());
    ASSERT_TRUE(guard
                    ->execute("CREATE TRIGGER no_forget BEFORE DELETE ON pending_session_stops "
                              "BEGIN SELECT RAISE(ABORT, 'disk full'); END")
                    .ok());
  }
  Lines lines;
  f.pass();
  EXPECT_THAT(
      lines.all(),
      ElementsAre(std::make_pair(Stream::Out,
                                 std::string("[cache] ✅ Synced offline session stop for session stop-0")),
                  std::make_pair(Stream::Err, std::string("[cache] mark_synced error: disk full"))));
  EXPECT_EQ(f.synced(), 0);
  EXPECT_EQ(f.count("SELECT count(*) FROM pending_session_stops"), 1);

  {
    auto guard = f.cache->lock();
    ASSERT_TRUE(guard->execute("DROP TRIGGER no_mark").ok());
    ASSERT_TRUE(guard->execute("DROP TRIGGER no_forget").ok());
  }
  f.backend.clear();
  f.pass();
  EXPECT_EQ(f.backend.requests().size(), 2u);  // the stop and the same two samples again
  EXPECT_EQ(f.synced(), 2);
  EXPECT_EQ(f.count("SELECT count(*) FROM pending_session_stops"), 0);
}

// --- Limits and order of work --------------------------------------------------------------------

// A backlog goes out in batches of 50, back to back while full batches are stored.
TEST(SyncPass, StopsFirstThenFullBatchesBackToBackWithinTheLimits) {
  Fixture f;
  f.add_minutes("s1", 120);
  f.add_stops(12);
  Lines lines;
  f.pass();
  auto reqs = f.backend.requests();
  ASSERT_EQ(reqs.size(), 13u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(reqs[i].path, "/rest/v1/rpc/rpc_stop_session_v2");
    EXPECT_EQ(reqs[i].body, R"({"p_ended_at":")" + rfc3339_utc(kRecent + std::chrono::seconds(i)) +
                                R"(","p_session_id":"stop-)" + std::to_string(i) + R"("})");
    EXPECT_EQ(reqs[i].prefer, "");
  }
  const SeenRequest& batch = reqs[10];
  EXPECT_EQ(batch.path, "/rest/v1/activity_samples");
  EXPECT_EQ(batch.prefer, "resolution=ignore-duplicates");
  EXPECT_EQ(batch.apikey, "anon-key");
  // No token held: the header is still sent, with an empty token.
  EXPECT_TRUE(batch.has_authorization);
  EXPECT_EQ(batch.authorization, "Bearer");  // the server trims the trailing blank
  const Json body = Json::parse(batch.body);
  ASSERT_EQ(body.size(), 50u);
  EXPECT_EQ(body[0]["recorded_at"], rfc3339_utc(kRecent - 119min));
  EXPECT_THAT(batch.body, StartsWith(R"([{"activity_percent":50,"app_name":"Editor",)"));
  std::vector<std::string> keys;
  for (auto it = body[0].begin(); it != body[0].end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("activity_percent", "app_name", "domain", "idle", "is_offline", "key_presses",
                                "mouse_clicks", "recorded_at", "session_id", "window_title"));
  EXPECT_EQ(Json::parse(reqs[11].body).size(), 50u);
  EXPECT_EQ(Json::parse(reqs[12].body).size(), 20u);
  EXPECT_EQ(Json::parse(reqs[12].body)[19]["recorded_at"], rfc3339_utc(kRecent));
  EXPECT_EQ(f.synced(), 120);
  EXPECT_EQ(f.count("SELECT count(*) FROM pending_session_stops"), 2);
  const auto texts = lines.texts();
  ASSERT_EQ(texts.size(), 13u);
  EXPECT_EQ(texts[0], "[cache] ✅ Synced offline session stop for session stop-0");
  EXPECT_EQ(texts[10], "[cache] ✅ Synced 50 samples to Supabase");
  EXPECT_EQ(texts[12], "[cache] ✅ Synced 20 samples to Supabase");

  f.token.set("tok-2");
  f.backend.clear();
  f.add_minutes("s1", 1, kRecent + 1min);
  f.pass();
  reqs = f.backend.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_THAT(reqs[0].body, HasSubstr("stop-10"));
  EXPECT_EQ(reqs[2].authorization, "Bearer tok-2");
  EXPECT_EQ(f.synced(), 121);
  EXPECT_EQ(f.count("SELECT count(*) FROM pending_session_stops"), 0);
  f.backend.clear();
  f.pass();
  EXPECT_TRUE(f.backend.requests().empty());
}

TEST(SyncPass, FailedStopStaysAndOthersStillGo) {
  Fixture f;
  f.add_stops(3);
  f.backend.script([](const SeenRequest& r) {
    if (r.body.find("stop-1") != std::string::npos) return pg_error(503, "PGRST000", "database unavailable");
    return Answer{204, ""};
  });
  Lines lines;
  f.pass();
  EXPECT_THAT(
      lines.all(),
      ElementsAre(std::make_pair(Stream::Out,
                                 std::string("[cache] ✅ Synced offline session stop for session stop-0")),
                  std::make_pair(Stream::Err, std::string("[cache] Failed to sync offline session stop for "
                                                          "session stop-1: database unavailable")),
                  std::make_pair(Stream::Out,
                                 std::string("[cache] ✅ Synced offline session stop for session stop-2"))));
  EXPECT_EQ(
      f.count("SELECT count(*) FROM pending_session_stops WHERE session_id = 'stop-1' AND ended_at = '" +
              rfc3339_utc(kRecent + 1s) + "'"),
      1);
  f.backend.script(nullptr);
  f.pass();
  EXPECT_EQ(f.count("SELECT count(*) FROM pending_session_stops"), 0);
}

// Mended: ten stops the backend keeps refusing no longer hold newer ones back for ever.
TEST(SyncPass, RefusedStopsDoNotStarveNewerOnes) {
  Fixture f;
  f.add_stops(12);
  f.backend.script([](const SeenRequest& r) {
    for (int i = 0; i < 10; ++i) {
      if (r.body.find("\"stop-" + std::to_string(i) + "\"") != std::string::npos) {
        return pg_error(503, "PGRST000", "database unavailable");
      }
    }
    return Answer{204, ""};
  });
  Lines quiet;
  f.pass();  // tries stop-0 .. stop-9, all refused
  EXPECT_EQ(f.count("SELECT count(*) FROM pending_session_stops"), 12);
  f.pass();  // the two newer stops now come first
  EXPECT_EQ(f.count("SELECT count(*) FROM pending_session_stops"), 10);
  EXPECT_EQ(f.count("SELECT count(*) FROM pending_session_stops WHERE session_id IN ('stop-10', 'stop-11')"),
            0);
  // The refused stops keep their session and time.
  EXPECT_EQ(
      f.count("SELECT count(*) FROM pending_session_stops WHERE session_id = 'stop-3' AND ended_at = '" +
              rfc3339_utc(kRecent + 3s) + "'"),
      1);
}

// Mended: a stop the backend can never accept is dropped instead of being sent every pass for ever.
TEST(SyncPass, StopsRefusedForGoodAreDroppedOthersKept) {
  struct Case {
    const char* name;
    Answer answer;
    bool dropped;
  };
  const std::vector<Case> cases = {
      {"session unknown or another member's", pg_error(404, "PT404", "session not found"), true},
      {"not a session id", pg_error(400, "22P02", "invalid input syntax for type uuid: \"stop-0\""), true},
      {"no right to close it", pg_error(403, "42501", "permission denied for function rpc_stop_session_v2"), true},
      // Taken on a clock that was off: kept, so the session is not left open for good.
      {"an end before the session's start", pg_error(400, "22023", "the end time is before the session's start"), false},
      {"signed out", pg_error(401, "42501", "permission denied for function rpc_stop_session_v2"), false},
      {"expired sign-in", pg_error(401, "PGRST303", "JWT expired"), false},
      {"procedure missing", pg_error(404, "PGRST202", "Could not find the function"), false},
      {"a proxy's page", Answer{404, "<html>404 PT404</html>", "text/html"}, false},
      {"backend down", pg_error(503, "PGRST000", "database unavailable"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.add_stops(1);
    f.backend.script([&](const SeenRequest&) { return c.answer; });
    Lines lines;
    f.pass();
    EXPECT_EQ(f.count("SELECT count(*) FROM pending_session_stops"), c.dropped ? 0 : 1);
    ASSERT_GE(lines.texts().size(), 1u);
    EXPECT_THAT(lines.texts()[0], StartsWith("[cache] Failed to sync offline session stop for session stop-0: "));
    if (c.dropped) {
      EXPECT_THAT(lines.texts(), ElementsAre(::testing::_, StartsWith("[cache] ⚠️ Dropping the stop of session stop-0: ")));
    } else {
      EXPECT_EQ(lines.texts().size(), 1u) << lines.texts().back();
    }
  }
}

TEST(SyncPass, EmptyHandleOrUnreadableBatchSendsNothing) {
  FakeBackend backend;
  TokenCell token;
  Lines lines;
  sync_offline_data(make_cache_handle(std::nullopt), {backend.url(), "k"}, token);
  EXPECT_TRUE(backend.requests().empty());
  EXPECT_TRUE(lines.all().empty());

  Fixture f;
  f.add_minutes("s1", 3);
  {
    auto guard = f.cache->lock();
    ASSERT_TRUE(guard->execute("UPDATE activity_samples SET mouse_clicks = -1 WHERE id = 2").ok());
  }
  Lines err;
  f.pass();
  EXPECT_TRUE(f.backend.requests().empty());
  EXPECT_THAT(err.all(), ElementsAre(std::make_pair(
                             Stream::Err, std::string("[cache] get_unsynced error: Integer -1 "
                                                      "out of range at index: 3, name: mouse_clicks"))));
}

// --- SYNC_LOCK -----------------------------------------------------------------------------------

TEST(SyncLock, ASecondPassReturnsAtOnceWhileASlowOneRuns) {
  Fixture f;
  f.add_minutes("s1", 3);
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> calls{0};
  f.backend.script([&](const SeenRequest&) {
    if (calls++ == 0) {
      entered.set_value();
      released.wait_for(5s);
    }
    return Answer{201, ""};
  });
  Lines lines;
  std::thread slow([&] { f.pass(); });
  entered.get_future().wait();

  for (bool shared : {true, false}) {
    const auto t0 = std::chrono::steady_clock::now();
    shared ? f.pass() : f.loop_pass();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  }
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(lines.all().empty());
  release.set_value();
  slow.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(f.synced(), 3);
  EXPECT_EQ(lines.texts(), std::vector<std::string>{"[cache] ✅ Synced 3 samples to Supabase"});

  // Free again afterwards.
  f.add_minutes("s1", 1, kRecent + 5min);
  f.pass();
  EXPECT_EQ(calls.load(), 2);
}

// The passes a stop or the exit run just before their own call send one batch only.
TEST(SyncPass, OneBatchPassSendsOneFullBatch) {
  Fixture f;
  f.add_minutes("s1", 120);
  sync_offline_data(f.cache, f.config, f.token, PassSize::OneBatch);
  EXPECT_EQ(f.backend.requests().size(), 1u);
  EXPECT_EQ(f.synced(), 50);
}

// --- The always-on loop --------------------------------------------------------------------------

TEST(SyncLoop, KeepsItsUrlAndKeyReadsTheCurrentTokenAndEndsWhenCleared) {
  Fixture f;
  FakeBackend other;
  f.add_minutes("s1", 120);
  FlagCell running(true);
  net::SupabaseConfig config{f.backend.url(), "first-key"};
  SyncLoopOptions options;
  options.interval = 50ms;
  const auto file = f.dir.cache_file();
  options.open_db = [file] { return open_cache_db(file, std::chrono::system_clock::now()); };
  f.token.set("tok-1");
  std::thread loop([=, &f] { run_sync_loop(config, running, f.token, options); });
  // What the starter does with its own copy later does not reach the loop.
  config = {other.url(), "second-key"};

  for (int i = 0; i < 500 && f.synced() < 120; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.synced(), 120);
  f.token.set("tok-2");
  f.add_minutes("s1", 1, kRecent + 1min);
  for (int i = 0; i < 500 && f.synced() < 121; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.synced(), 121);
  running.set(false);
  loop.join();

  const auto reqs = f.backend.requests();
  ASSERT_GE(reqs.size(), 3u);
  for (const auto& r : reqs) EXPECT_EQ(r.apikey, "first-key");
  EXPECT_EQ(reqs.front().authorization, "Bearer tok-1");
  EXPECT_EQ(reqs.back().authorization, "Bearer tok-2");
  EXPECT_TRUE(other.requests().empty());
}

TEST(SyncLoop, FirstPassWaitsOneIntervalAndAClearedFlagEndsItWithoutAPass) {
  Fixture f;
  f.add_minutes("s1", 1);
  FlagCell running(true);
  SyncLoopOptions options;
  options.interval = 2s;
  const auto file = f.dir.cache_file();
  options.open_db = [file] { return open_cache_db(file, std::chrono::system_clock::now()); };
  std::thread loop([&] { run_sync_loop(f.config, running, f.token, options); });
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(f.backend.requests().empty());
  running.set(false);
  loop.join();
  EXPECT_TRUE(f.backend.requests().empty());
}

TEST(SyncLoop, UnopenableCacheEndsTheLoopWithItsLine) {
  FlagCell running(true);
  TokenCell token;
  SyncLoopOptions options;
  options.open_db = []() -> Result<CacheDb> {
    return Error{Error::Code::Database, "unable to open database file"};
  };
  Lines lines;
  run_sync_loop({"http://127.0.0.1:1", "k"}, running, token, options);
  EXPECT_THAT(lines.all(),
              ElementsAre(std::make_pair(Stream::Err, std::string("[cache] Failed to open DB: unable to "
                                                                  "open database file"))));
  EXPECT_TRUE(running.get());
}

// --- Upload objects ------------------------------------------------------------------------------

TEST(SamplesToJson, OfflineFlagAfterStrictly180Seconds) {
  const SystemTime at = std::chrono::sys_days{std::chrono::December / 17 / 2026} + 9h + 250ms;
  struct Case {
    std::string recorded_at;
    bool stored;
    std::chrono::nanoseconds age;
    bool expected;
  } cases[] = {
      {rfc3339_utc(at), false, 180s, false},
      {rfc3339_utc(at), false, 180s + 1ns, true},
      {rfc3339_utc(at), false, 179s, false},
      {rfc3339_utc(at), true, 0s, true},
      {"2026-12-17T11:00:00.250+02:00", false, 181s, true},  // another offset, same instant
      {"2026-12-17T09:00:00.250Z", false, 180s, false},
      {"not a time", false, 100000s, false},
      {"2026-02-30T09:00:00Z", false, 100000s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recorded_at);
    CachedSample row{7, make_sample("s", at), false};
    row.sample.recorded_at = c.recorded_at;
    row.sample.is_offline = c.stored;
    const Json out = samples_to_json(std::vector<CachedSample>{row}, [&] { return at + c.age; });
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["is_offline"], c.expected);
    EXPECT_EQ(out[0].size(), 10u);
    EXPECT_FALSE(out[0].contains("id"));
    EXPECT_FALSE(out[0].contains("synced"));
    EXPECT_EQ(out[0]["recorded_at"], c.recorded_at);
  }
  const std::vector<CachedSample> batch{{4, make_sample("a", at), false}, {9, make_sample("b", at), false}};
  EXPECT_EQ(collect_sample_ids(batch), (std::vector<int64_t>{4, 9}));
}

}  // namespace
}  // namespace velgrove::cache
