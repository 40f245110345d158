// updater/http_transfer.cc — libcurl transfers of the manifest and the installer.
#include "updater/http_transfer.h"

#include "net/rest_curl.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace velgrove::updater {
namespace {

using net::CurlEasyPtr;
using net::CurlStringPtr;
using net::CurlUrlPtr;

constexpr const char* kUserAgent = "Velgrove-Updater";

Error transport_error(std::string_view what, CURLcode code, const char* errbuf) {
  std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code);
  return Error{Error::Code::Io, fmt::format("{} failed: {}", what, detail)};
}

// Settings shared by both transfers.
CurlEasyPtr make_easy(const std::string& url, const TransferLimits& limits, char* errbuf) {
  net::curl_global_init_once();
  CurlEasyPtr curl(curl_easy_init());
  if (!curl) return curl;
  CURL* c = curl.get();
  const char* protocols = limits.allow_loopback_http ? "http,https" : "https";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  errbuf[0] = '\0';
  return curl;
}

// A redirect may only have led to http while loopback http is allowed; it must still be loopback.
Status<> check_final_url(CURL* c, const TransferLimits& limits) {
  char* effective = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  if (effective == nullptr) return Unit{};
  return check_update_url(effective, limits.allow_loopback_http);
}

struct ManifestSink {
  std::string body;
  std::uint64_t limit = 0;
  bool too_big = false;
};

size_t write_manifest(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<ManifestSink*>(user);
  size_t n = size * count;
  try {
    if (sink->body.size() + n > sink->limit) {
      sink->too_big = true;
      return 0;
    }
    sink->body.append(data, n);
    return n;
  } catch (...) {
    return 0;
  }
}

struct DownloadSink {
  CURL* curl = nullptr;
  int fd = -1;
  const TransferLimits* limits = nullptr;
  const ChunkCallback* on_chunk = nullptr;
  std::uint64_t received = 0;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::stop_token stop;
  std::optional<Error> failure;
};

// The whole download's time limit: the base plus its size at the floor rate.
std::chrono::milliseconds download_deadline(const TransferLimits& limits, std::uint64_t size) {
  const std::uint64_t floor = std::max<std::uint64_t>(limits.floor_bytes_per_second, 1);
  return std::chrono::duration_cast<std::chrono::milliseconds>(limits.download_time_base) +
         std::chrono::milliseconds(size / floor * 1000 + size % floor * 1000 / floor);
}

// libcurl calls this at least once a second while the transfer runs; a non-zero answer ends it.
int download_progress(void* user, curl_off_t total, curl_off_t, curl_off_t, curl_off_t) {
  auto* sink = static_cast<DownloadSink*>(user);
  try {
    if (sink->stop.stop_requested()) {
      sink->failure = Error{Error::Code::Other, kPutAside};
      return 1;
    }
    const std::uint64_t size = total > 0 ? static_cast<std::uint64_t>(total) : sink->limits->max_download_bytes;
    const auto limit = download_deadline(*sink->limits, size);
    if (std::chrono::steady_clock::now() - sink->started <= limit) return 0;
    sink->failure = Error{Error::Code::Io,
                          fmt::format("downloading the update took longer than {} s (under {} bytes per second)",
                                      (limit.count() + 999) / 1000, sink->limits->floor_bytes_per_second)};
  } catch (...) {
  }
  return 1;
}

size_t write_download(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<DownloadSink*>(user);
  size_t n = size * count;
  try {
    long status = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      sink->failure =
          Error{Error::Code::Io, fmt::format("downloading the update failed with HTTP status {}", status)};
      return 0;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> total;
    if (length >= 0) total = static_cast<std::uint64_t>(length);
    if (sink->received + n > sink->limits->max_download_bytes ||
        (total && *total > sink->limits->max_download_bytes)) {
      sink->failure = Error{Error::Code::Invalid, fmt::format("the update is larger than {} bytes",
                                                              sink->limits->max_download_bytes)};
      return 0;
    }
    size_t done = 0;
    while (done < n) {
      ssize_t w = ::write(sink->fd, data + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        sink->failure =
            Error{Error::Code::Io, fmt::format("writing the update failed: {}", std::strerror(errno))};
        return 0;
      }
      done += static_cast<size_t>(w);
    }
    sink->received += n;
    if (*sink->on_chunk) (*sink->on_chunk)(n, total);
    return n;
  } catch (...) {
    // The callback's own failures (an event that could not go out) never stop the download.
    return n;
  }
}

}  // namespace

Status<> check_update_url(const std::string& url, bool allow_loopback_http) {
  if (net::has_control_character(url)) {
    return Error{Error::Code::Io, fmt::format("the update address \"{}\" holds a control character",
                                              net::escape_control_characters(url))};
  }
  CurlUrlPtr h(curl_url());
  if (!h || curl_url_set(h.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return Error{Error::Code::Invalid, fmt::format("the update address \"{}\" is not a valid URL", url)};
  char* raw_scheme = nullptr;
  char* raw_host = nullptr;
  curl_url_get(h.get(), CURLUPART_SCHEME, &raw_scheme, 0);
  curl_url_get(h.get(), CURLUPART_HOST, &raw_host, 0);
  CurlStringPtr scheme(raw_scheme);
  CurlStringPtr host(raw_host);
  std::string s = scheme ? scheme.get() : "";
  if (s == "https") return Unit{};
  if (s == "http" && allow_loopback_http && host && net::is_loopback_host(host.get())) return Unit{};
  return Error{Error::Code::Invalid, fmt::format("the update address must use https: {}", url)};
}

Result<FetchAnswer> fetch_manifest(const std::string& url, const TransferLimits& limits) {
  if (auto ok = check_update_url(url, limits.allow_loopback_http); !ok) return ok.error();
  char errbuf[CURL_ERROR_SIZE];
  CurlEasyPtr curl = make_easy(url, limits, errbuf);
  if (!curl) return Error{Error::Code::Other, "libcurl could not be initialised"};
  ManifestSink sink;
  sink.limit = limits.max_manifest_bytes;
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, static_cast<long>(limits.manifest_timeout.count()));
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, write_manifest);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(curl.get());
  if (sink.too_big)
    return Error{Error::Code::Invalid,
                 fmt::format("the update manifest is larger than {} bytes", sink.limit)};
  if (rc != CURLE_OK) return transport_error("fetching the update manifest", rc, errbuf);
  if (auto ok = check_final_url(curl.get(), limits); !ok) return ok.error();
  FetchAnswer answer;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(sink.body);
  return answer;
}

Status<> download_to_fd(const std::string& url, int fd, const TransferLimits& limits,
                        const ChunkCallback& on_chunk, std::stop_token stop) {
  if (auto ok = check_update_url(url, limits.allow_loopback_http); !ok) return ok.error();
  char errbuf[CURL_ERROR_SIZE];
  CurlEasyPtr curl = make_easy(url, limits, errbuf);
  if (!curl) return Error{Error::Code::Other, "libcurl could not be initialised"};
  DownloadSink sink;
  sink.curl = curl.get();
  sink.fd = fd;
  sink.limits = &limits;
  sink.on_chunk = &on_chunk;
  sink.stop = std::move(stop);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(limits.stall_bytes_per_second));
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_time.count()));
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, write_download);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, download_progress);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &sink);
  curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  CURLcode rc = curl_easy_perform(curl.get());
  if (sink.failure) return *sink.failure;
  if (rc != CURLE_OK) return transport_error("downloading the update", rc, errbuf);
  if (auto ok = check_final_url(curl.get(), limits); !ok) return ok.error();
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // An empty body never reaches the write callback, so its status is checked here.
  if (status < 200 || status > 299)
    return Error{Error::Code::Io, fmt::format("downloading the update failed with HTTP status {}", status)};
  return Unit{};
}

}  // namespace velgrove::updater
