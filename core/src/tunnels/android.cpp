#include "tarno/core/tunnels/android.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include "tarno/kernel/awaitable_operators.hpp"
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "keldaron/client/client.hpp"
#include "tarno/core/tunnels/flows.hpp"
#include "tarno/kernel/semaphore.hpp"
#include "tarno/kernel/task_tracker.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/platform/random.hpp"

namespace tarno::core::tunnels::android {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace tarno::kernel::awaitable_operators;
using keldaron::client::AdbClientError;
using keldaron::client::AdbStream;
using keldaron::client::ClientState;
using keldaron::client::IncomingAdbService;

struct Listener {
  asio::any_io_executor executor;
  std::shared_ptr<tcp::acceptor> acceptor;       // a forward, or a reverse through a server
  std::shared_ptr<IncomingAdbService> incoming;  // a reverse over direct USB
  bool server_reverse = false;
};

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kRelayChunk = 65536;
constexpr std::size_t kCopyBuffer = 8192;

bool connected(const Client& client) { return client && client->state() == ClientState::Connected; }

// ---- Flows ----

// Mac to device: each read becomes exactly one ADB write.
asio::awaitable<void> to_device(tcp::socket& socket, const AdbStream& stream) {
  const std::size_t size = std::min(stream.max_payload(), kRelayChunk);
  for (;;) {
    // Read straight into the payload that the write takes over.
    std::vector<std::uint8_t> payload(size);
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(payload), kAwait);
    if (ec || n == 0) co_return;
    payload.resize(n);
    auto writing = stream.write(keldaron::protocol::Bytes(std::move(payload)));
    if (auto written = co_await std::move(writing); !written) co_return;
  }
}

asio::awaitable<void> to_mac(tcp::socket& socket, const AdbStream& stream) {
  for (;;) {
    auto reading = stream.read();
    auto chunk = co_await std::move(reading);
    if (!chunk || !*chunk) co_return;
    const auto& bytes = **chunk;
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), kAwait);
    if (ec) co_return;
  }
}

// A TCP stream and an ADB stream, until either side ends: a CLSE has no
// half-close, so neither does the other side.
asio::awaitable<void> relay(tcp::socket& socket, const AdbStream& stream) {
  co_await (to_device(socket, stream) || to_mac(socket, stream));
  auto closing = stream.close();
  (void)co_await std::move(closing);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// A TCP stream and the adb server's connection for the device service,
// which the server frames itself: the bytes are copied as they come, in
// reads of at most `chunk`, and the relay ends as the stream form's does.
// This is the form for a connection that cannot be handed over.
asio::awaitable<void> from_server(tcp::socket& socket, keldaron::client::server::SocketIo& server) {
  std::vector<std::uint8_t> buffer(kRelayChunk);
  for (;;) {
    auto n = co_await server.read_some(buffer);
    if (!n || *n == 0) co_return;
    auto [ec, written] = co_await asio::async_write(socket, asio::buffer(buffer.data(), *n), kAwait);
    if (ec) co_return;
  }
}

asio::awaitable<void> to_server(tcp::socket& socket, keldaron::client::server::SocketIo& server, std::size_t chunk) {
  std::vector<std::uint8_t> buffer(chunk);
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) co_return;
  for (;;) {
    // Bytes already there are taken at once; only an empty socket waits.
    const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
    if (ec == asio::error::would_block) {
      auto [waited] = co_await socket.async_wait(tcp::socket::wait_read, kAwait);
      if (waited) co_return;
      continue;
    }
    if (ec || n == 0) co_return;
    if (auto written = co_await server.write_all({buffer.data(), n}); !written) co_return;
  }
}

// ---- Relaying in the kernel ----

// A pipe between two sockets: splice moves the pages of one socket's
// receive queue into it and from it into the other's send queue, so the
// bytes are never copied through this process. A pipe's size counts
// against the user's allowance of pipe pages (64 MiB by default, shared
// with every other program of the user) while it exists: at 256 KiB, the
// 128 flows the process may carry stay within it.
constexpr int kPipeBytes = 256 << 10;
constexpr std::size_t kSpliceCopy = 256 << 10;

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return;
    read = fds[0];
    write = fds[1];
    // Refused above the user's pipe allowance: the pipe keeps its default.
    (void)::fcntl(write, F_SETPIPE_SZ, kPipeBytes);
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  explicit operator bool() const { return read >= 0; }
};

// A splice into a socket whose peer has gone raises SIGPIPE, which the
// daemon ignores; where it is not ignored (a test's process), the signal is
// held on this thread for the call and taken back.
bool pipe_signal_ignored() {
  struct sigaction current {};
  return ::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

class HeldPipeSignal {
 public:
  explicit HeldPipeSignal(bool needed) {
    if (!needed) return;
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    held_ = ::pthread_sigmask(SIG_BLOCK, &pipe_, &before_) == 0;
    pending_before_ = held_ && pending();
  }
  ~HeldPipeSignal() {
    if (!held_) return;
    // Only the signal of this call is taken; one that waited already stays.
    if (!pending_before_ && pending()) {
      const timespec none{};
      (void)::sigtimedwait(&pipe_, nullptr, &none);
    }
    ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  HeldPipeSignal(const HeldPipeSignal&) = delete;
  HeldPipeSignal& operator=(const HeldPipeSignal&) = delete;

 private:
  static bool pending() {
    sigset_t set;
    sigemptyset(&set);
    return ::sigpending(&set) == 0 && sigismember(&set, SIGPIPE) == 1;
  }
  sigset_t pipe_{}, before_{};
  bool held_ = false, pending_before_ = false;
};

asio::awaitable<void> give_way() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// One direction of a relay, until `from` ends or either side fails; bytes
// already there are taken at once, only an empty socket waits. Moved by
// splice, or copied where the kernel refuses to splice these sockets.
template <class From, class To>
asio::awaitable<void> pump(From& from, To& to) {
  Pipe pipe;
  const bool hold_signal = !pipe_signal_ignored();
  bool spliced = false;
  while (pipe) {
    const auto n =
        ::splice(from.native_handle(), nullptr, pipe.write, nullptr, kPipeBytes, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) co_return;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        auto [ec] = co_await from.async_wait(From::wait_read, kAwait);
        if (ec) co_return;
        continue;
      }
      if (errno == EINVAL && !spliced) break;
      co_return;
    }
    spliced = true;
    for (auto left = n; left > 0;) {
      ssize_t m;
      {
        HeldPipeSignal held(hold_signal);
        m = ::splice(pipe.read, nullptr, to.native_handle(), nullptr, static_cast<std::size_t>(left),
                     SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      }
      if (m < 0 && errno == EINTR) continue;
      if (m < 0 && errno == EAGAIN) {
        auto [ec] = co_await to.async_wait(To::wait_write, kAwait);
        if (ec) co_return;
        continue;
      }
      if (m <= 0) co_return;
      left -= m;
    }
    // A sender that never lets the socket run dry must not keep the worker;
    // a relay whose other direction has ended stops here.
    co_await give_way();
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
  std::vector<std::uint8_t> buffer(kSpliceCopy);
  boost::system::error_code ec;
  for (;;) {
    const std::size_t n = from.read_some(asio::buffer(buffer), ec);
    if (ec == asio::error::would_block) {
      auto [waited] = co_await from.async_wait(From::wait_read, kAwait);
      if (waited) co_return;
      continue;
    }
    if (ec || n == 0) co_return;
    auto [wec, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), kAwait);
    if (wec) co_return;
  }
}

using ServerSocket = asio::generic::stream_protocol::socket;

// The server's connection, once handed over, as a socket of the accepted
// connection's worker: both directions of the relay then wait on one
// reactor and hand nothing to another worker.
std::optional<ServerSocket> adopt(int fd, const asio::any_io_executor& executor) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  const int family = local.ss_family;
  boost::system::error_code ec;
  ServerSocket socket(executor);
  socket.assign(asio::generic::stream_protocol(family, family == AF_UNIX ? 0 : IPPROTO_TCP), fd, ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  socket.non_blocking(true, ec);
  if (ec) return std::nullopt;
  return socket;
}

asio::awaitable<void> relay_server(tcp::socket& socket, std::unique_ptr<keldaron::client::server::SocketIo> server,
                                   std::size_t chunk) {
  boost::system::error_code ignored;
  if (const int fd = server->release(); fd >= 0) {
    server.reset();
    auto taken = adopt(fd, socket.get_executor());
    socket.non_blocking(true, ignored);
    if (taken && !ignored) co_await (pump(socket, *taken) || pump(*taken, socket));
  } else {
    co_await (to_server(socket, *server, chunk) || from_server(socket, *server));
    server.reset();
  }
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// One direction of two TCP streams; its end of input shuts the other's
// writing half, and the other direction goes on.
asio::awaitable<void> copy_half(tcp::socket& from, tcp::socket& to) {
  std::array<char, kCopyBuffer> buffer;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), kAwait);
    if (ec == asio::error::eof || (!ec && n == 0)) break;
    if (ec) throw boost::system::system_error(ec);
    auto [wec, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), kAwait);
    if (wec) throw boost::system::system_error(wec);
  }
  boost::system::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<std::optional<tcp::socket>> connect_local(std::uint16_t port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), kAwait);
  if (ec) co_return std::nullopt;
  co_return std::move(socket);
}

asio::awaitable<std::optional<tcp::socket>> connect_target(std::uint16_t port) {
  auto connecting = kernel::with_timeout(kConnectLimit, connect_local(port));
  auto socket = co_await std::move(connecting);
  if (!socket || !*socket) co_return std::nullopt;
  co_return std::move(**socket);
}

using Flow = std::variant<tcp::socket, AdbStream>;

asio::awaitable<void> carry(Flow flow, bool server_reverse, Client client, std::uint16_t target) {
  if (auto* stream = std::get_if<AdbStream>(&flow)) {
    // The device opened it under our incoming service.
    auto connecting = connect_target(target);
    auto socket = co_await std::move(connecting);
    if (!socket) {
      auto closing = stream->close();
      (void)co_await std::move(closing);
      co_return;
    }
    co_await relay(*socket, *stream);
    co_return;
  }
  auto& accepted = std::get<tcp::socket>(flow);
  if (server_reverse) {
    auto connecting = connect_target(target);
    auto socket = co_await std::move(connecting);
    if (!socket) co_return;
    co_await (copy_half(accepted, *socket) && copy_half(*socket, accepted));
    co_return;
  }
  if (!client->is_direct()) {
    // Through an adb server the stream's bridge would only add a copy.
    auto opening = kernel::with_timeout(kOpenLimit, client->open_server_socket("tcp:" + std::to_string(target)));
    auto server = co_await std::move(opening);
    if (!server || !*server) co_return;
    co_await relay_server(accepted, std::move(**server), std::min(client->max_payload(), kRelayChunk));
    co_return;
  }
  auto opening = kernel::with_timeout(kOpenLimit, client->open_service("tcp:" + std::to_string(target)));
  auto stream = co_await std::move(opening);
  if (!stream || !*stream) co_return;
  co_await relay(accepted, **stream);
}

// The permits are held for the whole life of the flow.
asio::awaitable<void> run_flow(Flow flow, bool server_reverse, Client client, std::uint16_t target,
                               kernel::CancellationToken token, kernel::Permit slot, kernel::Permit process) {
  try {
    co_await (carry(std::move(flow), server_reverse, std::move(client), target) || token.cancelled());
  } catch (const std::exception&) {
    // A failed connection is closed silently; the tunnel goes on.
  }
  (void)slot;
  (void)process;
}

// One worker's own context for a flow's socket: I/O objects made from the
// pool's executor each go to the next worker, and a relay whose two
// sockets sat on two workers would cross between them at every chunk. The
// pool's contexts are io_contexts.
asio::any_io_executor flow_executor(const asio::any_io_executor& pool) {
  auto& context = static_cast<asio::io_context&>(asio::query(pool, asio::execution::context));
  return context.get_executor();
}

asio::awaitable<std::optional<Flow>> next_flow(const Listener& listener, const kernel::CancellationToken& token) {
  try {
    if (listener.incoming) {
      auto next = co_await (listener.incoming->next() || token.cancelled());
      if (next.index() == 1) co_return std::nullopt;
      auto& stream = std::get<0>(next);
      if (!stream) co_return std::nullopt;
      co_return Flow(std::move(*stream));
    }
    auto next =
        co_await (listener.acceptor->async_accept(flow_executor(listener.executor), kAwait) || token.cancelled());
    if (next.index() == 1) co_return std::nullopt;
    auto& [ec, socket] = std::get<0>(next);
    if (ec) co_return std::nullopt;
    co_return Flow(std::move(socket));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// Leaves the tunnel's token cancelled when the device goes (seen within a
// tick) or the service stops.
asio::awaitable<void> watch(Client client, kernel::CancellationToken token, kernel::CancellationToken shutdown) {
  while (!token.is_cancelled()) {
    if (shutdown.is_cancelled() || !connected(client)) {
      token.cancel();
      break;
    }
    try {
      auto waiting = kernel::with_timeout(kTick, token.cancelled() || shutdown.cancelled());
      (void)co_await std::move(waiting);
    } catch (const std::exception&) {
      token.cancel();
    }
  }
}

asio::awaitable<void> accept_loop(Listener listener, Client client, std::uint16_t target,
                                  kernel::CancellationToken token, std::shared_ptr<std::atomic<bool>> open,
                                  std::function<void()> changed) {
  kernel::TaskTracker flows(co_await asio::this_coro::executor);
  auto slots = std::make_shared<kernel::Semaphore>(kTunnelFlows);
  while (!token.is_cancelled()) {
    // The 33rd connection waits in the listener's backlog (or the incoming
    // queue) until a flow ends.
    std::optional<kernel::Permit> slot;
    try {
      auto got = co_await (slots->acquire() || token.cancelled());
      if (got.index() == 1) break;
      auto& acquired = std::get<0>(got);
      if (!acquired) break;
      slot.emplace(std::move(*acquired));
    } catch (const std::exception&) {
      break;
    }
    auto waiting = next_flow(listener, token);
    auto flow = co_await std::move(waiting);
    if (!flow) break;
    auto process = global_forward_slots()->try_acquire();
    if (!process) continue;  // the pool is empty: the connection closes here
    flows.spawn(run_flow(std::move(*flow), listener.server_reverse, client, target, token, std::move(*slot),
                         std::move(*process)));
  }
  // The local port closes with the loop (a reverse's own reference keeps
  // the server's port open); the flows end with the token.
  listener.acceptor.reset();
  listener.incoming.reset();
  open->store(false);
  token.cancel();
  flows.close();
  co_await flows.wait();
  if (changed) changed();
}

std::expected<std::pair<std::shared_ptr<tcp::acceptor>, std::uint16_t>, std::string> bind_loopback(
    asio::any_io_executor executor, std::uint16_t port) {
  auto acceptor = std::make_shared<tcp::acceptor>(executor);
  boost::system::error_code ec;
  acceptor->open(tcp::v4(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint local;
  if (!ec) local = acceptor->local_endpoint(ec);
  if (ec) return std::unexpected(ec.message());
  return std::pair{std::move(acceptor), local.port()};
}

bool busy_port(const AdbClientError& error) {
  const auto* failed = std::get_if<AdbClientError::ServiceRequestFailed>(&error.value);
  return failed && (failed->message.find("Address already in use") != std::string::npos ||
                    failed->message.find("cannot rebind") != std::string::npos);
}

std::uint16_t random_offset() {
  std::array<std::uint8_t, 2> bytes{};
  platform::random_bytes(bytes);
  return static_cast<std::uint16_t>((bytes[0] | (bytes[1] << 8)) & 0x3FFF);
}

// A reply as a status reply ("OKAY"/"FAIL" first) or a length-prefixed text.
std::expected<std::string, std::string> reply_text(const keldaron::protocol::Bytes& reply) {
  const auto text = reply.text();
  if (text.starts_with("OKAY") || text.starts_with("FAIL")) {
    auto rest = keldaron::client::reverse_okay(reply.span());
    if (!rest) return std::unexpected(rest.error().message());
    if (rest->empty()) return std::string();
    if (auto payload = keldaron::client::reverse_length_prefixed(rest->span())) return std::string(payload->text());
    return std::string(rest->text());
  }
  auto payload = keldaron::client::reverse_length_prefixed(reply.span());
  if (!payload) return std::unexpected(payload.error().message());
  return std::string(payload->text());
}

}  // namespace

asio::awaitable<std::expected<std::uint16_t, ReverseListener::InstallError>> ReverseListener::install(
    std::uint16_t port) const {
  // A refusal carries the device's own text.
  const auto fail = [](const AdbClientError& e) {
    if (const auto* refused = std::get_if<AdbClientError::ServiceRequestFailed>(&e.value))
      return std::unexpected(InstallError{refused->message, true});
    return std::unexpected(InstallError{e.message(), false});
  };
  if (port != 0) {
    auto asking = client_->reverse_tcp_no_rebind(port, host_);
    auto installed = co_await std::move(asking);
    if (!installed) co_return fail(installed.error());
    co_return *installed;
  }
  const std::uint16_t offset = random_offset();
  for (unsigned attempt = 0;; ++attempt) {
    const std::uint16_t candidate = reverse_port(offset, attempt);
    auto asking = client_->reverse_tcp_no_rebind(candidate, host_);
    auto installed = co_await std::move(asking);
    if (installed) co_return *installed;
    if (attempt < 3 && busy_port(installed.error())) continue;
    co_return fail(installed.error());
  }
}

asio::awaitable<std::expected<void, std::string>> ReverseListener::remove(std::optional<std::uint16_t> expected) const {
  auto listing = client_->reverse_list_forward();
  auto reply = co_await std::move(listing);
  if (!reply) co_return std::unexpected(reply.error().message());
  auto text = reply_text(*reply);
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto entries = reverse_entries(*text, host_);
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  for (const auto& entry : *entries) {
    if (expected && entry.port != *expected) continue;
    auto killing = client_->reverse_kill_forward(entry.device_spec);
    auto killed = co_await std::move(killing);
    if (!killed) co_return std::unexpected(killed.error().message());
    if (auto answered = reply_text(*killed); !answered) co_return std::unexpected(std::move(answered.error()));
  }
  co_return std::expected<void, std::string>{};
}

// ---- The tunnel ----

AndroidTunnel::AndroidTunnel(std::optional<ReverseListener> reverse) : reverse_(std::move(reverse)) {}

AndroidTunnel::~AndroidTunnel() { token_.cancel(); }

void AndroidTunnel::run(std::uint16_t port, Listener listener, Client client, std::uint16_t target_port,
                        std::function<void()> changed, kernel::CancellationToken shutdown) {
  port_ = port;
  task_ = std::make_shared<kernel::TaskTracker>(listener.executor);
  task_->spawn(watch(client, token_, std::move(shutdown)));
  open_->store(true);
  task_->spawn(accept_loop(std::move(listener), std::move(client), target_port, token_, open_, std::move(changed)));
  task_->close();
}

AndroidTunnelState AndroidTunnel::state() const {
  using Kind = AndroidTunnelState::Kind;
  if (port_ && open_->load()) return {Kind::listening, *port_};
  Client client;
  {
    std::lock_guard lock(reverse_lock_);
    if (reverse_) client = reverse_->client();
  }
  if (connected(client)) return {Kind::cleanup_pending, 0};
  return {Kind::stopped, 0};
}

asio::awaitable<std::expected<void, std::string>> AndroidTunnel::stop() {
  token_.cancel();
  if (task_) {
    task_->close();
    co_await task_->wait();
  }
  std::optional<ReverseListener> reverse;
  {
    std::lock_guard lock(reverse_lock_);
    reverse = reverse_;
  }
  const auto forget = [this] {
    std::lock_guard lock(reverse_lock_);
    reverse_.reset();
  };
  if (!reverse) co_return std::expected<void, std::string>{};
  if (!connected(reverse->client())) {
    forget();
    co_return std::expected<void, std::string>{};
  }
  auto removing = kernel::with_timeout(kRemoveLimit, reverse->remove(port_));
  auto removed = co_await std::move(removing);
  if (!removed) co_return std::unexpected(std::string(kInstallSilent));
  if (!*removed) co_return std::unexpected(std::move(removed->error()));
  forget();
  co_return std::expected<void, std::string>{};
}

// ---- Starting ----

asio::awaitable<Started> start_forward(Client client, std::uint16_t listen_port, std::uint16_t target_port,
                                       std::function<void()> changed, kernel::CancellationToken shutdown) {
  const auto executor = co_await asio::this_coro::executor;
  auto bound = bind_loopback(executor, listen_port);
  if (!bound) co_return std::unexpected(StartFailure{std::move(bound.error()), nullptr});
  auto tunnel = std::make_shared<AndroidTunnel>();
  const std::uint16_t port = bound->second;
  tunnel->run(port, Listener{executor, std::move(bound->first), nullptr, false}, std::move(client), target_port,
              std::move(changed), std::move(shutdown));
  co_return std::pair{std::move(tunnel), port};
}

asio::awaitable<Started> start_reverse(Client client, std::uint16_t listen_port, std::uint16_t target_port,
                                       std::function<void()> changed, kernel::CancellationToken shutdown) {
  Listener listener;
  listener.executor = co_await asio::this_coro::executor;
  std::string host;
  std::shared_ptr<void> keep;
  if (client->is_direct()) {
    std::string hex = platform::uuid_v4_string();
    std::erase(hex, '-');
    host = "localabstract:tarno-" + hex;
    auto registered = client->incoming_service(host);
    if (!registered) co_return std::unexpected(StartFailure{registered.error().message(), nullptr});
    listener.incoming = std::make_shared<IncomingAdbService>(std::move(*registered));
  } else {
    auto bound = bind_loopback(listener.executor, 0);
    if (!bound) co_return std::unexpected(StartFailure{std::move(bound.error()), nullptr});
    host = "tcp:" + std::to_string(bound->second);
    listener.acceptor = bound->first;
    listener.server_reverse = true;
    keep = std::move(bound->first);
  }
  ReverseListener reverse(host, client, std::move(keep));
  auto tunnel = std::make_shared<AndroidTunnel>(reverse);
  const auto deadline = std::chrono::steady_clock::now() + kInstallLimit;
  auto installing = kernel::with_timeout(kInstallLimit, reverse.install(listen_port));
  auto installed = co_await std::move(installing);
  // An install cut off by the deadline may answer with the error of its
  // cancelled read: that is still the device not answering.
  if (installed && !*installed && !installed->error().refused && std::chrono::steady_clock::now() >= deadline)
    installed = std::unexpected(kernel::TimedOut{});
  if (installed && *installed) {
    const std::uint16_t port = **installed;
    tunnel->run(port, std::move(listener), std::move(client), target_port, std::move(changed), std::move(shutdown));
    co_return std::pair{std::move(tunnel), port};
  }
  if (installed && installed->error().refused)
    co_return std::unexpected(StartFailure{std::move(installed->error().text), nullptr});
  // The device may or may not have taken the entry.
  std::string text = installed ? std::move(installed->error().text) : std::string(kInstallSilent);
  auto stopping = tunnel->stop();
  auto stopped = co_await std::move(stopping);
  if (stopped) co_return std::unexpected(StartFailure{std::move(text), nullptr});
  co_return std::unexpected(StartFailure{std::move(text), std::move(tunnel)});
}

}  // namespace tarno::core::tunnels::android
