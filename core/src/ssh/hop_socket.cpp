// The socket of one hop and the SSH handshake over it. Every hop ends as
// one socket handed to libssh: a TCP socket we connected, one end of
// a socket pair whose other end is the standard input and output of a
// ProxyCommand child, or one end of a socket pair pumped to a direct-tcpip
// channel of the previous hop.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "handshake.hpp"
#include "tarno/platform/bytes.hpp"
#include "tarno/text/base64.hpp"

namespace tarno::core::ssh::detail {

namespace asio = boost::asio;
using protocol::RpcError;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

RpcError failed(std::string text) { return RpcError("connection_failed", std::move(text)); }

std::expected<std::pair<kernel::UniqueFd, kernel::UniqueFd>, std::string> socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::unexpected(std::strerror(errno));
  return std::pair{kernel::UniqueFd(fds[0]), kernel::UniqueFd(fds[1])};
}

// The bytes between a jump channel and the local end of a socket pair.
struct Pump {
  Pump(Channel c, asio::local::stream_protocol::socket s) : channel(std::move(c)), socket(std::move(s)) {}
  Channel channel;
  asio::local::stream_protocol::socket socket;
  int open_directions = 2;

  void finish_direction() {
    if (--open_directions > 0) return;
    boost::system::error_code ignored;
    socket.close(ignored);
  }
};

asio::awaitable<void> pump_up(std::shared_ptr<Pump> pump) {
  Bytes buffer(32 * 1024);
  for (;;) {
    auto [ec, n] = co_await pump->socket.async_read_some(asio::buffer(buffer), kTuple);
    if (ec || n == 0) break;
    auto [wec, written] = co_await asio::async_write(pump->channel, asio::buffer(buffer.data(), n), kTuple);
    if (wec) break;
  }
  auto eof = pump->channel.send_eof();
  co_await std::move(eof);
  pump->finish_direction();
}

asio::awaitable<void> pump_down(std::shared_ptr<Pump> pump) {
  Bytes buffer(kChannelReadBuffer);
  for (;;) {
    auto [ec, n] = co_await pump->channel.async_read_some(asio::buffer(buffer), kTuple);
    if (ec || n == 0) break;
    auto [wec, written] = co_await asio::async_write(pump->socket, asio::buffer(buffer.data(), n), kTuple);
    if (wec) break;
  }
  boost::system::error_code ignored;
  pump->socket.shutdown(asio::socket_base::shutdown_send, ignored);
  pump->finish_direction();
}

// Ends the pump with the hop's session, whatever the directions are doing.
asio::awaitable<void> pump_watch(std::shared_ptr<Pump> pump, kernel::CancellationToken stop) {
  try {
    co_await stop.cancelled();
  } catch (const boost::system::system_error&) {
  }
  boost::system::error_code ignored;
  pump->socket.close(ignored);
  auto closing = pump->channel.close();
  co_await std::move(closing);
}

asio::awaitable<std::expected<kernel::UniqueFd, RpcError>> tcp_transport(const protocol::HostProfile& host) {
  auto executor = co_await asio::this_coro::executor;
  std::string address = host.address;
  if (address.size() > 1 && address.front() == '[' && address.back() == ']')
    address = address.substr(1, address.size() - 2);
  asio::ip::tcp::resolver resolver(executor);
  auto [rec, endpoints] = co_await resolver.async_resolve(address, std::to_string(host.port), kTuple);
  if (rec) co_return std::unexpected(failed(rec.message()));
  asio::ip::tcp::socket socket(executor);
  auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, kTuple);
  if (cec) co_return std::unexpected(failed(cec.message()));
  if (auto kept = options::set_tcp_keepalive(socket.native_handle(), host); !kept)
    co_return std::unexpected(failed(kept.error().message()));
  // Terminal keystrokes go out at once rather than waiting for an ACK.
  const int on = 1;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  boost::system::error_code ec;
  const int fd = socket.release(ec);
  if (ec) co_return std::unexpected(failed(ec.message()));
  co_return kernel::UniqueFd(fd);
}

asio::awaitable<std::expected<kernel::UniqueFd, RpcError>> command_transport(const protocol::HostProfile& host,
                                                                             std::string command, Session& session) {
  auto expanded = options::expand_proxy(command, host);
  if (!expanded) co_return std::unexpected(RpcError::localized("connection_failed", expanded.error()));
  auto pair = socket_pair();
  if (!pair) co_return std::unexpected(failed(pair.error()));
  kernel::ProcessOptions options;
  options.argv = {"/bin/sh", "-c", *expanded};
  // One socket is both the child's standard input and its standard output.
  options.in = kernel::Stdio::from_fd(pair->second.get());
  options.out = kernel::Stdio::from_fd(pair->second.get());
  options.err = kernel::Stdio::null();
  options.new_process_group = true;
  auto spawning = kernel::spawn_process(std::move(options));
  auto child = co_await std::move(spawning);
  if (!child) co_return std::unexpected(failed(child.error().message));
  session.proxy_child.emplace(std::move(*child));
  co_return std::move(pair->first);
}

asio::awaitable<std::expected<kernel::UniqueFd, RpcError>> jump_transport(std::shared_ptr<SshConnection> previous,
                                                                          const protocol::HostProfile& host,
                                                                          Session& session) {
  auto opening = previous->direct_tcpip(host.address, host.port, "127.0.0.1", 0);
  auto channel = co_await std::move(opening);
  if (!channel) co_return std::unexpected(failed(channel.error().message));
  auto pair = socket_pair();
  if (!pair) co_return std::unexpected(failed(pair.error()));
  auto strand = asio::make_strand(channel->get_executor());
  asio::local::stream_protocol::socket socket(strand);
  boost::system::error_code ec;
  // Handed over only once the socket has taken it; until then the pair
  // closes it.
  socket.assign(asio::local::stream_protocol(), pair->second.get(), ec);
  if (ec) co_return std::unexpected(failed(ec.message()));
  (void)pair->second.release();
  auto pump = std::make_shared<Pump>(std::move(*channel), std::move(socket));
  asio::co_spawn(strand, pump_up(pump), asio::detached);
  asio::co_spawn(strand, pump_down(pump), asio::detached);
  asio::co_spawn(strand, pump_watch(pump, session.transport_stop), asio::detached);
  session.previous = previous;
  co_return std::move(pair->first);
}

// libssh's options: our own algorithm offer, no configuration files, no
// known_hosts, our socket.
std::optional<std::string> configure(ssh_session s, const protocol::HostProfile& host,
                                     const options::ClientConfig& config, const std::optional<std::string>& agent,
                                     int fd) {
  const int off = 0;
  const int verbosity = SSH_LOG_NOLOG;
  const unsigned int port = host.port;
  const std::string kex = options::joined(config.key_exchange), ciphers = options::joined(config.ciphers),
                    host_keys = options::joined(config.host_keys), macs = options::joined(config.macs);
  const std::uint64_t rekey_bytes = config.rekey_bytes;
  const std::uint32_t rekey_seconds = config.rekey_seconds;
  std::string address = host.address;
  if (address.empty()) address = "localhost";
  struct Setting {
    ssh_options_e option;
    const void* value;
  };
  std::vector<Setting> settings = {
      {SSH_OPTIONS_LOG_VERBOSITY, &verbosity},    {SSH_OPTIONS_PROCESS_CONFIG, &off},
      {SSH_OPTIONS_HOST, address.c_str()},        {SSH_OPTIONS_PORT, &port},
      {SSH_OPTIONS_KNOWNHOSTS, "/dev/null"},      {SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null"},
      {SSH_OPTIONS_KEY_EXCHANGE, kex.c_str()},    {SSH_OPTIONS_CIPHERS_C_S, ciphers.c_str()},
      {SSH_OPTIONS_CIPHERS_S_C, ciphers.c_str()}, {SSH_OPTIONS_HOSTKEYS, host_keys.c_str()},
      {SSH_OPTIONS_HMAC_C_S, macs.c_str()},       {SSH_OPTIONS_HMAC_S_C, macs.c_str()},
      {SSH_OPTIONS_COMPRESSION_C_S, "none"},      {SSH_OPTIONS_COMPRESSION_S_C, "none"},
      {SSH_OPTIONS_REKEY_DATA, &rekey_bytes},     {SSH_OPTIONS_REKEY_TIME, &rekey_seconds},
  };
  if (!host.username.empty()) settings.push_back({SSH_OPTIONS_USER, host.username.c_str()});
  if (agent) settings.push_back({SSH_OPTIONS_IDENTITY_AGENT, agent->c_str()});
  for (const auto& [option, value] : settings) {
    if (ssh_options_set(s, option, value) != SSH_OK) return std::string(ssh_get_error(s));
  }
  const socket_t socket = fd;
  if (ssh_options_set(s, SSH_OPTIONS_FD, &socket) != SSH_OK) return std::string(ssh_get_error(s));
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> server_key(ssh_session s) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK || !key) return std::nullopt;
  unsigned char* hash = nullptr;
  size_t length = 0;
  std::optional<std::pair<std::string, std::string>> out;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) == SSH_OK && length == 32) {
    // OpenSSH's form: the digest in Base64 without its padding.
    std::string text = text::base64::encode(std::span<const std::uint8_t>(hash, 32));
    while (!text.empty() && text.back() == '=') text.pop_back();
    const char* type = ssh_key_type_to_char(ssh_key_type(key));
    out.emplace("SHA256:" + text, type ? type : "");
  }
  ssh_clean_pubkey_hash(&hash);
  ssh_key_free(key);
  return out;
}

// The handshake over `fd`; on success the handshake holds the server's key.
asio::awaitable<std::expected<void, RpcError>> run_handshake(std::shared_ptr<Handshake> handshake,
                                                             kernel::UniqueFd fd) {
  auto driver = handshake->session->driver;
  const auto config = options::client_config(handshake->request.host);
  std::optional<std::string> agent = handshake->request.shared ? handshake->request.shared->agent_socket : std::nullopt;
  if (!agent) {
    if (const char* env = std::getenv("SSH_AUTH_SOCK")) agent = env;
  }
  using R = std::expected<std::pair<std::string, std::string>, std::string>;
  auto shared_fd = std::make_shared<kernel::UniqueFd>(std::move(fd));
  bool configured = false;
  // The step holds no part of the handshake: a connect that gave up must
  // not keep its session alive through the op it left behind.
  auto step = [host = handshake->request.host, config, agent, shared_fd,
               configured](Driver& d) mutable -> std::optional<R> {
    ssh_session s = d.session();
    if (!configured) {
      configured = true;
      // The driver and libssh close the socket between them from here on.
      if (auto failure = configure(s, host, config, agent, shared_fd->get())) return R(std::unexpected(*failure));
      d.own_transport(shared_fd->release());
    }
    const int rc = d.connect();
    if (rc == SSH_AGAIN) return std::nullopt;
    if (rc != SSH_OK) return R(std::unexpected(d.error()));
    auto key = server_key(s);
    if (!key) return R(std::unexpected("The server's host key cannot be read: " + d.error()));
    d.start_events(KeepaliveSettings{static_cast<int>(std::min<std::uint64_t>(config.keepalive_interval, 1u << 30)),
                                     static_cast<int>(std::min<std::uint64_t>(config.keepalive_max, 1u << 30))});
    return R(std::move(*key));
  };
  auto pending = call<R>(driver, std::move(step));
  auto result = co_await std::move(pending);
  if (!result) co_return std::unexpected(failed(ended_error(*driver).message));
  if (!*result) co_return std::unexpected(failed(result->error()));
  handshake->fingerprint = std::move((*result)->first);
  handshake->algorithm = std::move((*result)->second);
  co_return std::expected<void, RpcError>{};
}

}  // namespace

asio::awaitable<std::expected<void, RpcError>> open_transport(std::shared_ptr<Handshake> hs) {
  const auto& host = hs->request.host;
  std::expected<kernel::UniqueFd, RpcError> fd = std::unexpected(failed("no transport"));
  auto command = host.options.find("proxy_command");
  if (command != host.options.end() && command->second.is_string()) {
    auto opening = command_transport(host, command->second.get<std::string>(), *hs->session);
    fd = co_await std::move(opening);
  } else if (hs->request.previous) {
    auto opening = jump_transport(hs->request.previous, host, *hs->session);
    fd = co_await std::move(opening);
  } else {
    auto opening = tcp_transport(host);
    fd = co_await std::move(opening);
  }
  if (!fd) co_return std::unexpected(std::move(fd.error()));
  auto shaking = run_handshake(hs, std::move(*fd));
  co_return co_await std::move(shaking);
}

asio::awaitable<std::expected<void, RpcError>> handshake_over(std::shared_ptr<Handshake> handshake,
                                                              kernel::UniqueFd fd) {
  return run_handshake(std::move(handshake), std::move(fd));
}

}  // namespace tarno::core::ssh::detail
