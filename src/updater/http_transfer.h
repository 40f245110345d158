// updater/http_transfer.h — the updater's two blocking libcurl transfers (manifest, installer); calling
// thread.
//
// Only https is spoken, for the first request and for every redirect, unless the caller allows
// plain http to a loopback host (tests). Certificates and host names are always checked.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "common/result.h"

namespace velgrove::updater {

struct TransferLimits {
  bool allow_loopback_http = false;
  std::chrono::seconds connect_timeout{30};
  // Whole-request limit of the manifest fetch.
  std::chrono::seconds manifest_timeout{30};
  std::uint64_t max_manifest_bytes = 1 << 20;
  // A download fails when it moves slower than `stall_bytes_per_second` for `stall_time`.
  std::uint64_t stall_bytes_per_second = 1024;
  std::chrono::seconds stall_time{60};
  // ...and when it takes longer than `download_time_base` plus its size at `floor_bytes_per_second`
  // (the size from Content-Length, else `max_download_bytes`): 30 MB may take about 16 minutes.
  std::uint64_t floor_bytes_per_second = 32 * 1024;
  std::chrono::seconds download_time_base{60};
  std::uint64_t max_download_bytes = std::uint64_t{1} << 30;
};

// Answers an error unless `url` is https, or http to 127.0.0.0/8, ::1 or "localhost" while
// `allow_loopback_http` is set. An address holding a control character is always refused.
Status<> check_update_url(const std::string& url, bool allow_loopback_http);

struct FetchAnswer {
  long status = 0;
  std::string body;
};

// GET of the manifest: any HTTP status is an answer; transport failures and an oversized body are errors.
Result<FetchAnswer> fetch_manifest(const std::string& url, const TransferLimits& limits);

// Called for each received piece of the body: its length, and the body's total length when the
// answer's Content-Length gave one.
using ChunkCallback = std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>;

// GET of `url` written to `fd`. A status outside 200–299, a stall, a download over its time limit,
// a transport failure or a body over the size limit is an error.
// A stop requested through `stop` ends the download within a second with the error kPutAside.
Status<> download_to_fd(const std::string& url, int fd, const TransferLimits& limits,
                        const ChunkCallback& on_chunk, std::stop_token stop = {});

// The error's detail when the member put the update aside while it was being downloaded.
inline constexpr const char* kPutAside = "the update was put aside";

}  // namespace velgrove::updater
