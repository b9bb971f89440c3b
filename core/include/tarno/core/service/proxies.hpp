#pragma once
// Saved proxy profiles (proxies.list, .save, .delete), their keychain
// passwords and the proxy test (proxies.test).
//
// Every password gets a keychain account of its own ("proxy:" and a UUID)
// that is journalled under `proxy_secret_cleanup` before it is written and
// again once no profile names it; an account's password is never rewritten
// in place. A clean-up deletes only accounts no stored profile names, so an
// interruption anywhere leaves at most journal rows the next save or delete
// resolves.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tarno/json/value.hpp"
#include "tarno/protocol/proxy.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::service {
class Core;
}

namespace tarno::core::service::proxies {

using protocol::proxy::ProxyProfile;

// proxy_credentials: the stored password cannot be read.
protocol::RpcError credential_error();

// The three configuration methods, under the configuration lock; blocking.
std::expected<json::Value, protocol::RpcError> configure_proxy(Core& core, std::string_view method,
                                                               const json::Value& params);

// proxies.test: connects through the profile to the target within 15 s.
boost::asio::awaitable<std::expected<json::Value, protocol::RpcError>> test_proxy(Core& core, json::Value params);

// The stored profile, or proxy_not_found. Blocking.
std::expected<ProxyProfile, protocol::RpcError> proxy_profile(Core& core, std::string_view id);
// The stored password of a profile; none without a username. Blocking.
std::expected<std::optional<std::string>, protocol::RpcError> proxy_secret(const ProxyProfile& profile);
// The validated profile of a save or test request, its credential_id taken
// from the stored profile. Blocking.
std::expected<ProxyProfile, protocol::RpcError> proxy_input(Core& core, const json::Value& params);
// The password to use with `profile`: the request's new one, else the
// stored one. Blocking.
std::expected<std::optional<std::string>, protocol::RpcError> proxy_secret_input(const json::Value& params,
                                                                                 const ProxyProfile& profile);
// Deletes an account no stored profile names and its journal row; reports
// nothing. Blocking.
void cleanup_proxy_secret(Core& core, const std::string& account);

}  // namespace tarno::core::service::proxies
