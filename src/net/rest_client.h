// net/rest_client.h — blocking calls to the backend's REST layer (PostgREST conventions); any thread.
//
// Each call builds its own HTTP client, sends exactly one request (following at most 5 redirects)
// and answers either the response body or one RestError. An address, key, token or "Prefer" value
// holding a control character is refused before anything is sent, as a transport error; so is a
// token that would go over plain http to a host other than this machine. The error's `message` is the text the
// page and the console see; `kind`, `status` and `pg_code` let callers decide what happened
// without searching that text. The `Date` of every reply teaches the backend's clock
// (net/backend_clock.h).
#pragma once

#include "common/result.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velgrove::net {

// The backend settings for one call or for the life of one worker, copied out of AppState.
struct SupabaseConfig {
  std::string base_url;  // used unchanged: no slash is added or removed
  std::string anon_key;  // sent as "apikey" on every request

  friend bool operator==(const SupabaseConfig&, const SupabaseConfig&) = default;
};

struct RestError {
  enum class Kind {
    Transport,  // the request never completed: bad address, DNS, connect, TLS, time limit, redirects
    Read,       // status below 400 but the body could not be read (too big, broken off, time limit)
    Http,       // status of 400 or above
  };
  Kind kind = Kind::Transport;
  // The one error text: "Supabase transport error: …", the backend's "message" alone,
  // "Supabase error: …", or the read failure's own description.
  std::string message;
  // HTTP status of the final answer; 0 when no complete status line arrived.
  long status = 0;
  // For Http errors whose body is a JSON object with a string member "code": that code
  // (Postgres SQLSTATE such as "23505" unique violation, "23503" foreign-key violation,
  // or a PostgREST code such as "PGRST116"). Note that PostgREST answers both 23505 and
  // 23503 with status 409, so the code, not the status, tells them apart.
  std::optional<std::string> pg_code;

  bool is_transport() const { return kind == Kind::Transport; }
  bool is_http() const { return kind == Kind::Http; }
  // A unique-key conflict reported by the backend (the row is already stored).
  bool is_duplicate_key() const { return kind == Kind::Http && pg_code == "23505"; }
  // A foreign-key violation reported by the backend (the referenced row does not exist).
  bool is_foreign_key_violation() const { return kind == Kind::Http && pg_code == "23503"; }
  // The backend will never accept the request as it stands: a data error (Postgres class 22, such
  // as text it cannot store), an integrity error (class 23) or a missing privilege (42501), answered
  // with a 4xx status. 401 is left out: an expired or missing sign-in is put right by signing in.
  bool is_refused_for_good() const;
  // A remote procedure's own "not found" (code PT404, status 404): the row it was asked about is
  // unknown to the backend or not the caller's.
  bool is_procedure_not_found() const { return kind == Kind::Http && status == 404 && pg_code == "PT404"; }

  // The same failure as a plain Error (code Io for transport and read failures, Other for HTTP).
  Error to_error() const;

  friend bool operator==(const RestError&, const RestError&) = default;
};

using RestResult = Result<std::string, RestError>;

// GET "{base_url}/rest/v1/{table}?{query}". Table and query go into the address unchanged (no
// encoding is added). Headers: "apikey", then "Authorization: Bearer {token}" when a token is
// given (an empty token included).
RestResult supabase_get(const SupabaseConfig& config, std::string_view table, std::string_view query,
                        const std::optional<std::string>& token);

// POST `json_body` unchanged to "{base_url}/rest/v1/{path}" (a table, or "rpc/<procedure>").
// Headers: "apikey", "Content-Type: application/json", then "Authorization" when a token is
// given, then "Prefer" when a value is given.
RestResult supabase_post(const SupabaseConfig& config, std::string_view path, std::string_view json_body,
                         const std::optional<std::string>& token,
                         const std::optional<std::string>& prefer = std::nullopt);

// The answer of rpc_start_session.
struct SupabaseSessionRow {
  std::string id;

  // Reads one JSON object (whitespace around it allowed) with a required string member "id";
  // other members are ignored. Fails with Error::Code::Parse and a description ending with the
  // line and column of the fault.
  static Result<SupabaseSessionRow> from_json(std::string_view body);
};

namespace detail {

// Limits of one exchange. The public calls use the defaults; tests shorten them.
struct RestLimits {
  std::chrono::milliseconds total{10'000};  // connect, send, wait and read the whole body
  std::size_t max_body = 10 * 1024 * 1024;  // bytes; a longer body is a read failure
  int max_redirects = 5;
};

enum class Method { Get, Post };

// The shared body of supabase_get and supabase_post: one request to `url` with the identity
// headers in their fixed order.
RestResult supabase_request(Method method, const std::string& url, const SupabaseConfig& config,
                            std::optional<std::string_view> json_body, const std::optional<std::string>& token,
                            const std::optional<std::string>& prefer, const RestLimits& limits);

}  // namespace detail

}  // namespace velgrove::net
