#pragma once
// Proxies on loopback for tests, each started in a directory of the test's
// and killed with the object: Debian's danted (SOCKS5 with username and
// password against the system's accounts), tinyproxy (HTTP CONNECT with
// Basic auth), OpenSSH's own `ssh -D` (SOCKS5 without authentication) and
// a python3 byte-script proxy for replies real proxies will not send.
//
//   auto socks = start_danted(dir);
//   if (!socks) GTEST_SKIP() << socks.error();
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "tarno/testing/listening_process.hpp"

namespace tarno::testing {

using Proxy = std::unique_ptr<ListeningProcess>;

// danted allowing CONNECT from loopback to loopback only, with
// "socksmethod: username" (the system's accounts), or "none" without
// `username`.
std::expected<Proxy, std::string> start_danted(const std::filesystem::path& dir, bool username = true);

// tinyproxy with one BasicAuth account, CONNECT allowed to `connect_port`
// only.
std::expected<Proxy, std::string> start_tinyproxy(const std::filesystem::path& dir, const std::string& user,
                                                  const std::string& password, std::uint16_t connect_port);

// `ssh -N -D` through the sshd on `ssh_port`, logging in as root with the
// private key at `key`.
std::expected<Proxy, std::string> start_ssh_socks(std::uint16_t ssh_port, const std::filesystem::path& key);

// The byte-script proxy. `mode` is one of
//   socks:<reply hex>     answers the greeting with the offered method (and
//                         RFC 1929 with 01 00), then the request with the
//                         reply bytes; "socks-method:<hex>" answers the
//                         greeting itself with those bytes
//   http:<head>|<head>…   answers the CONNECT request with these heads, each
//                         ended by an empty line
//   http-endless          sends header lines without ever ending the head
//   http-relay            a working CONNECT proxy whose 200 head goes out in
//                         one write with the target's first bytes
//   silent                accepts and never answers
// Every connection appends the hex of the bytes it read before answering
// to `dir`/proxy.log, one line per connection.
std::expected<Proxy, std::string> start_scripted_proxy(const std::filesystem::path& dir, const std::string& mode);

}  // namespace tarno::testing
