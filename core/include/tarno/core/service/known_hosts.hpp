#pragma once
// The trust.* methods over the known-hosts store: the listing with the
// sharing offer, accepting a pending host-key decision, sharing and
// revoking pins. Every method is blocking (it runs on the store).
//
//   trust.list        {offset?}                -> {entries, sync_enabled, shareable, revision, next_offset}
//   trust.accept      {trust_id, fingerprint}  -> {trusted, id, fingerprint}
//   trust.share       {id}                     -> {shared: [id]}
//   trust.share_many  {revision, ids?}         -> {shared: [ids]}
//   trust.revoke      {id}                     -> {revoked}
//
// A decision or record that changed or expired answers trust_stale.
#include <expected>
#include <string_view>

#include "tarno/json/value.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::service {
class Core;
}

namespace tarno::core::service::known_hosts {

inline constexpr std::size_t kListPage = 500;

// trust_stale: the pending decision or the record changed or expired.
protocol::RpcError stale();

}  // namespace tarno::core::service::known_hosts
