#pragma once
// Replica transactions that write remote log sources as the sync engine
// does: sealed items under a test vault key.
#include <optional>
#include <utility>
#include <vector>

#include "tarno/core/cloud/envelope.hpp"
#include "tarno/core/cloud/item.hpp"
#include "tarno/core/cloud/replica.hpp"
#include "tarno/core/logs/logs.hpp"
#include "tarno/core/logs/portable.hpp"
#include "tarno/core/storage/store.hpp"

namespace tarno::core::logs {

inline cloud::Key test_key() {
  cloud::Key key;
  key.bytes.fill(7);
  return key;
}

inline cloud::Replica remote_logs_replica() {
  cloud::Replica replica;
  replica.extended_sync_supported = true;
  replica.extended_sync_enabled = true;
  return replica;
}

inline cloud::Item remote_item(const PortableRemoteSource& source) {
  const auto id = cloud::item_id("remote_log_sources", source.source.id);
  json::Value resource{{"configuration", json::to_value(source)}, {"credential", nullptr}};
  auto envelope =
      cloud::Envelope::seal_with_aad(test_key(), ByteView(id.bytes.data(), id.bytes.size()), json::write(resource));
  return cloud::Item{"remote_log_sources", source.source.id, json::Value(), *envelope};
}

// A step that hands the store these writes.
inline storage::cloud::Step writes_step(storage::cloud::ItemWrites writes) {
  return [writes = std::move(writes)](
             cloud::Replica&, storage::cloud::Items) -> std::expected<storage::cloud::ItemWrites, protocol::Error> {
    return writes;
  };
}

// The replica transaction of the sync engine, run by the catalog.
inline std::expected<bool, protocol::Error> apply_cloud_catalog(Logs& logs, storage::Store& store,
                                                                cloud::Replica& replica, const cloud::Key& key,
                                                                const storage::cloud::Step& step) {
  return logs.apply_cloud_catalog(store, [&] { return store.update_replica(replica, key, step); });
}

inline storage::cloud::ItemWrites source_writes(const std::vector<PortableRemoteSource>& sources) {
  storage::cloud::ItemWrites writes;
  for (const auto& s : sources) writes.emplace_back(cloud::item_id("remote_log_sources", s.source.id), remote_item(s));
  return writes;
}

}  // namespace tarno::core::logs
