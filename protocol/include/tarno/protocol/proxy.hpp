#pragma once
// ProxyProfile: one saved outbound proxy (SOCKS5 or HTTP CONNECT) that SSH
// routes take as their first hop, stored as compact JSON under the store
// kind "proxies". It never holds the password: that lives in the keychain
// under the account `credential_id` ("proxy:" and a UUID), which only the
// core sets.
//
// Written with all seven members in declared order (`credential_id` as null
// when absent); that compact text is also what the revision and the route
// marker of a proxied hop hash, so the order is part of the format. Read
// from an object (every member optional, unknown members refused, a
// repeated member refused when read from text) or from the positional
// array form. Reading never validates: writers call validate().
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tarno/json/record.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::protocol::proxy {

inline constexpr std::size_t kMaxProxyProfiles = 256;

struct ProxyProfile {
  std::string id;
  std::string name;
  std::string kind = "socks5";
  std::string address;
  std::uint16_t port = 1080;
  std::string username;
  std::optional<std::string> credential_id;

  // invalid_input with core.proxy.invalid when any rule fails.
  std::expected<void, RpcError> validate() const;

  friend bool operator==(const ProxyProfile&, const ProxyProfile&) = default;

  friend constexpr auto json_record(json::tag<ProxyProfile>) {
    using P = ProxyProfile;
    return json::record<P>(
               "ProxyProfile", json::field("id", &P::id).or_default(""), json::field("name", &P::name).or_default(""),
               json::field("kind", &P::kind).or_default("socks5"), json::field("address", &P::address).or_default(""),
               json::field("port", &P::port).or_default(1080), json::field("username", &P::username).or_default(""),
               json::field("credential_id", &P::credential_id).or_default())
        .describe("Passwords are never serialized. This opaque Keychain account is set by the core.")
        .check_members_on_text();
  }
};

// The one error of every failed rule and of a profile that does not read.
RpcError invalid();

// 1 to 253 bytes: an IPv4 or IPv6 address in plain textual form (no
// brackets, no port), or only ASCII letters, digits, '-', '.' and '_'.
bool valid_proxy_address(std::string_view address);

}  // namespace tarno::protocol::proxy
