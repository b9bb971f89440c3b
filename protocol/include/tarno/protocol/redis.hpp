#pragma once
// RedisProfile: the saved description of one Redis server (where it is,
// how it is reached, how it authenticates, whether TLS is on). It holds no
// secret: the password and the client key live in the keychain under the
// account named by `credential_id` ("redis:" and a UUID), which only the
// profile save sets.
//
// Written with all fourteen members in declared order, absent optionals as
// null; read from an object in any order (unknown members ignored, a
// repeated member refused when read from text) or from the positional
// array form.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tarno/json/record.hpp"
#include "tarno/protocol/proxy.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::protocol::redis {

enum class RedisAuth : std::uint8_t { none, password, acl };

constexpr auto json_enum(json::tag<RedisAuth>) {
  using enum RedisAuth;
  return json::enumeration<RedisAuth>("RedisAuth", {{none, "none"}, {password, "password"}, {acl, "acl"}});
}

inline constexpr std::size_t kMaxRedisProfiles = 256;
inline constexpr std::size_t kMaxPemBytes = 131'072;

struct RedisProfile {
  std::string id;
  std::string name;
  std::string address;
  std::uint16_t port = 6379;
  std::uint32_t database = 0;
  std::string group;
  std::string environment;
  std::optional<std::string> ssh_host_id;
  RedisAuth auth = RedisAuth::none;
  std::string username;
  bool tls = false;
  std::optional<std::string> ca_pem;
  std::optional<std::string> client_cert_pem;
  std::optional<std::string> credential_id;

  // invalid_input with core.redis.invalid_profile when a field rule fails.
  std::expected<void, RpcError> validate() const;
  // Whether both would open the same connection with the same secrets;
  // id, name, group and environment do not count.
  bool same_endpoint(const RedisProfile& other) const;

  friend bool operator==(const RedisProfile&, const RedisProfile&) = default;

  friend constexpr auto json_record(json::tag<RedisProfile>) {
    using R = RedisProfile;
    return json::record<R>(
               "RedisProfile", json::field("id", &R::id).or_default(), json::field("name", &R::name),
               json::field("address", &R::address), json::field("port", &R::port).or_default(6379),
               json::field("database", &R::database).or_default(0), json::field("group", &R::group).or_default(),
               json::field("environment", &R::environment).or_default(),
               json::field("ssh_host_id", &R::ssh_host_id).or_default(),
               json::field("auth", &R::auth).or_default(RedisAuth::none),
               json::field("username", &R::username).or_default(), json::field("tls", &R::tls).or_default(false),
               json::field("ca_pem", &R::ca_pem).or_default(),
               json::field("client_cert_pem", &R::client_cert_pem).or_default(),
               json::field("credential_id", &R::credential_id).or_default())
        .ignore_unknown()
        .check_members_on_text();
  }
};

// The one error of every failed field rule and of a profile that does not
// read.
RpcError invalid_profile();

}  // namespace tarno::protocol::redis
