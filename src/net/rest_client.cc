// net/rest_client.cc — libcurl behind supabase_get / supabase_post; one easy handle per call.
#include "net/rest_client.h"

#include "common/json.h"
#include "net/backend_clock.h"
#include "net/rest_curl.h"

#include <fmt/format.h>

#include <strings.h>

#include <algorithm>

namespace velgrove::net {

namespace {

// What the callbacks learn about the answer of one hop.
struct Exchange {
  std::string body;
  std::size_t max_body = 0;
  bool too_big = false;
  long status = 0;               // of the latest status line seen
  bool headers_complete = false; // the final (non-1xx) header block has ended
};

std::string_view trim_header_value(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t')) {
    v.remove_suffix(1);
  }
  return v;
}

size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  try {
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      // "HTTP/1.1 200 OK" or "HTTP/2 200"
      const auto sp = line.find(' ');
      long code = 0;
      if (sp != std::string_view::npos) {
        for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
          code = code * 10 + (line[i] - '0');
        }
      }
      ex->status = code;
      ex->headers_complete = false;
    } else if (line == "\r\n" || line == "\n") {
      if (ex->status >= 200) ex->headers_complete = true;
    } else if (line.size() > 5 && strncasecmp(line.data(), "Date:", 5) == 0) {
      // The backend's clock, read as the answer arrives.
      note_backend_date(trim_header_value(line.substr(5)), std::chrono::system_clock::now());
    }
  } catch (...) {
    return 0;
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  try {
    if (ex->body.size() + n > ex->max_body) {
      ex->too_big = true;
      return 0;  // aborts the transfer with CURLE_WRITE_ERROR
    }
    ex->body.append(data, n);
  } catch (...) {
    return 0;
  }
  return n;
}

// The kind of a failed request, in the words of the transport error text.
std::string_view transport_kind(CURLcode rc) {
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "Unknown Scheme";
    case CURLE_URL_MALFORMAT:
      return "Bad Url";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "Dns Failed";
    case CURLE_COULDNT_CONNECT:
      return "Connection Failed";
    case CURLE_OPERATION_TIMEDOUT:
      return "Timed Out";
    case CURLE_TOO_MANY_REDIRECTS:
      return "Too Many Redirects";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return "Tls Failed";
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
      return "Bad Status";
    default:
      return "Network Error";
  }
}

RestError transport_error(const std::string& url, std::string_view kind, std::string_view detail) {
  RestError e;
  e.kind = RestError::Kind::Transport;
  e.message = detail.empty() ? fmt::format("Supabase transport error: {}: {}", url, kind)
                             : fmt::format("Supabase transport error: {}: {}: {}", url, kind, detail);
  return e;
}

// Checks that `url` is an absolute http(s) address before any request is made (so an empty
// base address fails at once instead of having a scheme guessed for it), and that an access token
// goes over plain http only to this machine.
std::optional<RestError> check_url(const std::string& url, bool with_token) {
  if (has_control_character(url)) {
    return transport_error(escape_control_characters(url), "Bad Url", "the address holds a control character");
  }
  CurlUrlPtr u(curl_url());
  if (!u) return transport_error(url, "Network Error", "out of memory");
  const CURLUcode uc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (uc != CURLUE_OK) return transport_error(url, "Bad Url", curl_url_strerror(uc));
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) {
    return transport_error(url, "Bad Url", "no scheme");
  }
  const std::string s(scheme);
  curl_free(scheme);
  if (s != "http" && s != "https") return transport_error(url, "Unknown Scheme", s);
  if (s == "http" && with_token) {
    char* host = nullptr;
    curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
    const std::string h = host ? host : "";
    curl_free(host);
    if (!is_loopback_host(h)) {
      return transport_error(url, fmt::format("refusing to send the access token over plain http to {}", h), "");
    }
  }
  return std::nullopt;
}

// The error of an answer with a status of 400 or more, from its body text.
RestError http_error(long status, const std::optional<std::string>& body) {
  RestError e;
  e.kind = RestError::Kind::Http;
  e.status = status;
  if (!body) {
    e.message = "Supabase error: Unknown error body";
    return e;
  }
  const Json j = Json::parse(*body, nullptr, /*allow_exceptions=*/false);
  if (j.is_object()) {
    if (auto code = j.find("code"); code != j.end() && code->is_string()) e.pg_code = code->get<std::string>();
    if (auto msg = j.find("message"); msg != j.end() && msg->is_string()) {
      e.message = msg->get<std::string>();
      return e;
    }
  }
  e.message = fmt::format("Supabase error: {}", *body);
  return e;
}

// Header values must not carry a line break (or any other control character): one would end the
// header and let the rest of the value stand as a header of its own.
std::optional<RestError> check_header_values(const std::string& url, const SupabaseConfig& config,
                                             const std::optional<std::string>& token,
                                             const std::optional<std::string>& prefer) {
  const auto bad = [&url](std::string_view what) {
    return transport_error(escape_control_characters(url), "Bad Header",
                           fmt::format("the {} holds a control character", what));
  };
  if (has_control_character(config.anon_key)) return bad("apikey");
  if (token && has_control_character(*token)) return bad("access token");
  if (prefer && has_control_character(*prefer)) return bad("Prefer value");
  return std::nullopt;
}

struct Hop {
  detail::Method method;
  std::string url;
  bool with_body;
  bool with_auth;
};

}  // namespace

bool RestError::is_refused_for_good() const {
  if (kind != Kind::Http || status < 400 || status >= 500 || status == 401 || !pg_code) return false;
  const std::string& code = *pg_code;
  return code.starts_with("22") || code.starts_with("23") || code == "42501";
}

Error RestError::to_error() const {
  return Error{kind == Kind::Http ? Error::Code::Other : Error::Code::Io, message};
}

namespace detail {

RestResult supabase_request(Method method, const std::string& url, const SupabaseConfig& config,
                            std::optional<std::string_view> json_body, const std::optional<std::string>& token,
                            const std::optional<std::string>& prefer, const RestLimits& limits) {
  curl_global_init_once();
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limits.total;

  if (auto bad = check_url(url, token.has_value())) return *bad;
  if (auto bad = check_header_values(url, config, token, prefer)) return *bad;
  CurlEasyPtr easy(curl_easy_init());
  if (!easy) return transport_error(url, "Network Error", "could not create an HTTP client");

  Hop hop{method, url, method == Method::Post, true};
  for (int redirects = 0;; ++redirects) {
    if (auto bad = check_url(hop.url, hop.with_auth && token.has_value())) return *bad;
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) return transport_error(hop.url, "Timed Out", "time limit reached");

    // The identity headers, in this order. A header with an empty value is written "Name;", the
    // only form in which curl sends it. The closing "Expect:" only stops curl from adding its own
    // "Expect: 100-continue" to large bodies; it puts nothing on the wire.
    curl_slist* raw = nullptr;
    const auto append = [&raw](const std::string& line) {
      curl_slist* next = curl_slist_append(raw, line.c_str());
      if (next) raw = next;
    };
    const auto add = [&append](std::string_view name, std::string_view value) {
      append(value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value));
    };
    add("apikey", config.anon_key);
    if (hop.with_body) add("Content-Type", "application/json");
    if (hop.with_auth && token) add("Authorization", "Bearer " + *token);
    if (prefer) add("Prefer", *prefer);
    append("Expect:");
    CurlSlistPtr headers(raw);

    Exchange ex;
    ex.max_body = limits.max_body;
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* h = easy.get();
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed below
    curl_easy_setopt(h, CURLOPT_PROXY, "");           // never a proxy from the environment
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    if (hop.with_body) {
      const std::string_view body = json_body.value_or(std::string_view{});
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode rc = curl_easy_perform(h);
    const std::string detail_text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));

    std::optional<std::string> body;  // absent when the body could not be read
    if (rc == CURLE_OK) {
      body = lossy_utf8(ex.body);
      if (!ex.headers_complete) {
        long code = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        ex.status = code;
      }
    } else if (!ex.headers_complete || ex.status < 200) {
      // Broken off before a complete answer head: the request did not complete.
      return transport_error(hop.url, transport_kind(rc), detail_text);
    }

    if (ex.status >= 400) return http_error(ex.status, body);

    if (!body) {
      RestError e;
      e.kind = RestError::Kind::Read;
      e.status = ex.status;
      e.message = ex.too_big ? fmt::format("response body larger than {} bytes", limits.max_body)
                             : fmt::format("error reading response body: {}", detail_text);
      return e;
    }

    const bool redirect = is_redirect_status(ex.status);
    char* location = nullptr;
    if (redirect) curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (!redirect || location == nullptr) return std::move(*body);

    if (redirects >= limits.max_redirects) {
      return transport_error(hop.url, "Too Many Redirects", fmt::format("more than {}", limits.max_redirects));
    }
    Hop next{hop.method, std::string(location), hop.with_body, false};
    if (!redirect_keeps_method(ex.status)) {
      next.method = Method::Get;  // 301/302/303: the follow-up is a GET without the body
      next.with_body = false;
    }
    hop = std::move(next);
  }
}

}  // namespace detail

RestResult supabase_get(const SupabaseConfig& config, std::string_view table, std::string_view query,
                        const std::optional<std::string>& token) {
  const std::string url = fmt::format("{}/rest/v1/{}?{}", config.base_url, table, query);
  return detail::supabase_request(detail::Method::Get, url, config, std::nullopt, token, std::nullopt,
                                  detail::RestLimits{});
}

RestResult supabase_post(const SupabaseConfig& config, std::string_view path, std::string_view json_body,
                         const std::optional<std::string>& token, const std::optional<std::string>& prefer) {
  const std::string url = fmt::format("{}/rest/v1/{}", config.base_url, path);
  return detail::supabase_request(detail::Method::Post, url, config, json_body, token, prefer,
                                  detail::RestLimits{});
}

namespace {

// Line and column (both from 1) of the character just before byte offset `pos` of `text`,
// the position the reader's descriptions end with.
std::string position_text(std::string_view text, std::size_t pos) {
  pos = std::min(pos, text.size());
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < pos; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format("line {} column {}", line, column);
}

std::string_view kind_name(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string describe_value(const Json& j) {
  switch (j.type()) {
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return fmt::format("{} `{}`", kind_name(j), j.dump());
    default:
      return std::string(kind_name(j));
  }
}

}  // namespace

Result<SupabaseSessionRow> SupabaseSessionRow::from_json(std::string_view body) {
  Json j;
  try {
    j = Json::parse(body);
  } catch (const Json::parse_error& e) {
    // nlohmann's text is "[json.exception.parse_error.N] parse error at line L, column C: <reason>";
    // keep the reason and put the position at the end.
    std::string reason = e.what();
    if (auto colon = reason.find(": ", reason.find("column")); colon != std::string::npos) {
      reason = reason.substr(colon + 2);
    }
    return Error{Error::Code::Parse, fmt::format("{} at {}", reason, position_text(body, e.byte))};
  } catch (const std::exception& e) {
    return Error{Error::Code::Parse, fmt::format("{} at {}", e.what(), position_text(body, body.size()))};
  }
  // The value ends at the last character that is not whitespace.
  std::size_t end = body.find_last_not_of(" \t\r\n");
  end = end == std::string_view::npos ? 0 : end + 1;
  const std::string at = position_text(body, end);
  if (!j.is_object()) {
    return Error{Error::Code::Parse,
                 fmt::format("invalid type: {}, expected struct SupabaseSessionRow at {}", describe_value(j), at)};
  }
  const auto id = j.find("id");
  if (id == j.end()) return Error{Error::Code::Parse, fmt::format("missing field `id` at {}", at)};
  if (!id->is_string()) {
    return Error{Error::Code::Parse, fmt::format("invalid type: {}, expected a string at {}", describe_value(*id), at)};
  }
  return SupabaseSessionRow{id->get<std::string>()};
}

}  // namespace velgrove::net
