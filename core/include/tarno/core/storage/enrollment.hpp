#pragma once
// Store writes of records that agents create or change.
//
// Enrollment saves a record an agent created and, in the same transaction,
// adds the record's target to the agent's grant, so that the grant reaches
// what it made and nothing else: the stored grant is read again inside the
// transaction (a revoked, reissued or narrowed grant refuses), an existing
// record outside the grant is never taken over, and a grant holds at most
// 1,024 targets. The SSH host form (create_mcp_host), the serial, Redis and
// database profiles and the Android devices all go through the one routine.
//
// replace_mcp_host turns an agent's earlier revision check into a compare
// and swap on the stored text, so a change made by anyone in between turns
// into a refusal instead of being overwritten.
//
// Blocking, like every store operation. The refusals travel as RpcErrors
// inside the Error, so service::failure hands them to the agent unchanged.
#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include "tarno/core/storage/store.hpp"
#include "tarno/json/codec.hpp"
#include "tarno/protocol/error.hpp"
#include "tarno/protocol/grant.hpp"
#include "tarno/protocol/host_profile.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::storage {

inline constexpr std::size_t kMaxGrantTargets = 1024;

// permission_denied, "The Tarno enrollment grant cannot modify this resource."
protocol::RpcError enrollment_denied();

// Stores `record_json` (compact JSON) as (kind, id) for the caller's
// `grant`, which must still be stored with the same token hash and hold
// `capability`. When the grant does not allow `target` yet, (kind, id) must
// not exist and the target is appended to the stored grant's hosts.
std::expected<void, Error> save_enrolled_text(Store& store, std::string_view kind, std::string_view id,
                                              std::string_view target, std::string_view record_json,
                                              const protocol::Grant& grant, std::string_view capability);

template <class T>
std::expected<void, Error> save_enrolled_target(Store& store, std::string_view kind, std::string_view id,
                                                std::string_view target, const T& record, const protocol::Grant& grant,
                                                std::string_view capability) {
  return save_enrolled_text(store, kind, id, target, json::write(record), grant, capability);
}

// A new host: with a grant, enrolled under `profiles.manage` with the host
// id as its target; without one (the desktop), a plain put.
std::expected<void, Error> create_mcp_host(Store& store, const protocol::HostProfile& host,
                                           const std::optional<protocol::Grant>& grant);

// Replaces the host `id` with `replacement`, or deletes it when there is
// none, only while the stored host still writes as `read_json`: true when
// it did, false (and nothing changed) when the host differs or is gone.
std::expected<bool, Error> replace_mcp_host(Store& store, std::string_view id, std::string_view read_json,
                                            const protocol::HostProfile* replacement);

}  // namespace tarno::core::storage
