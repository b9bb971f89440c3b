// ssh::connect: the checks before any network work, the transport and
// handshake under one deadline, and the host-key decision.
#include <boost/asio/this_coro.hpp>

#include "handshake.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/json/json.hpp"
#include "tarno/kernel/timeout.hpp"

namespace tarno::core::ssh {

namespace asio = boost::asio;
using protocol::RpcError;

namespace {

// The saved identity the host names, if any.
asio::awaitable<std::expected<std::optional<protocol::Identity>, RpcError>> read_identity(
    const ConnectRequest& request) {
  using Found = std::expected<std::optional<protocol::Identity>, RpcError>;
  // A host that names no identity is a success holding an empty optional, which keeps "nothing to
  // look up" apart from a lookup that failed.
  if (!request.host.identity_id) co_return Found();
  if (!request.shared->identity) co_return std::unexpected(RpcError("storage_error", "No configuration store"));
  // The job gets its own copies of the lookup and the id, so it reads nothing from request while
  // it runs.
  auto job =
      blocking::database([lookup = request.shared->identity, id = *request.host.identity_id] { return lookup(id); });
  auto read = co_await std::move(job);
  if (!read) co_return std::unexpected(rpc(read.error()));
  co_return std::move(*read);
}

// Holds the server's key against what the verifier knows of the hop.
asio::awaitable<std::expected<void, RpcError>> decide_host_key(std::shared_ptr<detail::Handshake> hs) {
  // The coroutine holds hs by value, so these references into it stay valid across the await
  // below.
  const auto& request = hs->request;
  const std::string& seen = hs->fingerprint;
  const std::string policy = options::host_key_checking(request.host);
  // Only these three spellings set the flag; any other policy leaves it false. It is merely passed
  // to the verifier, and the verdict that comes back decides.
  const bool accept_new = policy == "no" || policy == "off" || policy == "accept-new";
  auto verifying = request.verifier->verify(HostKey{seen, hs->algorithm}, request.host.id, accept_new);
  auto verdict = co_await std::move(verifying);
  if (!verdict) co_return std::unexpected(std::move(verdict.error()));
  if (verdict->kind == HostKeyVerdict::Kind::trusted) co_return std::expected<void, RpcError>{};
  // Whatever is not trusted is refused. Only a changed key gets its own error code; every other
  // verdict is reported as host_key_unknown.
  const bool changed = verdict->kind == HostKeyVerdict::Kind::changed;
  const std::string& where = verdict->endpoint;
  RpcError error = changed ? RpcError::localized("host_key_changed", "core.ssh.host_key_changed", {where, seen})
                           : RpcError::localized("host_key_unknown", "core.ssh.host_key_unknown", {where, seen});
  json::Value data = json::Value::object();
  data["trust_id"] = verdict->trust_id;
  data["host_id"] = request.host.id;
  data["fingerprint"] = seen;
  data["algorithm"] = hs->algorithm;
  data["scope_id"] = verdict->scope_id;
  data["endpoint"] = where;
  data["trust"] = verdict->trust;
  // The field is set in either case, so a reader of the data finds the key even when the verdict
  // carries no expected fingerprint.
  data["expected_fingerprint"] =
      verdict->expected_fingerprint ? json::Value(*verdict->expected_fingerprint) : json::Value();
  co_return std::unexpected(std::move(error).with_data(std::move(data)));
}

}  // namespace

// Only the message survives the conversion; the code becomes storage_error whatever the error was.
RpcError rpc(const protocol::Error& error) { return RpcError("storage_error", error.message()); }

asio::awaitable<ConnectResult> connect(ConnectRequest request) {
  if (auto valid = request.host.validate(); !valid) co_return std::unexpected(std::move(valid.error()));
  const auto& options = request.host.options;
  // Refuses only a boolean true without a proxy_command. The is_boolean test has to come before
  // get<bool>, as the option may hold another type; a string "true" does not trigger the refusal.
  if (auto it = options.find("requires_local_proxy");
      it != options.end() && it->second.is_boolean() && it->second.get<bool>() && !options.contains("proxy_command"))
    co_return std::unexpected(RpcError::localized("sync_proxy_required", "core.sync.local_proxy_required"));
  // Has to come before read_identity, which dereferences request.shared without a check.
  if (!request.shared) request.shared = std::make_shared<SharedState>();
  if (!request.verifier) co_return std::unexpected(RpcError("storage_error", "No configuration store"));

  auto hs = std::make_shared<detail::Handshake>();
  // request and the options reference into it are spent after this move; from here on everything
  // is read through hs->request.
  hs->request = std::move(request);
  hs->methods = options::auth_methods(hs->request.host);
  hs->timeout = options::connect_timeout(hs->request.host);

  auto reading = read_identity(hs->request);
  auto identity = co_await std::move(reading);
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  hs->identity = std::move(*identity);
  auto preparing = hs->request.verifier->prepare();
  if (auto prepared = co_await std::move(preparing); !prepared) co_return std::unexpected(std::move(prepared.error()));
  const auto& host = hs->request.host;
  const bool publickey = std::find(hs->methods.begin(), hs->methods.end(), "publickey") != hs->methods.end();
  // Fails before any network work when a key is called for but none was loaded. For example, with
  // publickey among the methods and an identity_id whose identity is of kind "password", the
  // lookup succeeds and the connect still ends here.
  if (publickey && (host.auth == "key" || host.identity_id) && !(hs->identity && hs->identity->kind == "key"))
    co_return std::unexpected(
        RpcError::localized("invalid_input", "core.the.selected.key.identity.no.longer.96278782"));

  // One deadline for the proxy, the child or channel, the TCP connection
  // and the whole handshake.
  const auto deadline = Clock::now() + hs->timeout;
  // Each phase gets what the earlier ones left: with a timeout of 10 s and a proxy connect that
  // took 4 s, the handshake gets at most 6 s. The clamp turns an overrun into zero instead of a
  // negative duration. Identity lookup and verifier preparation ran before the clock started, and
  // only awaits wrapped in with_timeout are bound by it.
  auto remaining = [deadline] { return std::max(Clock::duration::zero(), deadline - Clock::now()); };
  auto executor = co_await asio::this_coro::executor;
  // The error returns below need no cleanup of their own: when the last reference to the session
  // goes, its destructor cancels the transport and shuts the driver down.
  hs->session = std::make_shared<detail::Session>(detail::Driver::start(executor));

  if (hs->request.proxy) {
    auto connecting = kernel::with_timeout(remaining(), hs->request.proxy->connect(host.address, host.port));
    auto through = co_await std::move(connecting);
    // Two layers: an empty outer result means the time ran out, an error in the inner one is the
    // proxy's own and is passed on unchanged.
    if (!through) co_return std::unexpected(RpcError::localized("proxy_timeout", "core.proxy.timeout"));
    if (!*through) co_return std::unexpected(std::move(through->error()));
    kernel::UniqueFd fd = std::move(**through);
    // Set while the descriptor is still held here, since the next step moves it into the
    // handshake.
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

  // Stands between the handshake and authenticate on purpose: the fingerprint exists only after
  // the first, and authentication must not start with a server whose key was refused.
  auto deciding = decide_host_key(hs);
  if (auto decided = co_await std::move(deciding); !decided) co_return std::unexpected(std::move(decided.error()));

  // Both fields are set before authenticate takes over hs, so it starts from a generic
  // authentication_required error and not from anything an earlier phase left behind.
  hs->last_error =
      RpcError::localized("authentication_required", "core.authentication.failed.check.the.identity.or.d4ffffa1");
  hs->key_passphrase = false;
  auto authenticating = detail::authenticate(hs);
  co_return co_await std::move(authenticating);
}

}  // namespace tarno::core::ssh
