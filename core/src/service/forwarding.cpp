// tunnels.save, .delete, .start, .stop and the agents' mcp.tunnels.get,
// .save, .delete: saved forwarding rules (store kind "forwards") and the
// SSH tunnels that run them.
//
// Every method but get holds the gate of its rule id for its whole run, so
// two operations on one rule never interleave. A remote start whose
// tcpip-forward timed out may have left a listener on the server: the rule
// is then "unconfirmed", and start, save and delete refuse it until a stop
// has confirmed the cleanup on the same connection, or reported that it
// cannot. A cancel-tcpip-forward that fails on stop leaves the rule in the
// same state, so that a possibly live listener is never forgotten.
#include "tarno/core/service/forwarding.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "rpc/dispatch.hpp"
#include "storage/known_hosts_internal.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/service/android.hpp"
#include "tarno/core/service/android_forwards.hpp"
#include "tarno/core/service/connections.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/ssh/connection.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/core/tunnels/tunnel.hpp"
#include "tarno/kernel/task_tracker.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/protocol/text.hpp"

namespace tarno::core::service::forwarding {

namespace asio = boost::asio;
using protocol::ForwardRule;
using protocol::RpcError;

constexpr std::string_view kKind = "forwards";
constexpr std::string_view kTimeoutPrefix = "operation_timeout:";

bool is_android_forward(std::string_view kind) { return kind == "adb" || kind == "adb_reverse"; }

std::string rule_revision(const ForwardRule& rule) {
  ForwardRule copy = rule;
  copy.state.clear();
  copy.error.reset();
  copy.error_message.reset();
  return storage::known_hosts::sha256_hex(json::write(copy));
}

std::expected<void, RpcError> check_revision(const ForwardRule& rule, const json::Value& params) {
  if (params.is_object()) {
    auto it = params.find("expected_revision");
    if (it != params.end() && it->is_string() && it->get_ref<const std::string&>() == rule_revision(rule)) return {};
  }
  return std::unexpected(
      RpcError("revision_conflict", "The forwarding rule changed. Call tunnels.get for its current revision."));
}

bool valid_android_forward(const ForwardRule& rule) {
  constexpr std::string_view kPrefix = "adb:";
  std::string_view id = rule.host_id;
  if (!id.starts_with(kPrefix)) return false;
  std::string device(id.substr(kPrefix.size()));
  // The urn prefix may be written in either case.
  if (device.size() == 45)
    std::transform(device.begin(), device.begin() + 9, device.begin(), [](unsigned char c) { return std::tolower(c); });
  return platform::parse_uuid(device) && rule.listen_address == "127.0.0.1" && rule.target_address == "127.0.0.1" &&
         rule.target_port != 0;
}

RpcError android_cleanup_pending() { return RpcError::localized("result_unknown", "core.forward.adb_cleanup_pending"); }

bool loopback_address(std::string_view address) {
  if (address == "localhost") return true;
  boost::system::error_code ec;
  const auto parsed = asio::ip::make_address(std::string(address), ec);
  return !ec && parsed.is_loopback();
}

namespace {

using dispatch::Access;
using dispatch::Call;
using dispatch::Method;
using dispatch::Result;
using TunnelPtr = std::shared_ptr<tunnels::Tunnel>;
using ConnectionPtr = std::shared_ptr<ssh::SshConnection>;

Forwarding& state(Core& core) { return *core.forwarding; }

// ---- Tables: one map operation per lock ----

TunnelPtr running(Core& core, std::string_view id) {
  auto& s = state(core);
  std::lock_guard lock(s.running_lock);
  auto it = s.running_tunnels.find(id);
  return it == s.running_tunnels.end() ? nullptr : it->second;
}

TunnelPtr take_running(Core& core, std::string_view id) {
  auto& s = state(core);
  std::lock_guard lock(s.running_lock);
  auto it = s.running_tunnels.find(id);
  if (it == s.running_tunnels.end()) return nullptr;
  auto tunnel = std::move(it->second);
  s.running_tunnels.erase(it);
  return tunnel;
}

std::optional<Unconfirmed> unconfirmed(Core& core, std::string_view id) {
  auto& s = state(core);
  std::lock_guard lock(s.unconfirmed_lock);
  auto it = s.unconfirmed_listeners.find(id);
  if (it == s.unconfirmed_listeners.end()) return std::nullopt;
  return it->second;
}

void set_unconfirmed(Core& core, const std::string& id, ConnectionPtr connection,
                     std::shared_ptr<tunnels::Cleanup> cleanup = nullptr) {
  auto& s = state(core);
  std::lock_guard lock(s.unconfirmed_lock);
  s.unconfirmed_listeners.insert_or_assign(id, Unconfirmed{std::move(connection), std::move(cleanup)});
}

void clear_unconfirmed(Core& core, std::string_view id) {
  auto& s = state(core);
  std::lock_guard lock(s.unconfirmed_lock);
  if (auto it = s.unconfirmed_listeners.find(id); it != s.unconfirmed_listeners.end())
    s.unconfirmed_listeners.erase(it);
}

// Running, or with a release the device has not confirmed.
bool android_forward_active(Core& core, std::string_view id) {
  return android::android_forward_state(core, id).kind != tunnels::android::AndroidTunnelState::Kind::stopped;
}

// ---- Store ----

asio::awaitable<std::expected<std::optional<ForwardRule>, RpcError>> load(Core& core, std::string id) {
  auto reading = blocking::database([&core, id] { return core.store().get<ForwardRule>(kKind, id); });
  auto rule = co_await std::move(reading);
  if (!rule) co_return std::unexpected(failure(rule.error()));
  co_return std::move(*rule);
}

asio::awaitable<std::expected<void, RpcError>> store_rule(Core& core, ForwardRule rule) {
  auto writing = blocking::database([&core, rule = std::move(rule)] { return core.store().put(kKind, rule.id, rule); });
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(failure(written.error()));
  co_return std::expected<void, RpcError>{};
}

asio::awaitable<std::expected<ForwardRule, RpcError>> stored(Core& core, std::string id) {
  auto loading = load(core, std::move(id));
  auto rule = co_await std::move(loading);
  if (!rule) co_return std::unexpected(std::move(rule.error()));
  if (!*rule) co_return std::unexpected(RpcError::localized("not_found", "core.forward.not.found.6d57ea84"));
  co_return std::move(**rule);
}

// The rule an agent reads, changes or deletes: it must exist and be on a
// host the grant may manage. The desktop skips the grant.
asio::awaitable<std::expected<ForwardRule, RpcError>> managed_forward_rule(const Call& call, std::string id) {
  auto loading = load(*call.core, std::move(id));
  auto rule = co_await std::move(loading);
  if (!rule) co_return std::unexpected(std::move(rule.error()));
  if (!*rule) co_return std::unexpected(RpcError("not_found", "The forwarding rule is unavailable."));
  if (call.grant())
    if (auto allowed = call.core->allowed(call.grant(), call.token, (*rule)->host_id, "tunnels.manage"); !allowed)
      co_return std::unexpected(std::move(allowed.error()));
  co_return std::move(**rule);
}

json::Value with_revision(const ForwardRule& rule) {
  return json::Value{{"rule", json::to_value(rule)}, {"revision", rule_revision(rule)}};
}

std::shared_ptr<kernel::Mutex> gate(Core& core, std::string_view id) {
  return kernel::keyed_gate(state(core).gates, id);
}

// ---- Methods ----

asio::awaitable<Result> get_rule(Call call) {
  auto id = string(call.params, "id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto looking = managed_forward_rule(call, std::string(*id));
  auto rule = co_await std::move(looking);
  if (!rule) co_return std::unexpected(std::move(rule.error()));
  json::Value out = with_revision(*rule);
  // The bound port of a running Android forward, beside the rule (whose
  // own listen_port may be 0).
  if (const auto live = android::android_forward_state(*call.core, *id);
      live.kind == tunnels::android::AndroidTunnelState::Kind::listening)
    out["listen_port"] = live.port;
  co_return out;
}

asio::awaitable<Result> save_rule(Call call) {
  Core& core = *call.core;
  const json::Value* given = nullptr;
  if (call.params.is_object())
    if (auto it = call.params.find("rule"); it != call.params.end()) given = &*it;
  std::string key;
  if (given && given->is_object())
    if (auto it = given->find("id"); it != given->end() && it->is_string()) key = it->get<std::string>();
  auto held = gate(core, key);
  auto guard = co_await held->lock();

  auto read = json::read<ForwardRule>(given ? *given : json::Value());
  if (!read) co_return std::unexpected(RpcError("operation_failed", std::move(read.error())));
  ForwardRule rule = std::move(*read);
  if (call.grant()) {
    if (auto allowed = core.allowed(call.grant(), call.token, rule.host_id, "tunnels.manage"); !allowed)
      co_return std::unexpected(std::move(allowed.error()));
    if (auto allowed = android::allow_android_reverse(core, rule, call.grant(), call.token); !allowed)
      co_return std::unexpected(std::move(allowed.error()));
    if (!rule.id.empty()) {
      auto looking = managed_forward_rule(call, rule.id);
      auto current = co_await std::move(looking);
      if (!current) co_return std::unexpected(std::move(current.error()));
      if (auto checked = check_revision(*current, call.params); !checked)
        co_return std::unexpected(std::move(checked.error()));
    }
    if (!is_android_forward(rule.kind) && rule.kind != "local" && rule.kind != "remote" && rule.kind != "dynamic")
      co_return std::unexpected(RpcError::localized("invalid_input", "core.unsupported.forward.type.7e9e0926"));
    // A listener on another interface would be an open proxy into the SSH
    // host's network for anyone on the LAN; agents get loopback only.
    if ((rule.kind == "local" || rule.kind == "dynamic") && !loopback_address(rule.listen_address))
      co_return std::unexpected(RpcError::localized("invalid_input", "core.forward.agent_listen_loopback"));
  }
  if (rule.id.empty()) rule.id = platform::uuid_v4_string();
  if (unconfirmed(core, rule.id))
    co_return std::unexpected(
        RpcError::localized("result_unknown", "core.this.rule.has.an.unconfirmed.remote.b5f5fe18"));
  if (running(core, rule.id) || android_forward_active(core, rule.id))
    co_return std::unexpected(
        RpcError::localized("invalid_input", "core.stop.forwarding.before.editing.the.rule.7a5cb9da"));
  const bool android = is_android_forward(rule.kind);
  if (protocol::text::trim(rule.name).empty() || (rule.listen_port == 0 && !android) ||
      (rule.target_port == 0 && rule.kind != "dynamic"))
    co_return std::unexpected(RpcError::localized("invalid_input", "core.invalid.name.or.port.b8593f89"));
  if (!android) {
    auto finding = blocking::database([&core, host_id = rule.host_id] { return connections::host(core, host_id); });
    auto host = co_await std::move(finding);
    if (!host) co_return std::unexpected(failure(host.error()));
  } else {
    if (!valid_android_forward(rule))
      co_return std::unexpected(RpcError::localized("invalid_input", "core.forward.adb_parameters"));
    auto finding =
        blocking::database([&core, device = rule.host_id.substr(4)] { return android::android_profile(core, device); });
    if (auto known = co_await std::move(finding); !known) co_return std::unexpected(failure(known.error()));
  }
  rule.state = "stopped";
  rule.error.reset();
  rule.error_message.reset();
  auto writing = store_rule(core, rule);
  if (auto written = co_await std::move(writing); !written) co_return std::unexpected(std::move(written.error()));
  if (call.grant()) co_return with_revision(rule);
  co_return json::to_value(rule);
}

asio::awaitable<Result> delete_rule(Call call) {
  Core& core = *call.core;
  auto id = string(call.params, "id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  const std::string rule_id(*id);
  auto held = gate(core, rule_id);
  auto guard = co_await held->lock();
  if (call.grant()) {
    auto looking = managed_forward_rule(call, rule_id);
    auto current = co_await std::move(looking);
    if (!current) co_return std::unexpected(std::move(current.error()));
    if (auto checked = check_revision(*current, call.params); !checked)
      co_return std::unexpected(std::move(checked.error()));
  }
  if (unconfirmed(core, rule_id))
    co_return std::unexpected(RpcError::localized("result_unknown", "core.clean.up.this.rule.s.unknown.b4c7ab16"));
  if (running(core, rule_id) || android_forward_active(core, rule_id))
    co_return std::unexpected(RpcError::localized("invalid_input", "core.stop.this.forward.first.7040323d"));
  auto removing = blocking::database([&core, rule_id] { return core.store().remove(kKind, rule_id); });
  if (auto removed = co_await std::move(removing); !removed) co_return std::unexpected(failure(removed.error()));
  android::discard_android_forward(core, rule_id);
  co_return json::Value(true);
}

json::Value state_is(std::string_view s) { return json::Value{{"state", s}}; }

// What start and stop begin with: the rule's gate held, the stored rule,
// and the caller's right to run it.
struct Run {
  std::string id;
  std::shared_ptr<kernel::Mutex> gate;
  kernel::MutexGuard guard;
  ForwardRule rule;
};

asio::awaitable<std::expected<Run, RpcError>> begin_run(const Call& call) {
  Core& core = *call.core;
  auto id = string(call.params, "id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  Run run{std::string(*id), gate(core, *id), {}, {}};
  run.guard = co_await run.gate->lock();
  auto reading = stored(core, run.id);
  auto found = co_await std::move(reading);
  if (!found) co_return std::unexpected(std::move(found.error()));
  run.rule = std::move(*found);
  if (auto allowed = core.allowed(call.grant(), call.token, run.rule.host_id, "tunnels"); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  co_return run;
}

asio::awaitable<Result> start_rule(Call call) {
  Core& core = *call.core;
  auto beginning = begin_run(call);
  auto run = co_await std::move(beginning);
  if (!run) co_return std::unexpected(std::move(run.error()));
  const std::string rule_id = run->id;
  ForwardRule rule = std::move(run->rule);
  if (is_android_forward(rule.kind)) {
    if (auto allowed = android::allow_android_reverse(core, rule, call.grant(), call.token); !allowed)
      co_return std::unexpected(std::move(allowed.error()));
    auto starting = android::start_android_forward(core, std::move(rule));
    co_return co_await std::move(starting);
  }
  if (unconfirmed(core, rule_id))
    co_return std::unexpected(
        RpcError::localized("result_unknown", "core.the.previous.remote.listener.result.is.d1d4cb8d"));
  if (auto tunnel = running(core, rule_id)) {
    if (tunnel->connection()->healthy_now() && !tunnel->listener_failed()) co_return state_is("running");
    // The connection or the listener is gone: the tunnel is replaced.
    auto old = take_running(core, rule_id);
    if (old) {
      auto stopping = old->stop();
      (void)co_await std::move(stopping);
    }
  }
  std::optional<std::string> password;
  if (auto it = call.params.find("password"); it != call.params.end() && it->is_string())
    password = it->get<std::string>();
  auto connecting = connections::connection(core, rule.host_id, std::move(password));
  auto connection = co_await std::move(connecting);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto starting = tunnels::Tunnel::start(rule, *connection);
  auto started = co_await std::move(starting);
  if (started) {
    {
      auto& s = state(core);
      std::lock_guard lock(s.running_lock);
      s.running_tunnels.insert_or_assign(rule_id, std::move(*started));
    }
    rule.error.reset();
    rule.error_message.reset();
    auto writing = store_rule(core, std::move(rule));
    (void)co_await std::move(writing);
    co_return state_is("running");
  }
  RpcError e = std::move(started.error());
  if (rule.kind == "remote" && e.message.starts_with(kTimeoutPrefix)) set_unconfirmed(core, rule_id, *connection);
  rule.error = e.message;
  rule.error_message.reset();
  if (e.data.is_object() && e.data.contains("i18n"))
    if (auto message = json::read<protocol::localization::LocalizedMessage>(e.data["i18n"]))
      rule.error_message = *message;
  auto writing = store_rule(core, std::move(rule));
  if (auto written = co_await std::move(writing); !written) co_return std::unexpected(std::move(written.error()));
  e.code = "tunnel_failed";
  co_return std::unexpected(std::move(e));
}

// cancel-tcpip-forward for a listener whose state is unknown, on the
// connection its request went over, under `limit`. An earlier attempt that
// is still on its way is awaited instead of sending another.
asio::awaitable<std::expected<void, RpcError>> cancel_listener(Core& core, const std::string& id, Unconfirmed entry,
                                                               const ForwardRule& rule,
                                                               std::chrono::steady_clock::duration limit) {
  if (tunnels::needs_new_cleanup(entry.cleanup)) {
    entry.cleanup = tunnels::start_cleanup(co_await asio::this_coro::executor, entry.connection, rule.listen_address,
                                           rule.listen_port);
    set_unconfirmed(core, id, entry.connection, entry.cleanup);
  }
  auto waiting = tunnels::await_cleanup(entry.cleanup, limit);
  co_return co_await std::move(waiting);
}

asio::awaitable<Result> stop_rule(Call call) {
  Core& core = *call.core;
  auto beginning = begin_run(call);
  auto run = co_await std::move(beginning);
  if (!run) co_return std::unexpected(std::move(run.error()));
  const std::string rule_id = run->id;
  ForwardRule rule = std::move(run->rule);
  if (is_android_forward(rule.kind)) {
    auto locking = core.android->operation_lock.lock();
    auto held = co_await std::move(locking);
    auto stopping = android::stop_android_forward(core, rule_id);
    if (auto stopped = co_await std::move(stopping); !stopped) co_return std::unexpected(std::move(stopped.error()));
    co_return state_is("stopped");
  }

  auto pending = unconfirmed(core, rule_id);
  if (pending && pending->connection->healthy_now()) {
    auto cleaning = cancel_listener(core, rule_id, *pending, rule, pending->connection->operation_timeout());
    auto cleaned = co_await std::move(cleaning);
    if (!cleaned)
      co_return std::unexpected(RpcError::localized(
          "result_unknown", "core.unknown.listener.cleanup.is.not.confirmed.721ce0a3", {cleaned.error().message}));
    clear_unconfirmed(core, rule_id);
    rule.error.reset();
    rule.error_message.reset();
    auto writing = store_rule(core, rule);
    if (auto written = co_await std::move(writing); !written) co_return std::unexpected(std::move(written.error()));
  } else if (pending || (rule.error && rule.error->starts_with(kTimeoutPrefix))) {
    clear_unconfirmed(core, rule_id);
    const auto unknown =
        RpcError::localized("result_unknown", "core.remote.result.unknown.the.original.connection.2c112184");
    rule.error = unknown.message;
    rule.error_message = protocol::localization::message("core.remote.result.unknown.the.original.connection.2c112184");
    auto writing = store_rule(core, rule);
    if (auto written = co_await std::move(writing); !written) co_return std::unexpected(std::move(written.error()));
    co_return std::unexpected(unknown);
  }

  auto tunnel = take_running(core, rule_id);
  if (!tunnel) co_return state_is("stopped");
  auto stopping = tunnel->stop();
  auto stopped = co_await std::move(stopping);
  if (!stopped) {
    // The server may still listen: the rule waits for a confirmed cleanup
    // on this connection, which the next stop retries.
    if (rule.kind == "remote" && tunnel->connection()->healthy_now()) {
      set_unconfirmed(core, rule_id, tunnel->connection(), tunnel->cleanup());
      co_return std::unexpected(RpcError::localized(
          "result_unknown", "core.unknown.listener.cleanup.is.not.confirmed.721ce0a3", {stopped.error().message}));
    }
    co_return std::unexpected(std::move(stopped.error()));
  }
  co_return state_is("stopped");
}

// Any other name under the family.
Result unknown_rule_method(const Call&, const json::Value&) {
  return std::unexpected(RpcError::localized("method_not_found", "core.unknown.operation.fedca630"));
}

// Agents reach get, save and delete under "mcp."; the handler sees the
// same call. get, start and stop are open to the desktop as well.
constexpr auto kConfiguration = events::ResourceKind::configuration;
constexpr auto kConnections = events::ResourceKind::connections;

constexpr Method kMethods[] = {
    dispatch::async_method<get_rule>("tunnels.get", Access::open),
    dispatch::async_method<start_rule>("tunnels.start", Access::open).publishes(kConnections, true),
    dispatch::async_method<stop_rule>("tunnels.stop", Access::open).publishes(kConnections, true),
    dispatch::async_method<save_rule>("tunnels.save", Access::admin).publishes(kConfiguration, true),
    dispatch::async_method<delete_rule>("tunnels.delete", Access::admin).publishes(kConfiguration, true),
    dispatch::async_method<get_rule>("mcp.tunnels.get", Access::agent),
    dispatch::async_method<save_rule>("mcp.tunnels.save", Access::agent).publishes(kConfiguration, true),
    dispatch::async_method<delete_rule>("mcp.tunnels.delete", Access::agent).publishes(kConfiguration, true),
    dispatch::prefix_method<unknown_rule_method>("tunnels.", Access::open, dispatch::Runs::worker),
};

}  // namespace

bool busy(Forwarding& forwarding) {
  {
    std::lock_guard lock(forwarding.running_lock);
    if (!forwarding.running_tunnels.empty()) return true;
  }
  std::lock_guard lock(forwarding.unconfirmed_lock);
  return !forwarding.unconfirmed_listeners.empty();
}

asio::awaitable<void> stop_forwards(Core& core) {
  auto& s = state(core);
  std::map<std::string, TunnelPtr, std::less<>> tunnels;
  std::map<std::string, Unconfirmed, std::less<>> listeners;
  {
    std::lock_guard lock(s.running_lock);
    tunnels.swap(s.running_tunnels);
  }
  {
    std::lock_guard lock(s.unconfirmed_lock);
    listeners.swap(s.unconfirmed_listeners);
  }
  // A request the server never answers holds its connection, and the
  // connection's driver, past the exit: what is left unanswered here ends
  // with its connection.
  kernel::TaskTracker stops(co_await asio::this_coro::executor);
  for (auto& [id, tunnel] : tunnels)
    stops.spawn([](TunnelPtr t) -> asio::awaitable<void> {
      auto stopping = t->stop();
      auto stopped = co_await std::move(stopping);
      if (!stopped) t->connection()->disconnect();
    }(tunnel));
  for (auto& [id, listener] : listeners)
    stops.spawn([](Core& c, std::string rule_id, Unconfirmed entry) -> asio::awaitable<void> {
      auto loading = load(c, rule_id);
      auto rule = co_await std::move(loading);
      if (!rule || !*rule) {
        entry.connection->disconnect();
        co_return;
      }
      // No co_await inside the conditional: GCC 12 destroys its temporaries
      // twice there.
      const auto executor = co_await asio::this_coro::executor;
      auto attempt = entry.cleanup;
      if (tunnels::needs_new_cleanup(attempt))
        attempt = tunnels::start_cleanup(executor, entry.connection, (*rule)->listen_address, (*rule)->listen_port);
      auto cancelling = tunnels::await_cleanup(std::move(attempt), std::chrono::seconds(1));
      auto cancelled = co_await std::move(cancelling);
      if (!cancelled) entry.connection->disconnect();
    }(core, id, listener));
  stops.close();
  co_await stops.wait();
}

}  // namespace tarno::core::service::forwarding

namespace tarno::core::service::dispatch {
std::span<const Method> forwarding_methods() { return forwarding::kMethods; }
}  // namespace tarno::core::service::dispatch
