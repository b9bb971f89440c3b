/*
 * Carries TCP forwards over an SSH connection. Local and dynamic tunnels listen here and open a
 * channel per accepted client; remote tunnels ask the server to listen and connect each incoming
 * channel to a target. Each flow runs as its own task, holds its permits until it ends and relays
 * bytes both ways. Tunnels share a route table stored on the connection, and a tunnel's token,
 * permits and task tracker are shared with its flows, so cancelling that token ends them all.
 * Stopping cancels first, then waits for the listener, the server's answer and the flows, in that
 * order.
 */
#include "tarno/core/tunnels/tunnel.hpp"

#include <array>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include "tarno/kernel/awaitable_operators.hpp"
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tarno/core/tunnels/socks.hpp"
#include "tarno/kernel/timeout.hpp"

namespace tarno::core::tunnels {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace tarno::kernel::awaitable_operators;
using protocol::ForwardRule;
using protocol::RpcError;

// The shared flows pointer lets a copied route outlive its table entry: a flow already admitted
// still has its token and tracker after the route is erased.
struct RemoteRoute {
  std::string target_address;
  std::uint16_t target_port = 0;
  std::shared_ptr<ForwardFlows> flows;
};

// Keyed by the listen address exactly as the rule names it: the server's
// forwarded-tcpip open must name the same text.
struct RemoteRoutes {
  std::mutex mutex;
  std::map<std::pair<std::string, std::uint32_t>, RemoteRoute> routes;
};

namespace {

// Errors of the awaited operation arrive as the first tuple element instead of being thrown, so
// each call has to check it.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

RpcError failed(std::string_view key) { return RpcError::localized("operation_failed", key); }
RpcError plain(std::string text) { return RpcError("operation_failed", std::move(text)); }

// ---- Relay ----

template <class From, class To>
asio::awaitable<void> pump(From& from, To& to, bool to_channel) {
  constexpr std::size_t size = std::is_same_v<From, ssh::Channel> ? ssh::kChannelReadBuffer : kRelayBuffer;
  std::unique_ptr<char[]> buffer(new char[size]);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer.get(), size), kAwait);
    // End of stream is the normal way out of the loop; other errors are thrown and end the whole
    // relay.
    if (ec == asio::error::eof) break;
    if (ec) throw boost::system::system_error(ec);
    // async_write returns after all n bytes are written or on an error, so a slow receiver holds
    // back the next read and each direction buffers at most one block.
    auto [wec, written] = co_await asio::async_write(to, asio::buffer(buffer.get(), n), kAwait);
    if (wec) throw boost::system::system_error(wec);
  }
  // The other direction goes on until its own end of stream.
  if constexpr (std::is_same_v<To, ssh::Channel>) {
    auto eof = co_await to.send_eof();
    if (!eof) throw boost::system::system_error(asio::error::broken_pipe);
  } else {
    boost::system::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }
  (void)to_channel;
}

// Finishes normally once both directions have reached end of stream, so a client that has stopped
// sending still gets the rest of the answer.
asio::awaitable<void> relay(tcp::socket& socket, ssh::Channel& channel) {
  co_await (pump(socket, channel, true) && pump(channel, socket, false));
}

// Races a flow against its tunnel's token: a stop drops it where it stands.
asio::awaitable<void> until_cancelled(asio::awaitable<void> flow, kernel::CancellationToken token) {
  try {
    co_await (std::move(flow) || token.cancelled());
  } catch (const std::exception&) {
    // Flow errors are nobody's to report.
  }
}

// ---- Local and dynamic ----

asio::awaitable<void> carry_local(std::shared_ptr<ssh::SshConnection> connection, ForwardRule rule,
                                  tcp::socket socket) {
  // Local rules use the target named in the rule; a dynamic rule replaces it with what the SOCKS
  // client asks for.
  SocksDestination destination{rule.target_address, rule.target_port};
  const bool dynamic = rule.kind == "dynamic";
  if (dynamic) {
    auto handshake = kernel::with_timeout(kHandshakeLimit, socks_handshake(socket));
    auto asked = co_await std::move(handshake);
    // The outer check covers a handshake that ran out of time, the inner one a handshake that gave
    // no destination. Either way the socket closes as the coroutine ends.
    if (!asked || !*asked) co_return;
    destination = std::move(**asked);
  }
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  auto opening = connection->operation(
      connection->direct_tcpip(destination.host, destination.port,
                               ec ? std::string("127.0.0.1") : peer.address().to_string(), ec ? 0 : peer.port()));
  auto channel = co_await std::move(opening);
  if (dynamic) {
    // The SOCKS reply waits for the channel's outcome, so the client learns whether the open
    // worked, and it must be written before the relay puts any payload on the socket.
    const auto& reply = channel ? kSocksSucceeded : kSocksRefused;
    auto [wec, n] = co_await asio::async_write(socket, asio::buffer(reply), kAwait);
    if (wec || !channel) co_return;
  }
  if (!channel) co_return;
  co_await relay(socket, *channel);
}

asio::awaitable<void> local_flow(std::shared_ptr<ssh::SshConnection> connection, ForwardRule rule,
                                 std::shared_ptr<ForwardFlows> flows, tcp::socket socket, FlowPermits permits) {
  auto token = flows->token;
  co_await until_cancelled(carry_local(std::move(connection), std::move(rule), std::move(socket)), token);
  (void)permits;  // returned when the task ends
}

bool transient(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
      // Error numbers have meaning only within their category, so an equal number from another
      // category doesn't count as transient.
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

// Owns the acceptor and runs until the token is cancelled, an exception is thrown or accept fails
// for good; only that last case sets the failed flag. The acceptor is closed on each of these ways
// out.
asio::awaitable<void> accept_loop(std::shared_ptr<ssh::SshConnection> connection, ForwardRule rule,
                                  std::shared_ptr<ForwardFlows> flows, tcp::acceptor acceptor,
                                  std::shared_ptr<std::atomic<bool>> failed) {
  auto pool = connection->forward_permits();
  auto pause = std::chrono::milliseconds(10);
  for (;;) {
    std::optional<std::tuple<boost::system::error_code, tcp::socket>> accepted;
    try {
      auto next = co_await (acceptor.async_accept(kAwait) || flows->token.cancelled());
      if (next.index() == 1) break;
      accepted.emplace(std::move(std::get<0>(next)));
    } catch (const std::exception&) {
      break;
    }
    auto& [ec, socket] = *accepted;
    if (ec) {
      // Out of descriptors or buffers, or a client that gave up: the
      // listener waits a little and goes on; anything else ends it.
      if (!transient(ec)) {
        failed->store(true);
        break;
      }
      // Waiting on the token with a time limit works as a sleep that a stop cuts short. The result
      // can be dropped because the next turn watches the token again.
      auto sleeping = kernel::with_timeout(pause, flows->token.cancelled());
      co_await std::move(sleeping);
      // Consecutive failures wait 10, 20, 40 and so on up to 640 ms, then 1000 ms each, as 1280 is
      // capped.
      pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::seconds(1));
      continue;
    }
    // A successful accept resets the pause, so it grows only over failures in a row.
    pause = std::chrono::milliseconds(10);
    auto permits = flows->acquire(*pool);
    if (!permits) continue;  // the socket closes here, nothing sent
    flows->tracker.spawn(local_flow(connection, rule, flows, std::move(socket), std::move(*permits)));
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
}

// Literal addresses stand for themselves; names go to the resolver.
asio::awaitable<std::expected<std::vector<tcp::endpoint>, RpcError>> resolve(const std::string& address,
                                                                             std::uint16_t port) {
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(address, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] = co_await resolver.async_resolve(address, std::to_string(port), kAwait);
  if (rec) co_return std::unexpected(plain(rec.message()));
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

asio::awaitable<std::expected<tcp::acceptor, RpcError>> bind(const ForwardRule& rule) {
  auto resolving = resolve(rule.listen_address, rule.listen_port);
  auto endpoints = co_await std::move(resolving);
  if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));
  if (endpoints->empty()) co_return std::unexpected(plain("could not resolve to any address"));
  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code last;
  for (const auto& endpoint : *endpoints) {
    // Each endpoint gets a fresh acceptor, as one left half set up by a failed step can't be
    // opened again for another protocol; the destructor closes it.
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) co_return acceptor;
    last = ec;
  }
  co_return std::unexpected(plain(last.message()));
}

// ---- Remote ----

asio::awaitable<void> carry_remote(RemoteRoute route, ssh::Channel channel) {
  auto executor = co_await asio::this_coro::executor;
  // Capturing by reference works because this coroutine awaits the lambda's task while route and
  // executor are still in its own frame.
  auto connecting = [&]() -> asio::awaitable<std::optional<tcp::socket>> {
    auto resolving = resolve(route.target_address, route.target_port);
    auto endpoints = co_await std::move(resolving);
    if (!endpoints) co_return std::nullopt;
    tcp::socket socket(executor);
    auto [ec, chosen] = co_await asio::async_connect(socket, *endpoints, kAwait);
    if (ec) co_return std::nullopt;
    co_return std::move(socket);
  };
  // One limit covers both the name lookup and the connection attempts to all endpoints.
  auto limited = kernel::with_timeout(kRemoteConnectLimit, connecting());
  auto socket = co_await std::move(limited);
  if (!socket || !*socket) co_return;
  co_await relay(**socket, channel);
}

asio::awaitable<void> remote_flow(RemoteRoute route, ssh::Channel channel, std::shared_ptr<FlowPermits> permits) {
  // The token is copied out first, because moving route into the call leaves route.flows empty.
  auto token = route.flows->token;
  co_await until_cancelled(carry_remote(std::move(route), std::move(channel)), token);
  (void)permits;
}

// The routes of a connection, and its forwarded-tcpip admitter, made once.
std::shared_ptr<RemoteRoutes> routes_of(ssh::SshConnection& connection) {
  // The lock covers the check and the setup together, so two remote tunnels starting at once get
  // the same table and a single handler is registered.
  std::lock_guard lock(connection.remote_routes_lock);
  if (connection.remote_routes) return std::static_pointer_cast<RemoteRoutes>(connection.remote_routes);
  auto routes = std::make_shared<RemoteRoutes>();
  connection.remote_routes = routes;
  // The handler holds the table weakly, so it doesn't prolong the table's life and returns an
  // empty function once the table is gone.
  std::weak_ptr<RemoteRoutes> weak = routes;
  auto pool = connection.forward_permits();
  connection.on_forwarded_tcpip([weak, pool](const ssh::ForwardedTcpip& open) -> std::function<void(ssh::Channel)> {
    auto table = weak.lock();
    if (!table) return {};
    std::optional<RemoteRoute> route;
    {
      // The route is copied under the lock and used after it is released, so a tunnel removing its
      // entry meanwhile can't pull it away.
      std::lock_guard guard(table->mutex);
      auto it = table->routes.find({open.address, open.port});
      if (it != table->routes.end()) route = it->second;
    }
    if (!route) return {};
    auto process = global_forward_slots()->try_acquire();
    auto own = pool->try_acquire();
    auto tunnel = route->flows->acquire_remote();
    // All three permits are needed; if one is missing, the others go back as this scope ends.
    if (!process || !own || !tunnel) return {};
    // std::function requires a copyable callable, so the permits, which are passed on by move, sit
    // behind a shared pointer.
    auto permits = std::make_shared<FlowPermits>(FlowPermits{std::move(*process), std::move(*own), std::move(*tunnel)});
    return [route = std::move(*route), permits](ssh::Channel channel) mutable {
      // Keeps the tracker reachable while route moves into the task. The callable serves one
      // channel, as its route and permits are gone after the call.
      auto flows = route.flows;
      flows->tracker.spawn(remote_flow(std::move(route), std::move(channel), std::move(permits)));
    };
  });
  return routes;
}

void remove_route(RemoteRoutes& routes, const ForwardRule& rule) {
  std::lock_guard lock(routes.mutex);
  // Erasing a key that isn't there does nothing.
  routes.routes.erase({rule.listen_address, rule.listen_port});
}

// Lets SSH calls be returned as RPC results: the error keeps its message text, and a void success
// is built anew because there is no value to move.
template <class T>
asio::awaitable<std::expected<T, RpcError>> as_rpc(asio::awaitable<std::expected<T, ssh::SshError>> work) {
  auto result = co_await std::move(work);
  if (!result) co_return std::unexpected(plain(std::move(result.error().message)));
  if constexpr (std::is_void_v<T>)
    co_return std::expected<void, RpcError>{};
  else
    co_return std::move(*result);
}

}  // namespace

// Asks the server to end a remote forward in a detached task. The task shares ownership of the
// connection and the attempt, so it can still record the answer after the caller has stopped
// waiting.
std::shared_ptr<Cleanup> start_cleanup(asio::any_io_executor executor, std::shared_ptr<ssh::SshConnection> connection,
                                       std::string address, std::uint16_t port) {
  auto attempt = std::make_shared<Cleanup>();
  // Everything is passed as a parameter, since parameters are kept in the coroutine's frame,
  // whereas captures would die with this lambda when the function returns.
  auto run = [](std::shared_ptr<ssh::SshConnection> c, std::string a, std::uint16_t p,
                std::shared_ptr<Cleanup> out) -> asio::awaitable<void> {
    auto cancelling = as_rpc(c->cancel_tcpip_forward(std::move(a), p));
    auto answer = co_await std::move(cancelling);
    {
      std::lock_guard lock(out->mutex);
      // Stored before notifying, so a woken waiter finds the answer in place.
      out->result = std::move(answer);
    }
    out->done.notify_all();
  };
  asio::co_spawn(executor, run(std::move(connection), std::move(address), port, attempt), asio::detached);
  return attempt;
}

asio::awaitable<std::expected<void, RpcError>> await_cleanup(std::shared_ptr<Cleanup> attempt,
                                                             std::chrono::steady_clock::duration limit) {
  // Listening starts before the first look at the result; an answer arriving between that look and
  // the wait would otherwise be missed.
  auto listener = attempt->done.listen();
  auto answered = [&] {
    std::lock_guard lock(attempt->mutex);
    // Hands out a copy, so the stored answer stays for needs_new_cleanup and later waiters.
    return attempt->result;
  };
  if (auto now = answered()) co_return std::move(*now);
  auto waiting = kernel::with_timeout(limit, listener.wait());
  co_await std::move(waiting);
  // The result itself decides, not how the wait ended, so an answer that lands right at the limit
  // still counts.
  if (auto now = answered()) co_return std::move(*now);
  co_return std::unexpected(ssh::operation_timeout_error());
}

bool needs_new_cleanup(const std::shared_ptr<Cleanup>& attempt) {
  if (!attempt) return true;
  std::lock_guard lock(attempt->mutex);
  // The outer test asks whether an answer has come, the inner one whether it was a success. A
  // pending or successful attempt gives false; only a failed one calls for another.
  return attempt->result && !*attempt->result;
}

Tunnel::Tunnel(Passkey, ForwardRule rule, std::shared_ptr<ssh::SshConnection> connection,
               std::shared_ptr<ForwardFlows> flows)
    : rule_(std::move(rule)), connection_(std::move(connection)), flows_(std::move(flows)) {}

// A destructor can't await, so it only cancels the token and takes out the route; asking the
// server and waiting for flows happen in stop.
Tunnel::~Tunnel() {
  flows_->token.cancel();
  if (routes_ && !route_removed_) remove_route(*routes_, rule_);
}

asio::awaitable<Tunnel::Started> Tunnel::start(ForwardRule rule, std::shared_ptr<ssh::SshConnection> connection) {
  constexpr std::string_view kPort = "core.port.must.be.between.1.and.b82e42de";
  if (rule.listen_port == 0) co_return std::unexpected(failed(kPort));
  // A dynamic rule has no fixed target, so its target port isn't checked.
  if (rule.kind != "dynamic") {
    if (rule.target_port == 0) co_return std::unexpected(failed(kPort));
    if (rule.kind != "local" && rule.kind != "remote")
      co_return std::unexpected(failed("core.unsupported.forward.type.7e9e0926"));
  }
  auto executor = co_await asio::this_coro::executor;
  auto flows = std::make_shared<ForwardFlows>(executor);
  auto tunnel = std::make_shared<Tunnel>(Passkey{}, rule, connection, flows);

  if (rule.kind == "remote") {
    auto routes = routes_of(*connection);
    {
      // The route goes in before the server is asked, so a connection arriving right after the
      // server agrees already finds it.
      std::lock_guard lock(routes->mutex);
      auto [it, inserted] = routes->routes.try_emplace({rule.listen_address, rule.listen_port},
                                                       RemoteRoute{rule.target_address, rule.target_port, flows});
      if (!inserted) co_return std::unexpected(failed("core.this.connection.is.already.using.the.37f1c3da"));
    }
    // Set only after the insert succeeded: a tunnel refused as a duplicate has no routes_, and its
    // destructor leaves the first tunnel's entry alone.
    tunnel->routes_ = routes;
    auto asking = connection->operation(as_rpc(connection->tcpip_forward(rule.listen_address, rule.listen_port)));
    auto asked = co_await std::move(asking);
    if (!asked) co_return std::unexpected(std::move(asked.error()));  // the tunnel's end removes the route
    co_return tunnel;
  }

  auto binding = bind(rule);
  auto acceptor = co_await std::move(binding);
  if (!acceptor) co_return std::unexpected(std::move(acceptor.error()));
  // The accept loop has its own tracker so that stop can wait for it in full, while the wait for
  // flows has a limit.
  tunnel->listener_ = std::make_unique<kernel::TaskTracker>(executor);
  // The loop gets the shared parts but not the tunnel itself, so it doesn't keep the tunnel alive
  // and the destructor can still run and cancel it.
  tunnel->listener_->spawn(accept_loop(connection, rule, flows, std::move(*acceptor), tunnel->listener_failed_));
  co_return tunnel;
}

asio::awaitable<std::expected<void, RpcError>> Tunnel::stop() {
  flows_->token.cancel();
  flows_->tracker.close();
  if (listener_) {
    listener_->close();
    // After this wait the acceptor is closed and no new flow can come from it.
    co_await listener_->wait();
  }
  if (routes_ && !route_removed_) {
    remove_route(*routes_, rule_);
    // Set before the first await that follows, so another stop won't repeat the request and the
    // destructor won't erase an entry that a newer tunnel has since registered under the same key.
    route_removed_ = true;
    cleanup_ = start_cleanup(co_await asio::this_coro::executor, connection_, rule_.listen_address, rule_.listen_port);
    auto cancelling = await_cleanup(cleanup_, connection_->operation_timeout());
    auto cancelled = co_await std::move(cancelling);
    if (!cancelled) co_return std::unexpected(std::move(cancelled.error()));
  }
  // Flows own what they use through shared pointers, so one that outlasts the limit can finish
  // after stop has returned.
  auto waiting = kernel::with_timeout(kStopFlowWait, flows_->tracker.wait());
  co_await std::move(waiting);
  co_return std::expected<void, RpcError>{};
}

}  // namespace tarno::core::tunnels
