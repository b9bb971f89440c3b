// The core's admin checks and the resolution of agent tokens to grants.
#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "caller.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/protocol/error.hpp"

namespace tarno::core::service {

using protocol::Grant;
using protocol::RpcError;

namespace {

RpcError admin_required() {
  return RpcError::localized("permission_denied", "core.this.action.requires.ui.administration.privileges.f8477d67");
}

}  // namespace

bool Core::admin_token_matches(std::string_view token) const {
  if (token.size() != admin_token_.size()) return false;
  return CRYPTO_memcmp(token.data(), admin_token_.data(), token.size()) == 0;
}

std::expected<void, RpcError> Core::require_admin(std::string_view token) const {
  if (admin_token_matches(token)) return {};
  return std::unexpected(admin_required());
}

namespace {

using Grants = std::expected<std::shared_ptr<const std::vector<Grant>>, protocol::Error>;

AgentCaller match_agent(std::string_view token, const std::expected<bool, protocol::Error>& enabled,
                        const Grants& grants) {
  AgentCaller caller{"unregistered", std::nullopt};
  const std::string& hash = permissions::agent_token_hash(token);
  const Grant* match = nullptr;
  if (grants) {
    for (const auto& grant : **grants) {
      if (grant.token_hash == hash) {
        match = &grant;
        break;
      }
    }
    if (match) caller.actor = match->id;
  }

  if (!enabled) {
    caller.grant = std::unexpected(failure(enabled.error()));
  } else if (!*enabled) {
    caller.grant = std::unexpected(RpcError::localized("permission_denied", "core.mcp.is.not.enabled.64518104"));
  } else if (!grants) {
    caller.grant = std::unexpected(failure(grants.error()));
  } else if (!match) {
    caller.grant =
        std::unexpected(RpcError::localized("permission_denied", "core.invalid.or.revoked.access.credential.9dc8d43c"));
  } else {
    caller.grant = permissions::agent_grant(*match);
  }
  return caller;
}

}  // namespace

AgentCaller resolve_agent(const Core& core, std::string_view token) {
  auto grants = core.stored_grants();
  return match_agent(token, core.mcp_http_enabled(), grants);
}

std::optional<AgentCaller> resolve_cached_agent(const Core& core, std::string_view token) {
  auto settings = core.cached_settings();
  if (!settings) return std::nullopt;
  auto grants = core.cached_grants();
  if (!grants) return std::nullopt;
  return match_agent(token, mcp_enabled_in(*settings), Grants(std::move(grants)));
}

std::expected<std::optional<Grant>, RpcError> Core::grant(std::string_view token) const {
  if (admin_token_matches(token)) return std::nullopt;
  return resolve_agent(*this, token).grant;
}

std::expected<void, RpcError> Core::allowed(const std::optional<Grant>& grant, std::string_view token,
                                            std::string_view target, std::string_view capability) const {
  // Android capabilities on a device are the desktop's alone; forwards and
  // file access to a device follow the grant like any other target.
  const bool device_passthrough = capability == "tunnels" || capability == "files.read" ||
                                  capability == "files.write" || capability == "tunnels.manage";
  // The grant stands for the token (no grant: the admin token), so the
  // admin token is not compared again here.
  if (target.starts_with("adb:") && !device_passthrough) {
    if (grant) return std::unexpected(admin_required());
    return {};
  }
  if (grant) return permissions::authorize(*grant, token, target, capability);
  return {};
}

}  // namespace tarno::core::service
