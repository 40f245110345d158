// cache/cache_handle.h — the process's one shared cache connection: a mutex around an optional
// CacheDb, shared by reference (std::shared_ptr) between the commands, the sampler and the sync
// passes; any thread, one holder of the lock at a time.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "cache/cache_db.h"

namespace velgrove::cache {

class CacheHandle {
 public:
  // A held lock on the handle. `db()` is null when the cache could not be opened. Keep a Guard
  // only for local statements, never across a network call.
  class Guard {
   public:
    CacheDb* db() const { return m_db; }
    explicit operator bool() const { return m_db != nullptr; }
    CacheDb* operator->() const { return m_db; }
    CacheDb& operator*() const { return *m_db; }

   private:
    friend class CacheHandle;
    Guard(std::unique_lock<std::mutex> lock, CacheDb* db) : m_lock(std::move(lock)), m_db(db) {}
    std::unique_lock<std::mutex> m_lock;
    CacheDb* m_db;
  };

  explicit CacheHandle(std::optional<CacheDb> db) : m_db(std::move(db)) {}
  CacheHandle(const CacheHandle&) = delete;
  CacheHandle& operator=(const CacheHandle&) = delete;

  // A connection whose file was deleted or replaced meanwhile is first opened again (see
  // reopen_if_moved), so that what is written goes to the file a later run reads.
  Guard lock() {
    std::unique_lock<std::mutex> held(m_mutex);
    if (m_db) reopen_if_moved(*m_db);
    return Guard(std::move(held), m_db ? &*m_db : nullptr);
  }

  // Whether a connection is held; it never changes after construction.
  bool has_connection() const { return m_db.has_value(); }

 private:
  std::mutex m_mutex;
  std::optional<CacheDb> m_db;
};

using SharedCache = std::shared_ptr<CacheHandle>;

// A handle around `db` (empty when std::nullopt), ready to share.
inline SharedCache make_cache_handle(std::optional<CacheDb> db) {
  return std::make_shared<CacheHandle>(std::move(db));
}

}  // namespace velgrove::cache
