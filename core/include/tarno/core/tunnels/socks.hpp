#pragma once
// The server side of a SOCKS5 handshake (RFC 1928) of a dynamic tunnel:
// "no authentication" only, CONNECT only, IPv4, domain and IPv6 addresses.
// Every read is exact, so no byte the client sends after its request is
// consumed here; those reach the destination once the channel is open. The
// final reply is not sent here: the flow sends kSocksSucceeded or
// kSocksRefused after it tried to open the channel.
#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tarno/text/utf8.hpp"

namespace tarno::core::tunnels {

inline constexpr std::array<std::uint8_t, 10> kSocksSucceeded{5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
inline constexpr std::array<std::uint8_t, 10> kSocksRefused{5, 5, 0, 1, 0, 0, 0, 0, 0, 0};
inline constexpr std::array<std::uint8_t, 10> kSocksCommandNotSupported{5, 7, 0, 1, 0, 0, 0, 0, 0, 0};
inline constexpr std::array<std::uint8_t, 2> kSocksNoAuthentication{5, 0};
inline constexpr std::array<std::uint8_t, 2> kSocksNoAcceptableMethod{5, 0xFF};

struct SocksDestination {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const SocksDestination&, const SocksDestination&) = default;
};

// The address part of a SOCKS5 request or reply, shared by the server of
// dynamic tunnels and the client of proxy profiles: an IPv4 literal goes
// as ATYP 01 and its 4 bytes, an IPv6 literal as 04 and its 16 bytes,
// anything else as 03, its length and its text; then the port, big-endian.
// A host of more than 255 bytes is cut (callers check hosts first).
inline std::string socks_address(std::string_view host, std::uint16_t port) {
  namespace ip = boost::asio::ip;
  std::string out;
  boost::system::error_code ec;
  const std::string text(host);
  if (auto v4 = ip::make_address_v4(text, ec); !ec) {
    out.push_back('\x01');
    for (auto b : v4.to_bytes()) out.push_back(static_cast<char>(b));
  } else if (auto v6 = ip::make_address_v6(text, ec); !ec && v6.scope_id() == 0) {
    out.push_back('\x04');
    for (auto b : v6.to_bytes()) out.push_back(static_cast<char>(b));
  } else {
    const std::size_t length = std::min<std::size_t>(host.size(), 255);
    out.push_back('\x03');
    out.push_back(static_cast<char>(length));
    out.append(host.substr(0, length));
  }
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xFF));
  return out;
}

struct SocksAddressError {
  bool io = false;                   // the stream failed or ended; `message` is its text
  std::string message;               // else the address is malformed
  boost::system::error_code code{};  // the stream's error
};

// Reads the address of type `atyp` and the port that follow it, by exact
// reads. The host text of ATYP 03 is the bytes as sent; an empty one is
// refused unless `empty_domain` allows it.
template <class Stream>
boost::asio::awaitable<std::expected<SocksDestination, SocksAddressError>> read_socks_address(Stream& stream,
                                                                                              std::uint8_t atyp,
                                                                                              bool empty_domain) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  auto read = [&](void* data, std::size_t size) {
    return asio::async_read(stream, asio::buffer(data, size), asio::redirect_error(asio::use_awaitable, ec));
  };
  auto io = [&] { return std::unexpected(SocksAddressError{true, ec.message(), ec}); };
  SocksDestination destination;
  switch (atyp) {
    case 1: {
      asio::ip::address_v4::bytes_type v4;
      co_await read(v4.data(), v4.size());
      if (ec) co_return io();
      destination.host = asio::ip::address_v4(v4).to_string();
      break;
    }
    case 3: {
      std::uint8_t length = 0;
      co_await read(&length, 1);
      if (ec) co_return io();
      if (length == 0 && !empty_domain) co_return std::unexpected(SocksAddressError{false, "empty SOCKS domain name"});
      std::array<char, 255> name{};
      co_await read(name.data(), length);
      if (ec) co_return io();
      destination.host.assign(name.data(), length);
      break;
    }
    case 4: {
      asio::ip::address_v6::bytes_type v6;
      co_await read(v6.data(), v6.size());
      if (ec) co_return io();
      destination.host = asio::ip::address_v6(v6).to_string();
      break;
    }
    default:
      co_return std::unexpected(SocksAddressError{false, "invalid SOCKS address"});
  }
  std::array<std::uint8_t, 2> port{};
  co_await read(port.data(), 2);
  if (ec) co_return io();
  destination.port = static_cast<std::uint16_t>((port[0] << 8) | port[1]);
  co_return destination;
}

// The failure texts of the protocol; I/O failures carry the error's text.
template <class Stream>
boost::asio::awaitable<std::expected<SocksDestination, std::string>> socks_handshake(Stream& stream) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  auto read = [&](void* data, std::size_t size) {
    return asio::async_read(stream, asio::buffer(data, size), asio::redirect_error(asio::use_awaitable, ec));
  };
  auto write = [&](const auto& bytes) {
    return asio::async_write(stream, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  };
  std::array<std::uint8_t, 256> buffer{};
  co_await read(buffer.data(), 2);
  if (ec) co_return std::unexpected(ec.message());
  if (buffer[0] != 5 || buffer[1] == 0) co_return std::unexpected(std::string("invalid SOCKS greeting"));
  const std::size_t methods = buffer[1];
  co_await read(buffer.data(), methods);
  if (ec) co_return std::unexpected(ec.message());
  bool no_auth = false;
  for (std::size_t i = 0; i < methods; ++i) no_auth = no_auth || buffer[i] == 0;
  if (!no_auth) {
    co_await write(kSocksNoAcceptableMethod);
    if (ec) co_return std::unexpected(ec.message());
    co_return std::unexpected(std::string("SOCKS no supported authentication"));
  }
  co_await write(kSocksNoAuthentication);
  if (ec) co_return std::unexpected(ec.message());

  co_await read(buffer.data(), 4);
  if (ec) co_return std::unexpected(ec.message());
  if (buffer[0] != 5 || buffer[1] != 1 || buffer[2] != 0) {
    co_await write(kSocksCommandNotSupported);
    if (ec) co_return std::unexpected(ec.message());
    co_return std::unexpected(std::string("SOCKS CONNECT only"));
  }
  auto destination = co_await read_socks_address(stream, buffer[3], true);
  if (!destination) co_return std::unexpected(std::move(destination.error().message));
  if (!text::utf8::valid(destination->host)) co_return std::unexpected(std::string("invalid utf-8 sequence"));
  co_return std::move(*destination);
}

}  // namespace tarno::core::tunnels
