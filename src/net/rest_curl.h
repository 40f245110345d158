// net/rest_curl.h — the libcurl pieces every HTTP caller of the program shares: one-time global
// set-up, owning handles, the rules for redirects followed by hand and the loopback-host test used
// by the plain-http rules. Any thread.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

namespace velgrove::net {

// curl_global_init, run once per process before the first handle is made (libcurl's own lazy
// set-up is not thread-safe).
void curl_global_init_once();

struct CurlEasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using CurlEasyPtr = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlSlistPtr = std::unique_ptr<curl_slist, CurlSlistDeleter>;
using CurlUrlPtr = std::unique_ptr<CURLU, CurlUrlDeleter>;
using CurlStringPtr = std::unique_ptr<char, CurlStringDeleter>;

// The redirects the REST callers follow by hand: 301, 302, 303, 307 and 308.
constexpr bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}
// Whether a followed redirect repeats the request as it was (307, 308); the others turn it into a
// GET without the body.
constexpr bool redirect_keeps_method(long status) { return status == 307 || status == 308; }

// True for a host part (as libcurl's URL parser gives it) naming this machine: "localhost", an
// IPv4 address in 127.0.0.0/8 or the IPv6 loopback address, bracketed or not. A name that only
// looks like an address ("127.0.0.256") is not loopback: a resolver decides where it leads.
bool is_loopback_host(std::string_view host);

// True when `text` holds a control character (a byte below 0x20, or 0x7F). Such a text must never
// go into a request line or a header: a CR or LF there would start a header of its own.
bool has_control_character(std::string_view text);

// `text` with its control characters written out (\r, \n, \t, \xNN), safe for one console line.
std::string escape_control_characters(std::string_view text);

}  // namespace velgrove::net
