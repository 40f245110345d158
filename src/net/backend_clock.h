// net/backend_clock.h — the backend's clock as this computer sees it: the offset between the two,
// learned from the `Date` header of the backend's replies; any thread.
//
// Times the backend compares with its own (a sample's `recorded_at`, a session's end) are taken on
// the backend's clock, so that a computer whose clock is off still records its sessions and samples
// where they happened.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "common/time_text.h"

namespace velgrove::net {

// Learns from one reply: its `Date` value (an HTTP date, whole seconds) and the moment it arrived on
// this computer's clock. A value that does not read as an HTTP date is ignored.
void note_backend_date(std::string_view http_date, SystemTime received);
void note_backend_date(SystemTime backend_date, SystemTime received);

// The backend's clock minus this computer's, as last learned (to about a second; clocks less than
// 2 s apart count as agreeing, 0); nothing before the first reply of the process.
std::optional<std::chrono::milliseconds> backend_clock_offset();

// `local`, a reading of this computer's clock, on the backend's clock (unchanged while nothing has
// been learned).
SystemTime to_backend_time(SystemTime local);
// Now on the backend's clock.
SystemTime backend_now();

// Forgets what was learned (tests).
void forget_backend_clock();

}  // namespace velgrove::net
