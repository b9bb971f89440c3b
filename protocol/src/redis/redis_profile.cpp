/*
 * Validates Redis connection profiles and tells whether two of them describe the same connection.
 * All failed checks give one shared error, so the caller does not learn which field was wrong.
 */
#include "tarno/protocol/redis.hpp"

#include <array>

#include "tarno/protocol/text.hpp"

namespace tarno::protocol::redis {
namespace {

bool plain_text(std::string_view s, std::size_t most) { return s.size() <= most && !text::has_control_character(s); }

bool known_environment(std::string_view environment) {
  static constexpr std::array<std::string_view, 6> kKnown{"", "test", "local", "staging", "production", "development"};
  for (auto known : kKnown)
    if (environment == known) return true;
  return false;
}

}  // namespace

RpcError invalid_profile() { return RpcError::localized("invalid_input", "core.redis.invalid_profile"); }

std::expected<void, RpcError> RedisProfile::validate() const {
  // The user name may be blank except with ACL authentication. An unset ssh_host_id passes but an
  // empty one does not, and the PEM texts are checked for size only, not for content.
  const bool valid =
      plain_text(name, 256) && !text::trim(name).empty() && plain_text(group, 512) && plain_text(id, 128) &&
      plain_text(username, 256) && proxy::valid_proxy_address(address) && port != 0 && known_environment(environment) &&
      (auth != RedisAuth::acl || !text::trim(username).empty()) &&
      (!ssh_host_id || (!ssh_host_id->empty() && plain_text(*ssh_host_id, 256))) &&
      (!ca_pem || ca_pem->size() <= kMaxPemBytes) && (!client_cert_pem || client_cert_pem->size() <= kMaxPemBytes);
  if (!valid) return std::unexpected(invalid_profile());
  return {};
}

// Leaves out id, name, group and environment, so renaming or regrouping a profile still counts as
// the same endpoint, while another credential or certificate does not.
bool RedisProfile::same_endpoint(const RedisProfile& other) const {
  return address == other.address && port == other.port && database == other.database &&
         ssh_host_id == other.ssh_host_id && auth == other.auth && username == other.username && tls == other.tls &&
         ca_pem == other.ca_pem && client_cert_pem == other.client_cert_pem && credential_id == other.credential_id;
}

}  // namespace tarno::protocol::redis
