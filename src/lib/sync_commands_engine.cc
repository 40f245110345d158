// lib/sync_commands_engine.cc — binds the token and sync commands to the cache's sync engine.
#include "lib/sync_commands.h"

namespace velgrove::lib {

SyncEngine SyncEngine::standard() {
  // Filled in with the cache's sync pass and loop once they are part of the build; until then
  // the commands store, start their threads and print, and the passes do nothing.
  return SyncEngine{};
}

}  // namespace velgrove::lib
