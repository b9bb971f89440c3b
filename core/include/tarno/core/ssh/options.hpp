#pragma once
// The connection options of one hop: which keys of the host's effective
// `options` shape a connect, how they read, the order of authentication
// methods, ProxyCommand expansion, TCP keepalive and the algorithm offer.
//
// A key reads as a non-negative integer only when its value is a JSON
// integer of 0 or more (no fraction, no exponent: 40.0 is not 40); any other
// value, or none, gives the key's default.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tarno/protocol/host_profile.hpp"
#include "tarno/protocol/localization.hpp"

namespace tarno::core::ssh::options {

using protocol::HostProfile;

// The option as a non-negative integer, if it is one.
std::optional<std::uint64_t> unsigned_option(const HostProfile& host, std::string_view key);

// `timeout`: the connect deadline and the timer of each authentication
// attempt; default 15 s, 0 counts as 1, at most 300.
std::chrono::seconds connect_timeout(const HostProfile& host);
// The limit of every operation on a live connection: `timeout`, 0 counts
// as 1, at most 15, default 15.
std::chrono::seconds operation_timeout(const HostProfile& host);
// `keepalive`: seconds between keepalive requests, 0 for none; default 60.
std::uint64_t keepalive_interval(const HostProfile& host);
// `keepalive_max`: keepalive requests left unanswered before the
// connection counts as dead; default 3.
std::uint64_t keepalive_max(const HostProfile& host);
// `tcp_keepalive` when it is a boolean, else true.
bool tcp_keepalive(const HostProfile& host);
// `identities_only` is the boolean true.
bool identities_only(const HostProfile& host);
// `host_key_checking` when it is a string, else "ask".
std::string host_key_checking(const HostProfile& host);

// The methods to try, in order: the text elements of
// `preferred_authentications` when it is an array (possibly none), else
// "publickey" for `auth` "agent" or "key" and `auth` itself otherwise.
std::vector<std::string> auth_methods(const HostProfile& host);

// The ProxyCommand with %h, %p, %n, %r replaced by the host's address,
// port, name and user name and %% by "%", after validate_proxy_command.
// Each substituted value must be non-empty ASCII letters, digits and
// . _ - : @ [ ] %; it is inserted as it is, without quoting.
std::expected<std::string, protocol::localization::LocalizedMessage> expand_proxy(std::string_view command,
                                                                                  const HostProfile& host);

// SO_KEEPALIVE on `fd`, on unless `tcp_keepalive` is false; no other option.
std::expected<void, std::error_code> set_tcp_keepalive(int fd, const HostProfile& host);

// What the client offers and how it keeps the connection.
struct ClientConfig {
  std::vector<std::string> key_exchange;  // in order; the SSH library adds ext-info-c and strict kex
  std::vector<std::string> ciphers;
  std::vector<std::string> host_keys;
  std::vector<std::string> macs;
  std::string compression = "none";
  std::uint64_t rekey_bytes = 1ull << 30;
  std::uint32_t rekey_seconds = 3600;
  std::uint64_t keepalive_interval = 60;
  std::uint64_t keepalive_max = 3;
  std::chrono::seconds timeout{15};
};

ClientConfig client_config(const HostProfile& host);

// The offer as KEXINIT lists it, the names joined by commas.
std::string joined(const std::vector<std::string>& names);

}  // namespace tarno::core::ssh::options
