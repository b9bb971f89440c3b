#pragma once
// Administration of the service's own configuration: the settings update
// with its keyboard-binding revision check, agent grants with their bearer
// tokens, and identities whose secrets live in the keychain.
//
// Every keychain change of an identity is preceded by a durable intent (kind
// `credential_pending`, state `keychain_result_unknown`) that goes only
// together with the record change. While one exists the identity cannot be
// saved again; identities.reconcile settles it.
//
// A new grant gets a fresh bearer token, returned once to the caller and
// kept in `clients/<grant id>.token` (0600, in a 0700 directory) so that the
// desktop can fetch it again; the grant keeps only the token's hash.
#include <expected>
#include <string_view>

#include "tarno/json/value.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::service {
class Core;
}

namespace tarno::core::service::administration {

// identities.save and identities.delete, for the quick connect that saves
// a host with a new identity of its own. Blocking: they take the identities
// lock and write the keychain and the store.
std::expected<json::Value, protocol::RpcError> save_identity_record(Core& core, const json::Value& params);
std::expected<json::Value, protocol::RpcError> delete_identity_record(Core& core, const json::Value& params);

}  // namespace tarno::core::service::administration
