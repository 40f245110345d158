// common/run_id.h — an id drawn once per run of the program, telling runs apart where process ids
// repeat (a pid namespace makes every run pid 1); any thread.
#pragma once

#include <string>

namespace velgrove {

// 32 lowercase hex digits (128 random bits), the same for the whole life of the process.
const std::string& this_run_id();

// 32 lowercase hex digits drawn anew at every call.
std::string random_hex_id();

}  // namespace velgrove
