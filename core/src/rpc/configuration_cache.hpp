#pragma once
// What Core keeps of the stored configuration between calls, each part
// labelled with the configuration revision it was read at.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tarno/json/value.hpp"
#include "tarno/protocol/grant.hpp"
#include "tarno/protocol/host_profile.hpp"

namespace tarno::core::service {

struct ConfigurationCache {
  std::mutex mutex;
  // 0 holds nothing: the store's revisions start at 1.
  std::uint64_t settings_revision = 0;
  std::shared_ptr<const json::Value> settings;
  std::uint64_t grants_revision = 0;
  std::shared_ptr<const std::vector<protocol::Grant>> grants;
  // The stored hosts by id, for the agents' reads of one host, and how many
  // of those reads came at `host_reads_revision`.
  std::uint64_t hosts_revision = 0;
  std::shared_ptr<const std::unordered_map<std::string, protocol::HostProfile>> hosts;
  std::uint64_t host_reads_revision = 0;
  std::uint64_t host_reads = 0;

  // The configuration snapshot, under a lock of its own that is held while
  // one is built (the build reads the settings above).
  std::mutex snapshot_mutex;
  std::uint64_t snapshot_revision = 0;
  std::optional<json::Value> snapshot;
};

}  // namespace tarno::core::service
