/*
 * Decides what a token and its grant allow on a host, and which methods and paths are open to an
 * agent. authorize() ties the parts together: it hashes the token, compares the result with the
 * grant's hash, then checks the host and last the capability. The hash comes from a per-thread
 * cache of the last token, so repeated calls with one token hash it once. check_agent_method() and
 * path_in_roots() need no token: they judge a request by its method name and parameters, or a path
 * by its text.
 */
#include "tarno/core/permissions.hpp"

#include <algorithm>
#include <array>

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "tarno/platform/secret_buffer.hpp"
#include "tarno/protocol/capabilities.hpp"
#include "tarno/protocol/host_profile.hpp"

namespace tarno::core::permissions {

namespace {

constexpr std::string_view kNotAuthorized = "core.this.access.configuration.is.not.authorized.bfb703be";
constexpr std::string_view kDesktopOnly =
    "This operation is available in the Tarno desktop. Agent file transfers use agent_files actions.";

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// authorize() returns this same error for each check that fails, so the answer does not tell which
// one it was.
protocol::RpcError not_authorized() { return protocol::RpcError::localized("permission_denied", kNotAuthorized); }

// Components as a path parser reports them: the root, then the names
// between separators, with empty names and interior "." left out.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  if (path.starts_with('/')) {
    out.push_back("/");
    i = 1;
  }
  // Only a relative path can keep a leading ".": "./a" gives "." and "a", while "/./a//b/" gives
  // "/", "a" and "b".
  bool first = out.empty();
  while (i <= path.size()) {
    const std::size_t end = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, end - i);
    if (!part.empty() && (part != "." || first)) out.push_back(part);
    first = false;
    // After the last name this is size + 1, which ends the loop; find's npos was cut down to the
    // size above.
    i = end + 1;
  }
  return out;
}

}  // namespace

std::string hash_token(std::string_view token) { return protocol::sha256_hex(token); }

namespace {

// The token is a credential: it is compared in constant time, and wiped
// when another takes its place and when the thread ends.
struct LastToken {
  std::string token;
  std::string hash;
  ~LastToken() { platform::secure_wipe(token.data(), token.size()); }
};

}  // namespace

// The reference points into this thread's cache, so its text changes when the same thread asks for
// another token. Copy it to keep it longer.
const std::string& agent_token_hash(std::string_view token) {
  thread_local LastToken last;
  // An empty hash means nothing is cached yet. The sizes are compared first because CRYPTO_memcmp
  // reads the same number of bytes from both sides.
  if (!last.hash.empty() && token.size() == last.token.size() &&
      CRYPTO_memcmp(token.data(), last.token.data(), token.size()) == 0)
    return last.hash;
  // Wiped before the assignment, which may overwrite only part of the old token or free its buffer
  // as it stands.
  platform::secure_wipe(last.token.data(), last.token.size());
  last.token.assign(token);
  last.hash = hash_token(token);
  return last.hash;
}

protocol::Grant agent_grant(protocol::Grant grant) {
  grant.shared_terminal_identity = false;
  std::erase(grant.hosts, "local");
  std::erase_if(grant.capabilities, [](const std::string& c) { return c == "files.read" || c == "files.write"; });
  grant.roots.clear();
  return grant;
}

bool allows_host(const protocol::Grant& grant, std::string_view target) {
  // Comes first, so that full access does not open the local machine either.
  if (target == "local") return false;
  return grant.full_access || contains(grant.hosts, target);
}

bool has_capability(const protocol::Grant& grant, std::string_view capability) {
  // Full access ignores the grant's own list, but the name must still be a known grant capability.
  if (grant.full_access) return protocol::is_grant_capability(capability);
  if (capability == "files.read" || capability == "files.write") return false;
  return contains(grant.capabilities, capability);
}

std::expected<void, protocol::RpcError> authorize(const protocol::Grant& grant, std::string_view token,
                                                  std::string_view target, std::string_view capability) {
  if (agent_token_hash(token) != grant.token_hash) return std::unexpected(not_authorized());
  if (target == "local") return std::unexpected(not_authorized());
  if (!grant.full_access && !contains(grant.hosts, target)) return std::unexpected(not_authorized());
  if (!has_capability(grant, capability)) return std::unexpected(not_authorized());
  return {};
}

std::expected<void, protocol::RpcError> check_agent_method(std::string_view method, const json::Value& params) {
  // Matched as prefixes, final dot or underscore included: "files." covers "files.x" but not
  // "filesx".
  static constexpr std::array<std::string_view, 7> kDesktopFamilies{
      "files.", "mcp.files_", "mcp.file_copies.", "mcp.transfer.", "mcp.zmodem.", "mcp.desktop.", "mcp.local.shell."};
  auto member = [&](std::string_view key) -> const json::Value* {
    if (!params.is_object()) return nullptr;
    auto it = params.find(key);
    return it == params.end() ? nullptr : &*it;
  };
  bool refused = std::any_of(kDesktopFamilies.begin(), kDesktopFamilies.end(),
                             [&](std::string_view prefix) { return method.starts_with(prefix); }) ||
                 method == "mcp.database.query.export";
  if (!refused && method == "exec.start") {
    const auto* target = member("target");
    // A missing or non-string target is refused just like "local", so a call cannot get by through
    // leaving it out.
    refused = target == nullptr || !target->is_string() || target->get_ref<const std::string&>() == "local";
  }
  if (!refused && (method == "mcp.android.app.inspect" || method == "mcp.android.app.install"))
    refused = member("path") != nullptr;
  if (refused) return std::unexpected(protocol::RpcError("permission_denied", std::string(kDesktopOnly)));
  return {};
}

// Compares whole components, not characters: the root "/srv/app" covers "/srv/app/log" but not
// "/srv/application". A path with ".." is refused rather than resolved.
bool path_in_roots(std::string_view path, const std::vector<std::string>& roots) {
  if (!path.starts_with('/')) return false;
  const auto parts = components(path);
  if (std::any_of(parts.begin(), parts.end(), [](std::string_view p) { return p == "." || p == ".."; })) return false;
  return std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
    const auto prefix = components(root);
    return prefix.size() <= parts.size() && std::equal(prefix.begin(), prefix.end(), parts.begin());
  });
}

}  // namespace tarno::core::permissions
