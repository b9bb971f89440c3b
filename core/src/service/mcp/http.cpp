// The MCP listener's status and credentials (mcp.http_status,
// mcp.http_credentials) and the agent's scope (mcp.scope).
#include "tarno/core/service/mcp_http.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "rpc/caller.hpp"
#include "rpc/dispatch.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/protocol/capabilities.hpp"
#include "tarno/protocol/grant.hpp"

namespace tarno::core::service::mcp_http {

namespace {

using protocol::Grant;
using protocol::RpcError;
using Result = std::expected<json::Value, RpcError>;

// The longest accepted token. The reader asks for one byte more, so a file of 256 bytes passes and
// a longer one shows up as 257.
constexpr std::size_t kMaxClientToken = 256;

RpcError credential_unavailable() { return RpcError("not_found", "MCP grant credential unavailable"); }
RpcError listener_unavailable() { return RpcError("mcp_unavailable", "MCP listener is unavailable"); }

// Accepts 36 characters with hyphens at positions 8, 13, 18 and 23 and hex digits of either case
// elsewhere. The version digits are not examined. Since the id becomes part of a file name, this
// also keeps slashes and dots out of that path.
bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// At most 257 bytes of the grant's client token file, so that an
// over-long file is told apart without reading it whole.
std::optional<std::string> read_client_token(const Core& core, std::string_view grant_id) {
  std::ifstream in(core.data_dir() / "clients" / (std::string(grant_id) + ".token"), std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxClientToken + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the end and fail bits, which is the normal case, so only
  // bad() counts as an error. gcount() then gives the true length; an empty file yields an empty
  // string, which the caller refuses.
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

Result http_status(const dispatch::Call& call, const json::Value&) { return call.core->mcp_http->get().snapshot(); }

// Hands the admin a grant's token and the listener's URL. The token comes from the client file and
// is given out only if it still matches the stored grant.
Result http_credentials(const dispatch::Call& call, const json::Value& params) {
  const Core& core = *call.core;
  auto id = service::string(params, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  // Must precede read_client_token, which builds a path from the id. A malformed id gets the same
  // answer as an unknown grant.
  if (!is_uuid(*id)) return std::unexpected(credential_unavailable());
  auto grant = core.store().get<Grant>("grants", *id);
  if (!grant) return std::unexpected(failure(grant.error()));
  if (!*grant) return std::unexpected(credential_unavailable());

  // One copy of the status serves both the test and the URL, so the port belongs to the state that
  // was checked.
  const McpHttpStatus status = core.mcp_http->get();
  if (status.state != McpHttpStatus::State::listening) return std::unexpected(listener_unavailable());

  // The token is taken exactly as stored: a line end makes it another token.
  auto token = read_client_token(core, *id);
  // The tests run from left to right, so the token is dereferenced only when it was read. A file
  // holding the admin token is refused, and the hash comparison turns away a file left from a
  // token the grant no longer uses.
  if (!token || token->empty() || token->size() > kMaxClientToken || core.admin_token_matches(*token) ||
      permissions::hash_token(*token) != (*grant)->token_hash)
    return std::unexpected(credential_unavailable());

  // The setting is asked separately from the listener's state: the last reported status can still
  // say listening when the setting is already off.
  auto enabled = core.mcp_http_enabled();
  if (!enabled) return std::unexpected(failure(enabled.error()));
  if (!*enabled) return std::unexpected(listener_unavailable());
  json::Value answer = json::Value::object();
  answer["token"] = std::move(*token);
  answer["url"] = listener_url(status.port);
  return answer;
}

Result scope(const dispatch::Call& call, const json::Value&) { return mcp_scope(call.grant()); }

}  // namespace

// The URL appears only while listening, because in the other states there is no port to connect
// to.
json::Value McpHttpStatus::snapshot() const {
  json::Value out = json::Value::object();
  switch (state) {
    case State::stopped:
      out["state"] = "stopped";
      break;
    case State::listening:
      out["state"] = "listening";
      out["url"] = listener_url(port);
      break;
    case State::unavailable:
      out["state"] = "unavailable";
      break;
  }
  return out;
}

// Names the loopback address, so the URL is of use only to clients on the same machine.
std::string listener_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }

void set_mcp_http_status(Core& core, McpHttpStatus status) { core.mcp_http->set(status); }

// Describes what a caller may do. Without a grant, all_permissions is true and the capability list
// is empty, so a reader must look at all_permissions before taking an empty list to mean no
// access.
json::Value mcp_scope(const std::optional<Grant>& grant) {
  json::Value out = json::Value::object();
  if (!grant) {
    out["all_permissions"] = true;
    out["capabilities"] = json::Value::array();
    return out;
  }
  json::Value capabilities = json::Value::array();
  for (std::string_view name : protocol::kGrantCapabilities) {
    // The names come out in the order of kGrantCapabilities, and has_capability decides each one.
    if (permissions::has_capability(*grant, name)) capabilities.push_back(name);
  }
  // Any one of these three capabilities is enough.
  const bool artifacts = permissions::has_capability(*grant, "android.apps.read") ||
                         permissions::has_capability(*grant, "android.apps.write") ||
                         permissions::has_capability(*grant, "profiles.manage");
  // Stays false for every grant, even one with full access; that is reported in its own member.
  out["all_permissions"] = false;
  out["full_access"] = grant->full_access;
  out["capabilities"] = std::move(capabilities);
  out["agent_artifacts"] = artifacts;
  out["agent_shared_files"] = true;
  return out;
}

// An error while looking up the grant counts as no, just like an unknown token or a core that is
// stopping.
bool is_mcp_grant(const Core& core, std::string_view token) {
  if (core.stopping()) return false;
  auto grant = core.grant(token);
  return grant && grant->has_value();
}

// What resolve_cached_agent would answer of the grant, without the copy of
// the matching grant that a caller needs and this check does not.
std::optional<bool> cached_mcp_grant(const Core& core, std::string_view token) {
  // The answer has three values. False is a definite no, while nullopt means that the settings or
  // grants are not cached, so the caller has to ask elsewhere and must not treat it as a refusal.
  if (core.stopping()) return false;
  if (core.admin_token_matches(token)) return false;
  auto settings = core.cached_settings();
  if (!settings) return std::nullopt;
  auto grants = core.cached_grants();
  if (!grants) return std::nullopt;
  if (!mcp_enabled_in(*settings)) return false;
  // Grants store only the token's hash, so the token is hashed once here, after the cheaper
  // refusals, and compared with each grant.
  const std::string hash = permissions::hash_token(token);
  return std::any_of(grants->begin(), grants->end(), [&](const Grant& grant) { return grant.token_hash == hash; });
}

}  // namespace tarno::core::service::mcp_http

namespace tarno::core::service::dispatch {

namespace {

// http_credentials runs on the database side because it reads the store. The other two answer from
// memory and run on a worker.
constexpr Method kMethods[] = {
    sync_method<mcp_http::scope>("mcp.scope", Access::open, Runs::worker),
    sync_method<mcp_http::http_status>("mcp.http_status", Access::admin, Runs::worker),
    sync_method<mcp_http::http_credentials>("mcp.http_credentials", Access::admin, Runs::database),
};

}  // namespace

std::span<const Method> mcp_http_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
