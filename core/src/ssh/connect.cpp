// ssh::connect: the checks before any network work, the transport and
// handshake under one deadline, and the host-key decision.
#include <boost/asio/this_coro.hpp>

#include "handshake.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/storage/known_hosts_store.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/json.hpp"
#include "tarno/kernel/timeout.hpp"

namespace tarno::core::ssh {

namespace asio = boost::asio;
namespace kh = storage::known_hosts;
using protocol::RpcError;

namespace {

struct Checked {
  std::optional<protocol::Identity> identity;
  kh::Trust trust;
  std::optional<kh::ReplicaView> replica;
};

// The identity and the known trust, read in one blocking job.
asio::awaitable<std::expected<Checked, RpcError>> read_identity_and_trust(const ConnectRequest& request) {
  storage::Store* store = request.store;
  auto shared = request.shared;
  auto identity_id = request.host.identity_id;
  auto scope = request.scope;
  auto job = blocking::database([store, shared, identity_id, scope]() -> std::expected<Checked, protocol::Error> {
    Checked out;
    if (identity_id) {
      auto identity = store->get<protocol::Identity>("identities", *identity_id);
      if (!identity) return std::unexpected(std::move(identity.error()));
      out.identity = std::move(*identity);
    }
    if (shared->replica) out.replica = shared->replica();
    auto trust = kh::host_trust(*store, scope, out.replica ? &*out.replica : nullptr);
    if (!trust) return std::unexpected(std::move(trust.error()));
    out.trust = std::move(*trust);
    return out;
  });
  auto read = co_await std::move(job);
  if (!read) co_return std::unexpected(rpc(read.error()));
  co_return std::move(*read);
}

std::string endpoint_text(const kh::Endpoint& e) {
  return (e.address.find(':') != std::string::npos ? "[" + e.address + "]" : e.address) + ":" + std::to_string(e.port);
}

// Holds the server's key against the trust read before the transport.
asio::awaitable<std::expected<void, RpcError>> decide_host_key(std::shared_ptr<detail::Handshake> hs,
                                                              const Checked& checked) {
  const auto& request = hs->request;
  const std::string& seen = hs->fingerprint;
  const kh::Trust& trust = checked.trust;
  if (trust.is_trusted(seen)) co_return std::expected<void, RpcError>{};
  const bool changed = trust.kind == kh::Trust::Kind::Trusted || trust.kind == kh::Trust::Kind::Conflict;
  const std::string policy = options::host_key_checking(request.host);
  if (!changed && trust.kind == kh::Trust::Kind::Unknown &&
      (policy == "no" || policy == "off" || policy == "accept-new")) {
    // The first key is recorded without asking; a changed one still blocks.
    storage::Store* store = request.store;
    auto replica = checked.replica;
    auto job = blocking::database([store, scope = request.scope, seen, algorithm = hs->algorithm, replica] {
      return kh::record_host_key(*store, scope, seen, algorithm, replica ? &*replica : nullptr);
    });
    auto recorded = co_await std::move(job);
    if (!recorded) co_return std::unexpected(rpc(recorded.error()));
    if (recorded->is_trusted(seen)) co_return std::expected<void, RpcError>{};
  }
  const std::string trust_id = request.shared->pending_trust.add(
      PendingTrust{request.scope, seen, hs->algorithm, request.host.id, Clock::now()});
  const std::string where = endpoint_text(request.scope.endpoint);
  RpcError error = changed ? RpcError::localized("host_key_changed", "core.ssh.host_key_changed", {where, seen})
                           : RpcError::localized("host_key_unknown", "core.ssh.host_key_unknown", {where, seen});
  json::Value data = json::Value::object();
  data["trust_id"] = trust_id;
  data["host_id"] = request.host.id;
  data["fingerprint"] = seen;
  data["algorithm"] = hs->algorithm;
  data["scope_id"] = request.scope.id();
  data["endpoint"] = where;
  data["trust"] = std::string(kh::to_string(trust.kind));
  data["expected_fingerprint"] = trust.kind == kh::Trust::Kind::Trusted ? json::Value(trust.fingerprint) : json::Value();
  co_return std::unexpected(std::move(error).with_data(std::move(data)));
}

}  // namespace

RpcError rpc(const protocol::Error& error) { return RpcError("storage_error", error.message()); }

asio::awaitable<ConnectResult> connect(ConnectRequest request) {
  if (auto valid = request.host.validate(); !valid) co_return std::unexpected(std::move(valid.error()));
  const auto& options = request.host.options;
  if (auto it = options.find("requires_local_proxy");
      it != options.end() && it->second.is_boolean() && it->second.get<bool>() && !options.contains("proxy_command"))
    co_return std::unexpected(RpcError::localized("sync_proxy_required", "core.sync.local_proxy_required"));
  if (!request.shared) request.shared = std::make_shared<SharedState>();
  if (!request.store) co_return std::unexpected(RpcError("storage_error", "No configuration store"));

  auto hs = std::make_shared<detail::Handshake>();
  hs->request = std::move(request);
  hs->methods = options::auth_methods(hs->request.host);
  hs->timeout = options::connect_timeout(hs->request.host);

  auto reading = read_identity_and_trust(hs->request);
  auto checked = co_await std::move(reading);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  hs->identity = checked->identity;
  const auto& host = hs->request.host;
  const bool publickey = std::find(hs->methods.begin(), hs->methods.end(), "publickey") != hs->methods.end();
  if (publickey && (host.auth == "key" || host.identity_id) && !(hs->identity && hs->identity->kind == "key"))
    co_return std::unexpected(RpcError::localized("invalid_input", "core.the.selected.key.identity.no.longer.96278782"));

  // One deadline for the proxy, the child or channel, the TCP connection
  // and the whole handshake.
  const auto deadline = Clock::now() + hs->timeout;
  auto remaining = [deadline] { return std::max(Clock::duration::zero(), deadline - Clock::now()); };
  auto executor = co_await asio::this_coro::executor;
  hs->session = std::make_shared<detail::Session>(detail::Driver::start(executor));

  if (hs->request.proxy) {
    auto connecting = kernel::with_timeout(remaining(), hs->request.proxy->connect(host.address, host.port));
    auto through = co_await std::move(connecting);
    if (!through) co_return std::unexpected(RpcError::localized("proxy_timeout", "core.proxy.timeout"));
    if (!*through) co_return std::unexpected(std::move(through->error()));
    kernel::UniqueFd fd = std::move(**through);
    if (auto kept = options::set_tcp_keepalive(fd.get(), host); !kept)
      co_return std::unexpected(rpc(protocol::Error::system(kept.error())));
    auto shaking = kernel::with_timeout(remaining(), detail::handshake_over(hs, std::move(fd)));
    auto shaken = co_await std::move(shaking);
    if (!shaken) co_return std::unexpected(RpcError::localized("connection_failed", "ui.connection.timeout.7a97266a"));
    if (!*shaken) co_return std::unexpected(std::move(shaken->error()));
  } else {
    auto opening = kernel::with_timeout(remaining(), detail::open_transport(hs));
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(RpcError::localized("connection_failed", "ui.connection.timeout.7a97266a"));
    if (!*opened) co_return std::unexpected(std::move(opened->error()));
  }

  auto deciding = decide_host_key(hs, *checked);
  if (auto decided = co_await std::move(deciding); !decided) co_return std::unexpected(std::move(decided.error()));

  hs->last_error = RpcError::localized("authentication_required", "core.authentication.failed.check.the.identity.or.d4ffffa1");
  hs->key_passphrase = false;
  auto authenticating = detail::authenticate(hs);
  co_return co_await std::move(authenticating);
}

}  // namespace tarno::core::ssh
