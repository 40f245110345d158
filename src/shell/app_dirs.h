// shell/app_dirs.h — the folders the shell keeps its files in; any thread.
#pragma once

#include "common/result.h"

#include <filesystem>

namespace velgrove::shell {

// The application's data folder: `APPDATA`, else `$XDG_DATA_HOME` or `~/.local/share`, each with
// "Velgrove/" (the offline cache's folder). Only absolute paths count. Created with mode 0700 when missing.
Result<std::filesystem::path> app_data_dir();

// The per-user runtime folder of the program: `$XDG_RUNTIME_DIR/velgrove`, else the user's own
// `$XDG_CACHE_HOME/velgrove/run` or `~/.cache/velgrove/run`, and with no home at all a fresh folder of
// this run under /tmp. Created with mode 0700; refused when it exists but belongs to another user.
Result<std::filesystem::path> app_runtime_dir();

}  // namespace velgrove::shell
