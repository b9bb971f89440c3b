// Opening Redis connections: the three transports and the set-up on them.
#include "tarno/core/redis/route.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <openssl/crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "tarno/core/redis/commands.hpp"
#include "tarno/core/redis/errors.hpp"
#include "tarno/core/ssh/connection.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/kernel/tls.hpp"

namespace tarno::core::redis {
namespace asio = boost::asio;
using asio::ip::tcp;
using protocol::RpcError;
using wire::IoError;
using wire::IoKind;
using wire::IoResult;

namespace {

// Completion token that hands back the error code as the first tuple element instead of throwing
// it, so each step below can turn a failure into its own error.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A plain end of file and a TLS peer that closed without its close alert both count as eof. Codes
// other than these and timed_out fall to other, keeping their message.
IoError io_error(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return {IoKind::eof, ec.message()};
  if (ec == asio::error::timed_out) return {IoKind::timed_out, ec.message()};
  return {IoKind::other, ec.message()};
}

// Any Asio byte stream as a Transport.
template <class Stream>
class StreamTransport final : public wire::Transport {
 public:
  // Builds the stream in place from whatever it needs: a moved socket or channel alone, or that
  // plus an ssl::context when Stream is a TLS stream.
  template <class... A>
  explicit StreamTransport(A&&... args) : stream_(std::forward<A>(args)...) {}
  Stream& stream() { return stream_; }

  // A plain end of stream is a successful read of 0 bytes, while a truncated TLS stream comes back
  // as an IoKind::eof error, so a caller has to handle both.
  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> into) override {
    auto reading = stream_.async_read_some(asio::buffer(into.data(), into.size()), kTuple);
    auto [ec, n] = co_await std::move(reading);
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return std::unexpected(io_error(ec));
    co_return n;
  }
  asio::awaitable<IoResult<void>> write_all(std::span<const std::uint8_t> bytes) override {
    // async_write repeats partial writes until the whole buffer is out or an error occurs, so n
    // needs no check. The bytes are not copied here and must stay alive until this completes.
    auto writing = asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), kTuple);
    auto [ec, n] = co_await std::move(writing);
    if (ec) co_return std::unexpected(io_error(ec));
    co_return IoResult<void>{};
  }
  // Does no I/O. A tcp::socket held in stream_ closes when the transport is destroyed.
  asio::awaitable<void> shutdown() override { co_return; }

 private:
  Stream stream_;
};

// A channel with the layer names the TLS stream asks of what it wraps.
class ChannelStream {
 public:
  using executor_type = ssh::Channel::executor_type;
  using lowest_layer_type = ChannelStream;
  explicit ChannelStream(ssh::Channel channel) : channel_(std::move(channel)) {}
  executor_type get_executor() const { return channel_.get_executor(); }
  // Returning itself ends the layer chain here, so asio::ssl::stream never asks ssh::Channel for a
  // lowest layer.
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return channel_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return channel_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  ssh::Channel channel_;
};

// The channel bound is the SSH host's operation limit.
asio::awaitable<Result<ChannelStream>> open_channel(const Route& route) {
  auto& ssh = *route.ssh;
  auto channel = ssh.direct_tcpip(route.profile.address, route.profile.port, "127.0.0.1", 0);
  auto bounded = ssh.operation(std::move(channel));
  auto opened = co_await std::move(bounded);
  if (!opened) co_return std::unexpected(problem("redis_ssh_channel", "core.redis.ssh_channel"));
  co_return ChannelStream(std::move(*opened));
}

// Resolves the profile's address, then connects. Both failures give the same redis_tcp error, so a
// caller cannot tell a bad name from a refused connection.
asio::awaitable<Result<tcp::socket>> open_tcp(const Route& route) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  const std::string service = std::to_string(route.profile.port);
  auto resolving = resolver.async_resolve(route.profile.address, service, kTuple);
  auto [rec, endpoints] = co_await std::move(resolving);
  if (rec) co_return std::unexpected(problem("redis_tcp", "core.redis.tcp"));
  tcp::socket socket(executor);
  // Tries the resolved endpoints in turn and stops at the first that accepts, so a host with
  // several addresses fails only when none of them does.
  auto connecting = asio::async_connect(socket, endpoints, kTuple);
  auto [cec, endpoint] = co_await std::move(connecting);
  if (cec) co_return std::unexpected(problem("redis_tcp", "core.redis.tcp"));
  // Turns off Nagle's algorithm, which could otherwise hold a small command back until earlier
  // data is acknowledged.
  socket.set_option(tcp::no_delay(true));
  co_return std::move(socket);
}

template <class Stream>
asio::awaitable<Result<std::unique_ptr<wire::Transport>>> with_tls(const Route& route, Stream stream) {
  // Without TLS settings the stream is wrapped as it is, and no handshake takes place.
  if (!route.tls) co_return std::make_unique<StreamTransport<Stream>>(std::move(stream));
  // The asio context takes over the reference it is given and releases it on return. The TLS
  // stream outlives it because its SSL object holds its own reference to the SSL_CTX.
  asio::ssl::context context(route.tls->share_native_handle());
  auto transport = std::make_unique<StreamTransport<asio::ssl::stream<Stream>>>(std::move(stream), context);
  auto& tls = transport->stream();
  // Has to come before the handshake, which uses the settings on the handle. The name is the Redis
  // address from the profile, also when the stream runs through an SSH channel.
  if (auto named = kernel::tls::prepare_connection(tls.native_handle(), route.profile.address); !named)
    co_return std::unexpected(input());
  auto shaking = tls.async_handshake(asio::ssl::stream_base::client, kTuple);
  auto [ec] = co_await std::move(shaking);
  if (ec) co_return std::unexpected(problem("redis_tls", "core.redis.tls"));
  co_return std::unique_ptr<wire::Transport>(std::move(transport));
}

// SSH wins over a direct socket whenever route.ssh is set. TLS is decided separately in with_tls,
// so it can run over either kind of stream.
asio::awaitable<Result<std::unique_ptr<wire::Transport>>> open_transport(const Route& route) {
  if (route.ssh) {
    auto opening = open_channel(route);
    auto channel = co_await std::move(opening);
    if (!channel) co_return std::unexpected(std::move(channel.error()));
    auto securing = with_tls(route, std::move(*channel));
    co_return co_await std::move(securing);
  }
  auto opening = open_tcp(route);
  auto socket = co_await std::move(opening);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  auto securing = with_tls(route, std::move(*socket));
  co_return co_await std::move(securing);
}

// An unclassified error reply to AUTH or SELECT gets the step's own code.
RpcError step_error(RpcError error, std::string_view code, std::string_view key) {
  // Other codes, such as those for a lost connection, pass through unchanged, because they say
  // more than the name of the step.
  if (error.code == "redis_command") return problem(code, key);
  return error;
}

}  // namespace

// Opens the transport, then sends AUTH and SELECT as needed. AUTH has to be first, since a server
// that demands a login refuses SELECT before it. On a failure the wire is destroyed with this
// frame, so a half set-up connection is not handed out.
asio::awaitable<Result<std::unique_ptr<wire::Wire>>> connect_inner(const Route& route, std::uint32_t database) {
  auto opening = open_transport(route);
  auto transport = co_await std::move(opening);
  if (!transport) co_return std::unexpected(std::move(transport.error()));
  auto wire = std::make_unique<wire::Wire>(std::move(*transport));
  const auto& profile = route.profile;
  if (profile.auth != protocol::redis::RedisAuth::none) {
    if (!route.password) co_return std::unexpected(credentials_error());
    wire::Command auth{"AUTH"};
    // ACL logins send AUTH with a user name and password; the other kind sends the password alone.
    if (profile.auth == protocol::redis::RedisAuth::acl) auth.push_back(profile.username);
    auth.emplace_back(route.password->view());
    auto sending = send(*wire, auth);
    auto answered = co_await std::move(sending);
    // The arguments held the password.
    for (auto& argument : auth) OPENSSL_cleanse(argument.data(), argument.size());
    if (!answered) co_return std::unexpected(step_error(std::move(answered.error()), "redis_auth", "core.redis.auth"));
  }
  // A new Redis connection starts in database 0, so SELECT is needed only for another one.
  if (database != 0) {
    const std::string index = std::to_string(database);
    const wire::Command select = args({"SELECT", index});
    auto sending = send(*wire, select);
    auto selected = co_await std::move(sending);
    if (!selected)
      co_return std::unexpected(step_error(std::move(selected.error()), "redis_database", "core.redis.database"));
  }
  co_return std::move(wire);
}

// Puts one time limit over the whole of connect_inner: name lookup, TLS, AUTH and SELECT together.
// The outer result tells whether the limit struck, the inner one how set-up went. A failure at or
// past the deadline is reported as a timeout, but a success that arrives late is still returned.
asio::awaitable<Result<std::unique_ptr<wire::Wire>>> connect(const Route& route, std::uint32_t database) {
  const auto deadline = std::chrono::steady_clock::now() + kConnectLimit;
  auto inner = connect_inner(route, database);
  auto limited = kernel::with_timeout(kConnectLimit, std::move(inner));
  auto result = co_await std::move(limited);
  // A set-up the deadline cancelled fails with its step's error.
  if (!result || (!*result && std::chrono::steady_clock::now() >= deadline))
    co_return std::unexpected(problem("redis_connect_timeout", "core.redis.connect_timeout"));
  co_return std::move(*result);
}

// Runs one command on a wire the caller owns. Unlike Connection::execute it leaves the wire in
// place after a transport failure, so dropping it is up to the caller.
asio::awaitable<Result<wire::Reply>> send(wire::Wire& wire, const wire::Command& command) {
  auto exchanging = wire.command(command, kCommandLimit);
  auto reply = co_await std::move(exchanging);
  if (!reply) co_return std::unexpected(transport(reply.error(), false));
  co_return checked(std::move(*reply));
}

// Reads the server section of INFO and returns its version, null when it is absent or malformed. A
// server in cluster mode is turned down with an error.
asio::awaitable<Result<nlohmann::json>> probe(wire::Wire& wire) {
  const wire::Command info = args({"INFO", "server"});
  auto sending = send(wire, info);
  auto reply = co_await std::move(sending);
  if (!reply) {
    // A user whose ACL forbids INFO can still have a working connection, so this counts as success
    // with an unknown version.
    if (reply.error().code == "redis_acl") co_return nlohmann::json{{"version", nullptr}};
    co_return std::unexpected(std::move(reply.error()));
  }
  const std::string_view text = reply->string();
  // Passes each line to visit without its line feed until visit returns true. A last line with no
  // line feed is still visited, and a carriage return stays on for the visitor to strip.
  auto lines = [&](auto&& visit) {
    std::string_view rest = text;
    while (!rest.empty()) {
      const auto lf = rest.find('\n');
      std::string_view line = rest.substr(0, lf);
      rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
      if (visit(line)) return;
    }
  };
  bool cluster = false;
  lines([&](std::string_view line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' || line.back() == '\v' ||
                             line.back() == '\f'))
      line.remove_suffix(1);
    cluster = cluster || line == "redis_mode:cluster";
    return cluster;
  });
  // Builds the same error that a MOVED reply would give, so callers handle both cases alike.
  if (cluster) co_return std::unexpected(server("MOVED"));
  nlohmann::json version = nullptr;
  lines([&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("redis_version:")) return false;
    // 14 is the length of "redis_version:", so "redis_version:7.2.4" leaves "7.2.4".
    auto value = line.substr(14);
    // Only short values of plain ASCII characters are let into the JSON. Otherwise the version
    // stays null, and the search still ends at this line.
    const bool valid = value.size() <= 64 && std::all_of(value.begin(), value.end(), [](char c) {
                         return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '.' || c == '-' || c == '+';
                       });
    if (valid) version = std::string(value);
    return true;
  });
  co_return nlohmann::json{{"version", std::move(version)}};
}

// Opens a connection just for the probe and shuts it down whether the probe succeeded or not. The
// wire itself is freed on return.
asio::awaitable<Result<nlohmann::json>> probe_route(const Route& route) {
  auto connecting = connect(route, route.profile.database);
  auto wire = co_await std::move(connecting);
  if (!wire) co_return std::unexpected(std::move(wire.error()));
  auto probing = probe(**wire);
  auto probed = co_await std::move(probing);
  auto closing = (*wire)->shutdown();
  co_await std::move(closing);
  co_return probed;
}

// Opens the wire on first use and reuses it after that, so route matters only while no wire is
// held. The pointer is borrowed: it dangles once execute or pipeline resets wire_.
asio::awaitable<Result<wire::Wire*>> Connection::connect(const Route& route) {
  if (!wire_) {
    auto connecting = redis::connect(route, database_);
    auto made = co_await std::move(connecting);
    if (!made) co_return std::unexpected(std::move(made.error()));
    wire_ = std::move(*made);
  }
  co_return wire_.get();
}

// Runs one command on the kept wire, opening it if needed. The write flag goes into the transport
// error, since after a lost exchange the command may or may not have taken effect. Nothing is
// retried here.
asio::awaitable<Result<wire::Reply>> Connection::execute(const Route& route, const wire::Command& command, bool write) {
  std::size_t total = 0;
  for (const auto& argument : command) total += argument.size();
  // Refused before any byte was written: nothing can have changed.
  if (total > wire::kMaxCommandBytes) co_return std::unexpected(transport(wire::limit(), false));
  auto connecting = connect(route);
  auto wire = co_await std::move(connecting);
  if (!wire) co_return std::unexpected(std::move(wire.error()));
  auto exchanging = (*wire)->command(command, kCommandLimit);
  auto reply = co_await std::move(exchanging);
  if (!reply) {
    // After a failed exchange a late reply could be taken for the answer to the next command, so
    // the wire is dropped and the next call connects anew. An error reply from Redis is a complete
    // exchange and keeps the wire.
    wire_.reset();
    co_return std::unexpected(transport(reply.error(), write));
  }
  co_return checked(std::move(*reply));
}

asio::awaitable<Result<std::vector<wire::Reply>>> Connection::pipeline(const Route& route,
                                                                       const std::vector<wire::Command>& commands) {
  // An empty batch succeeds without opening a connection.
  if (commands.empty()) co_return std::vector<wire::Reply>{};
  auto connecting = connect(route);
  auto wire = co_await std::move(connecting);
  if (!wire) co_return std::unexpected(std::move(wire.error()));
  auto exchanging = (*wire)->pipeline(commands, kCommandLimit);
  auto replies = co_await std::move(exchanging);
  if (!replies) {
    wire_.reset();
    co_return std::unexpected(transport(replies.error(), false));
  }
  // Replies are not passed through checked as in execute, so an error reply to one command stays
  // in its place in the list and the caller has to look for it.
  co_return std::move(*replies);
}

}  // namespace tarno::core::redis
