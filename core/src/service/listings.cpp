// Listing snapshots: a first files.list lists the directory once and keeps
// the sorted result under a new revision; later pages name that revision
// and read the same entries, whatever happened to the directory since.
#include <nlohmann/json.hpp>

#include "tarno/core/rpc/core.hpp"
#include "tarno/core/service/files.hpp"
#include "tarno/platform/random.hpp"

namespace tarno::core::service::listings {

using protocol::RpcError;
using Clock = std::chrono::steady_clock;

std::size_t accounted_size(const std::vector<protocol::FileEntry>& entries) {
  std::size_t total = 0;
  for (const auto& e : entries) total += 104 + e.name.capacity() + e.path.capacity();
  return total;
}

void ListingCache::expire_locked(Clock::time_point now) {
  std::erase_if(snapshots_, [now](const auto& item) { return now - item.second.created_at >= kSnapshotLife; });
}

void ListingCache::expire(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  expire_locked(now);
}

std::expected<void, RpcError> ListingCache::insert(std::string revision, Listing listing) {
  std::lock_guard lock(mutex_);
  expire_locked(Clock::now());
  if (listing.accounted_size > kMaxSnapshotBytes)
    return std::unexpected(RpcError::localized("resource_limit", "core.directory.snapshot.is.too.large.670bf9b8"));
  const auto total = [this] {
    std::size_t sum = 0;
    for (const auto& [_, l] : snapshots_) sum += l.accounted_size;
    return sum;
  };
  while (!snapshots_.empty() &&
         (snapshots_.size() >= kMaxSnapshots || total() + listing.accounted_size > kMaxSnapshotBytes)) {
    auto oldest = snapshots_.begin();
    for (auto it = snapshots_.begin(); it != snapshots_.end(); ++it)
      if (it->second.created_at < oldest->second.created_at) oldest = it;
    snapshots_.erase(oldest);
  }
  snapshots_.insert_or_assign(std::move(revision), std::move(listing));
  return {};
}

std::optional<Listing> ListingCache::find(const std::string& revision, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  expire_locked(now);
  auto it = snapshots_.find(revision);
  if (it == snapshots_.end()) return std::nullopt;
  return it->second;
}

std::size_t ListingCache::size() {
  std::lock_guard lock(mutex_);
  return snapshots_.size();
}

ListingCache& cache(Core& core) { return *core.listings; }

}  // namespace tarno::core::service::listings
