#pragma once
// The two client exchanges of the proxy connector over a connected stream:
// SOCKS5 (RFC 1928, username/password of RFC 1929) and HTTP CONNECT. Both
// read by exact lengths (the HTTP head one byte at a time), so nothing the
// proxy sends after its final reply is consumed: the stream then begins
// with the first tunnelled byte. Failures are the connector's errors and
// never carry the proxy's own text. Header-only so that the fuzz targets
// can run them over a replayed stream.
#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "tarno/core/tunnels/socks.hpp"
#include "tarno/protocol/rpc_error.hpp"
#include "tarno/text/base64.hpp"

namespace tarno::core::proxy {

// All heads of one HTTP CONNECT reply together, and how many heads.
inline constexpr std::size_t kHeadBudget = 16'384;
inline constexpr int kMaxHeads = 5;

// code proxy_failed with the message of `key`.
inline protocol::RpcError error(std::string_view key) { return protocol::RpcError::localized("proxy_failed", key); }
// Any I/O failure; the system's text is dropped on purpose.
inline protocol::RpcError io_error() { return error("core.proxy.io_failed"); }

// Wipes a buffer that held a password.
inline void wipe(std::string& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// host:port, an IPv6 host in square brackets.
inline std::string authority(std::string_view host, std::uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(std::to_string(port));
}

// The whole CONNECT request, with Basic credentials when `username` is set.
inline std::string http_connect_request(std::string_view username, std::string_view password, std::string_view host,
                                        std::uint16_t port) {
  const std::string where = authority(host, port);
  std::string request = "CONNECT " + where + " HTTP/1.1\r\nHost: " + where + "\r\n";
  if (!username.empty()) {
    std::string pair = std::string(username) + ":" + std::string(password);
    std::string encoded = text::base64::encode(std::string_view(pair));
    request += "Proxy-Authorization: Basic " + encoded + "\r\n";
    wipe(pair);
    wipe(encoded);
  }
  return request + "\r\n";
}

// The status code of a response head: the status line is what precedes the
// first CR; its version must be exactly HTTP/1.0 or HTTP/1.1 and its code
// exactly three digits. Nullopt for anything else.
inline std::optional<int> http_status(std::string_view head) {
  const std::string_view line = head.substr(0, head.find('\r'));
  const std::size_t space = line.find(' ');
  if (line.empty() || space == std::string_view::npos) return std::nullopt;
  const std::string_view version = line.substr(0, space);
  if (version != "HTTP/1.0" && version != "HTTP/1.1") return std::nullopt;
  std::string_view code = line.substr(space + 1);
  code = code.substr(0, code.find(' '));
  if (code.size() != 3) return std::nullopt;
  int value = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

namespace detail {

// A cancelled step throws, so that the caller's deadline reports its own
// time-out instead of an I/O failure.
inline void throw_if_cancelled(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
}

template <class Stream>
struct ExactIo {
  Stream& stream;
  boost::system::error_code ec;

  boost::asio::awaitable<bool> read(void* data, std::size_t size) {
    co_await boost::asio::async_read(stream, boost::asio::buffer(data, size),
                                     boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    throw_if_cancelled(ec);
    co_return !ec;
  }
  boost::asio::awaitable<bool> write(std::string_view bytes) {
    co_await boost::asio::async_write(stream, boost::asio::buffer(bytes.data(), bytes.size()),
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    throw_if_cancelled(ec);
    co_return !ec;
  }
};

}  // namespace detail

// The SOCKS5 client exchange; `username` empty offers only "no
// authentication", otherwise only username/password.
template <class Stream>
boost::asio::awaitable<std::expected<void, protocol::RpcError>> socks_exchange(
    Stream& stream, std::string_view username, std::string_view password, std::string_view host, std::uint16_t port) {
  detail::ExactIo<Stream> io{stream, {}};
  const char method = username.empty() ? '\x00' : '\x02';
  const char greeting[3] = {'\x05', '\x01', method};
  if (!co_await io.write(std::string_view(greeting, 3))) co_return std::unexpected(io_error());
  std::array<std::uint8_t, 4> reply{};
  if (!co_await io.read(reply.data(), 2)) co_return std::unexpected(io_error());
  if (reply[0] != 5 || reply[1] != static_cast<std::uint8_t>(method))
    co_return std::unexpected(error("core.proxy.auth_failed"));
  if (method == '\x02') {
    std::string request;
    request.push_back('\x01');
    request.push_back(static_cast<char>(username.size()));
    request.append(username);
    request.push_back(static_cast<char>(password.size()));
    request.append(password);
    const bool sent = co_await io.write(request);
    wipe(request);
    if (!sent) co_return std::unexpected(io_error());
    if (!co_await io.read(reply.data(), 2)) co_return std::unexpected(io_error());
    if (reply[0] != 1 || reply[1] != 0) co_return std::unexpected(error("core.proxy.auth_failed"));
  }
  const std::string request = std::string("\x05\x01\x00", 3) + tunnels::socks_address(host, port);
  if (!co_await io.write(request)) co_return std::unexpected(io_error());
  if (!co_await io.read(reply.data(), 4)) co_return std::unexpected(io_error());
  if (reply[0] != 5 || reply[2] != 0) co_return std::unexpected(error("core.proxy.bad_reply"));
  if (reply[1] != 0) co_return std::unexpected(error("core.proxy.refused"));
  // The bound address tells nothing the caller uses; it is read to stay
  // in step with the stream.
  auto bound = co_await tunnels::read_socks_address(stream, reply[3], false);
  if (!bound) detail::throw_if_cancelled(bound.error().code);
  if (!bound) co_return std::unexpected(bound.error().io ? io_error() : error("core.proxy.bad_reply"));
  co_return std::expected<void, protocol::RpcError>{};
}

// The HTTP CONNECT exchange: interim 1xx heads (but 101) are skipped, up to
// kMaxHeads heads within kHeadBudget bytes in all.
template <class Stream>
boost::asio::awaitable<std::expected<void, protocol::RpcError>> http_exchange(Stream& stream, std::string_view username,
                                                                              std::string_view password,
                                                                              std::string_view host,
                                                                              std::uint16_t port) {
  detail::ExactIo<Stream> io{stream, {}};
  std::string request = http_connect_request(username, password, host, port);
  const bool sent = co_await io.write(request);
  wipe(request);
  if (!sent) co_return std::unexpected(io_error());
  std::size_t used = 0;
  for (int heads = 1;; ++heads) {
    std::string head;
    while (!std::string_view(head).ends_with("\r\n\r\n")) {
      if (used >= kHeadBudget) co_return std::unexpected(error("core.proxy.bad_reply"));
      char byte = 0;
      if (!co_await io.read(&byte, 1)) co_return std::unexpected(io_error());
      ++used;
      head.push_back(byte);
    }
    const auto status = http_status(head);
    if (!status) co_return std::unexpected(error("core.proxy.bad_reply"));
    if (*status >= 200 && *status <= 299) co_return std::expected<void, protocol::RpcError>{};
    if (*status == 407) co_return std::unexpected(error("core.proxy.auth_failed"));
    if (*status < 100 || *status > 199 || *status == 101) co_return std::unexpected(error("core.proxy.refused"));
    if (heads == kMaxHeads) co_return std::unexpected(error("core.proxy.bad_reply"));
  }
}

}  // namespace tarno::core::proxy
