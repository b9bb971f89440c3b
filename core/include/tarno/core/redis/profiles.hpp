#pragma once
// What the Redis client makes of a profile outside a connection: its
// keychain secrets (Credentials), its TLS client configuration, and the
// profile a pasted redis:// or rediss:// URI describes.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tarno/core/redis/route.hpp"
#include "tarno/protocol/redis.hpp"

namespace tarno::core::redis {

inline constexpr std::size_t kMaxPasswordBytes = 4'096;

// The secrets of a profile, stored as one keychain item: compact JSON
// {"password":…,"client_key_pem":…}, absent values as null.
struct Credentials {
  std::optional<std::string> password;
  std::optional<std::string> client_key_pem;

  bool empty() const { return !password && !client_key_pem; }
  friend bool operator==(const Credentials&, const Credentials&) = default;
};
std::string write_credentials(const Credentials& credentials);
// Unknown members ignored, missing or null as absent; nothing but white
// space after the object.
std::optional<Credentials> read_credentials(std::string_view text);

// None without TLS; redis_tls_config for any unusable PEM input.
Result<TlsConfig> build_tls(const protocol::redis::RedisProfile& profile, const Credentials& credentials);

// {"profile", "password"} from params["uri"].
Result<nlohmann::json> parse_uri(const nlohmann::json& params);

}  // namespace tarno::core::redis
