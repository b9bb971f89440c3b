#pragma once
// An open SQL database session and the core's map of them. A session holds
// the route it was opened with (the profile, the password to present, the
// SSH connection to tunnel through) and the token that ends it; the map is
// the one place that says which sessions are live.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarno/kernel/cancellation_token.hpp"
#include "tarno/platform/secret_buffer.hpp"
#include "tarno/protocol/database.hpp"

namespace tarno::core::ssh {
class SshConnection;
}

namespace tarno::core::database {

using protocol::database::DatabaseEngine;
using protocol::database::DatabaseProfile;

class Query;
// The two read slots of a route, each keeping at most one connection
// between runs: user statements in one, the daemon's own reads in the other.
struct ReadSlots;
std::shared_ptr<ReadSlots> make_read_slots();
// The session's catalog caches: the full catalog of database.catalog with
// its completion index, and the lighter catalog completion fills lazily.
struct CatalogCaches;
std::shared_ptr<CatalogCaches> make_catalog_caches();

// Everything needed to reach the database of one profile.
struct DatabaseRoute {
  DatabaseProfile profile;
  // The canonical path of a desktop SQLite profile's file.
  std::optional<std::string> sqlite_file;
  std::optional<platform::SecretBuffer> password;
  // Set exactly when the profile names an SSH host.
  std::shared_ptr<ssh::SshConnection> ssh;
  std::shared_ptr<ReadSlots> slots = make_read_slots();
};

struct DatabaseSession {
  DatabaseSession(DatabaseRoute route, kernel::CancellationToken cancel)
      : route(std::move(route)), cancel(std::move(cancel)) {}
  const DatabaseRoute route;
  const kernel::CancellationToken cancel;
  // The query results kept by id, from their start until released.
  std::mutex queries_lock;
  std::map<std::string, std::shared_ptr<Query>> queries;
  const std::shared_ptr<CatalogCaches> catalogs = make_catalog_caches();
  // Held by the one import or edit batch the session runs at a time.
  std::atomic<bool> writing{false};
};

class Sessions {
 public:
  // A previous entry under the id is replaced.
  void insert(const std::string& id, std::shared_ptr<DatabaseSession> session) {
    std::lock_guard lock(mutex_);
    map_[id] = std::move(session);
  }
  std::shared_ptr<DatabaseSession> find(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : it->second;
  }
  std::shared_ptr<DatabaseSession> remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(id);
    if (it == map_.end()) return nullptr;
    auto session = std::move(it->second);
    map_.erase(it);
    return session;
  }
  std::vector<std::shared_ptr<DatabaseSession>> all() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<DatabaseSession>> out;
    for (const auto& [id, session] : map_) out.push_back(session);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<DatabaseSession>> map_;
};

}  // namespace tarno::core::database
