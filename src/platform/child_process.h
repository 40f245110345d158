// platform/child_process.h — runs a helper program directly (no shell) with a time bound and
// collects its standard output; blocks the calling thread, any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/result.h"

namespace velgrove::platform {

struct ChildOutput {
  std::string out;     // standard output, as read (at most the byte limit)
  int exit_code = -1;  // -1 when the child was ended by a signal
};

// Starts argv[0] (an absolute path) with argv, standard input from /dev/null, standard output
// captured and standard error discarded, in a process group of its own. When it has not ended
// within `time_limit`, the whole group is killed and the result is an error. Fails too when the
// program cannot be started. Standard output beyond `max_bytes` is read and dropped.
Result<ChildOutput> run_child(const std::vector<std::string>& argv, std::chrono::milliseconds time_limit,
                              size_t max_bytes = 64 * 1024);

}  // namespace velgrove::platform
