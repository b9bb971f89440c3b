#pragma once
// The core's side of file access: a target's FileAccess, its transfer
// context, the confinement of paths to an agent's grant roots, and the
// listing snapshots that files.list pages through.
#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarno/core/files/access.hpp"
#include "tarno/protocol/file_entry.hpp"
#include "tarno/protocol/grant.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::service {
class Core;
}

namespace tarno::core::service::file_access {

// "local" is the local disk, "serial:…" is refused, "adb:…" a device,
// anything else a saved SSH host whose connection's SFTP view is used. A
// success starts the staging cleanup of the target in the background, at
// most once a minute (start_recovery).
boost::asio::awaitable<std::expected<files::FileAccess, protocol::RpcError>> access(Core& core, std::string target);

// Whether a target last cleaned at `last` (none: never) is due again at
// `now`: 60 whole seconds later.
bool recovery_due(std::optional<std::chrono::steady_clock::time_point> last, std::chrono::steady_clock::time_point now);
// Spawns the cleanup of `target`'s pending staging records as a tracked
// task, under the target's gate, within 5 seconds, when it is due.
void start_recovery(Core& core, const std::string& target, const files::FileAccess& access);
// The start-up cleanup of the local disk's pending staging records, under
// the gate of "local".
boost::asio::awaitable<void> recover_local_transfers(std::shared_ptr<Core> core);

// The fingerprint of a target's connection settings: the core's instance
// id, then ":local", ":" and the device target, or ":" and the SHA-256 of
// the host route's saved profiles and proxy. Blocking: reads the store.
std::expected<std::string, protocol::RpcError> transfer_source_context(Core& core, std::string_view target);

struct ScopedPath {
  std::string path;
  std::optional<std::string> root;  // the grant root as stored; none for the desktop
};

// Grant roots as local paths are compared with them: `~` expanded and
// resolved on the disk, a root that does not resolve kept as stored.
// Blocking.
std::vector<std::string> local_root_forms(std::vector<std::string> roots);

// The path an agent may work on: canonical on the target's backend and
// inside one of the grant's roots (with `allow_missing`, only the parent
// must exist). The desktop's path comes back as it was sent.
boost::asio::awaitable<std::expected<ScopedPath, protocol::RpcError>> scope_path_with_root(
    std::string path, std::optional<protocol::Grant> scope, files::FileAccess access, bool allow_missing);
boost::asio::awaitable<std::expected<std::string, protocol::RpcError>> scope_path(std::string path,
                                                                                  std::optional<protocol::Grant> scope,
                                                                                  files::FileAccess access,
                                                                                  bool allow_missing);

}  // namespace tarno::core::service::file_access

namespace tarno::core::service::listings {

inline constexpr std::chrono::seconds kSnapshotLife{60};
inline constexpr std::size_t kMaxSnapshots = 32;
inline constexpr std::size_t kMaxSnapshotBytes = 16'777'216;

struct Listing {
  std::string owner;
  std::string target;
  std::string source_context;
  std::string requested_path;
  std::string canonical_path;
  std::chrono::steady_clock::time_point created_at;
  std::shared_ptr<const std::vector<protocol::FileEntry>> entries;
  std::size_t accounted_size = 0;
};

// 104 bytes per entry plus the buffers of its name and path.
std::size_t accounted_size(const std::vector<protocol::FileEntry>& entries);

// The snapshots of the core, each kept while younger than 60 seconds, at
// most 32 and 16 MiB in all. Every operation takes the lock for itself.
class ListingCache {
 public:
  void expire(std::chrono::steady_clock::time_point now);
  // resource_limit "Directory snapshot is too large" for a snapshot over
  // 16 MiB; otherwise the oldest ones make room.
  std::expected<void, protocol::RpcError> insert(std::string revision, Listing listing);
  // The snapshot under `revision` when it is alive at `now`.
  std::optional<Listing> find(const std::string& revision, std::chrono::steady_clock::time_point now);
  std::size_t size();

 private:
  void expire_locked(std::chrono::steady_clock::time_point now);
  std::mutex mutex_;
  std::map<std::string, Listing, std::less<>> snapshots_;
};

// The core's cache, made with the core.
ListingCache& cache(Core& core);

}  // namespace tarno::core::service::listings
