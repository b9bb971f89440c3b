#pragma once
// The desktop's mirror of the daemon: the saved configuration as one object
// (rebuilt only when the store's configuration revision moved), the live
// resources as lists recomputed only for the kinds whose counters moved, and
// the two methods that send them, `snapshot` and `snapshot.sync`.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tarno/json/value.hpp"
#include "tarno/protocol/error.hpp"
#include "tarno/protocol/rpc_error.hpp"
#include "tarno/protocol/workspace/resource_versions.hpp"

namespace tarno::core::service {
class Core;
}

namespace tarno::core::service::snapshots {

using protocol::workspace::ResourceVersions;

// The configuration revision the object belongs to, and the object with its
// fourteen members. Blocking: run it inside blocking::database.
std::expected<std::pair<std::uint64_t, json::Value>, protocol::Error> configuration_snapshot(Core& core);

// "<instance id>:<revision>".
std::string configuration_revision_text(const Core& core, std::uint64_t revision);

// The live resources as of `current`: every list without `since`, else
// only those whose counters differ from `since`.
boost::asio::awaitable<std::expected<json::Value, protocol::RpcError>> runtime_since(
    Core& core, std::optional<ResourceVersions> since, ResourceVersions current);

}  // namespace tarno::core::service::snapshots
