// lib/sync_commands_engine.cc — binds the token and sync commands to the cache's sync engine.
#include "lib/sync_commands.h"

#include "cache/sync_engine.h"

namespace velgrove::lib {

SyncEngine SyncEngine::standard() {
  SyncEngine engine;
  engine.sync_offline_data = [](const cache::SharedCache& c, const net::SupabaseConfig& config, const TokenCell& token) {
    cache::sync_offline_data(c, config, token);
  };
  engine.run_sync_loop = [](net::SupabaseConfig config, FlagCell running, TokenCell token) {
    cache::run_sync_loop(std::move(config), std::move(running), std::move(token));
  };
  return engine;
}

}  // namespace velgrove::lib
