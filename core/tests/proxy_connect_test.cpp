// The proxy connector against a python3 byte-script proxy on loopback: the
// bytes it sends for each kind of target and credential, what each reply
// (well-formed or not) becomes, and that the stream it hands back begins
// right after the proxy's final reply.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tarno/core/proxy/connect.hpp"
#include "tarno/core/proxy/exchange.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/testing/postgres.hpp"
#include "tarno/testing/proxies.hpp"
#include "tarno/testing/temp_dir.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarno::core::proxy {
namespace {

using protocol::proxy::ProxyProfile;
using testing::TempDir;

// Walks the bytes as unsigned char: a signed 0xff would shift to a negative index, where this
// gives "ff".
std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// The inverse of hex, for readable failures: "4f4e" becomes "ON". A last digit without a partner
// is dropped.
std::string text_of_hex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// An empty username stands for a proxy without authentication, and run then has to be given no
// password.
ProxyProfile profile(std::string kind, std::uint16_t port, std::string username = "") {
  ProxyProfile p;
  p.name = "test";
  p.kind = std::move(kind);
  p.address = "127.0.0.1";
  p.port = port;
  p.username = std::move(username);
  return p;
}

// What one connect gave: the error code and message key, or "ok" and what
// could be read from the stream within a moment.
struct Outcome {
  std::string result;
  std::string after;
};

// Runs one connect to its end. On failure there is no stream, so after stays empty and result
// holds the code and key joined by a space.
Outcome run(kernel::Runtime& runtime, ProxyProfile p, std::optional<std::string> password, std::string host,
            std::uint16_t port) {
  auto connected = runtime.run_until(connect(std::move(p), std::move(password), std::move(host), port));
  if (!connected) {
    const auto& data = connected.error().data;
    const std::string key = data.is_object() && data.contains("i18n") ? data["i18n"].value("key", "") : "";
    return {connected.error().code + " " + key, {}};
  }
  // Waits at most 300 ms. A proxy that sends nothing more makes recv fail instead of blocking the
  // test, and after is then empty, as it is when the peer has closed.
  timeval wait{0, 300'000};
  ::setsockopt(connected->get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char buffer[256];
  const auto n = ::recv(connected->get(), buffer, sizeof buffer, 0);
  return {"ok", n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string()};
}

// A missing log gives no lines, so callers check the count before they index.
std::vector<std::string> log_lines(const TempDir& dir) {
  std::vector<std::string> lines;
  std::ifstream in(dir.path() / "proxy.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ProxyRequests, AddressesAndAuthorities) {
  EXPECT_EQ(hex(std::string("\x05\x01\x00", 3) + tunnels::socks_address("192.0.2.1", 22)), "05010001c00002010016");
  // Type 04 with the 16 address bytes written out in full, then the port.
  EXPECT_EQ(hex(tunnels::socks_address("2001:db8::1", 22)), "0420010db80000000000000000000000010016");
  // Type 03 carries a name with its length in front: 09 for the nine letters of host.test, and
  // port 80 as 0050.
  EXPECT_EQ(hex(tunnels::socks_address("host.test", 80)), "0309686f73742e746573740050");
  // An IPv6 address needs brackets, or its last group could not be told from the port.
  EXPECT_EQ(authority("2001:db8::1", 22), "[2001:db8::1]:22");
  EXPECT_EQ(authority("host.test", 22), "host.test:22");
  // dTpw is the Base64 form of "u:p". The bracketed authority appears in both the request line and
  // the Host header.
  EXPECT_EQ(http_connect_request("u", "p", "2001:db8::1", 22),
            "CONNECT [2001:db8::1]:22 HTTP/1.1\r\nHost: [2001:db8::1]:22\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
}

TEST(ProxyConnect, InputsAreRefusedBeforeAnyConnection) {
  kernel::Runtime runtime{{.workers = 1}};
  // Nothing listens on this port: a connection attempt would be io_failed.
  const std::uint16_t closed = testing::free_loopback_port();
  struct Case {
    const char* name;
    std::string username;
    std::optional<std::string> password;
    std::string host;
    std::uint16_t port;
    const char* result;
  };
  // SOCKS5 password authentication sends the length in one byte, so 255 bytes is the longest that
  // fits. The last case has exactly that many and gets as far as the closed port. U+0085 is a
  // control character outside ASCII, so the check must cover more than bytes below 0x20.
  const Case cases[] = {
      {"username without password", "u", std::nullopt, "192.0.2.1", 22, "invalid_input core.proxy.auth_invalid"},
      {"password without username", "", "p", "192.0.2.1", 22, "invalid_input core.proxy.auth_invalid"},
      {"256-byte password", "u", std::string(256, 'p'), "192.0.2.1", 22, "invalid_input core.proxy.auth_invalid"},
      {"password with a tab", "u", "a\tb", "192.0.2.1", 22, "invalid_input core.proxy.auth_invalid"},
      {"password with U+0085", "u", "a\xC2\x85", "192.0.2.1", 22, "invalid_input core.proxy.auth_invalid"},
      {"target port 0", "", std::nullopt, "192.0.2.1", 0, "invalid_input core.proxy.target_invalid"},
      {"target with a space", "", std::nullopt, "a b", 22, "invalid_input core.proxy.target_invalid"},
      {"bracketed target", "", std::nullopt, "[::1]", 22, "invalid_input core.proxy.target_invalid"},
      {"255-byte password reaches the proxy", "u", std::string(255, 'p'), "192.0.2.1", 22,
       "proxy_failed core.proxy.io_failed"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run(runtime, profile("socks5", closed, c.username), c.password, c.host, c.port).result, c.result)
        << c.name;
  // The kind is matched by case: "socks5" is accepted above, this spelling is not.
  ProxyProfile bad = profile("SOCKS5", closed);
  EXPECT_EQ(run(runtime, bad, std::nullopt, "192.0.2.1", 22).result, "invalid_input core.proxy.invalid");
}

// SOCKS replies that must fail include 0500000300, a name of length zero, and 0500000700, an
// address type that does not exist. When the proxy picks method 00 although only 02 was offered,
// the log stops at 050102: no password and no target were sent.
TEST(ProxyConnect, ScriptedReplies) {
  kernel::Runtime runtime{{.workers = 1}};
  // For HTTP, interim 1xx replies are skipped up to a limit: four before the 200 still succeed,
  // five are a bad reply. 101 is not skipped but counts as a refusal, and a 407 is reported as
  // failed authentication, apart from other refusals.
  struct Case {
    // The part before the colon picks the script and the rest is what it answers. In the http
    // script a bar separates blocks that each end in an empty line, which is why "SSH-2.0-after"
    // is read back with two line ends.
    const char* mode;
    const char* kind;
    const char* username;
    const char* host;
    const char* result;
    const char* sent;   // hex of what the proxy read, when it matters
    const char* after;  // what the stream still held, for a success
  };
  // In the first case the proxy reads 050100, a greeting offering only no authentication, then the
  // request. With a username it reads 050102, then 0101750170, which is version 1 with "u" and "p"
  // each after its length, then the request. The plain SOCKS reply is 10 bytes long, so in "…ffee"
  // the last two belong to the stream and must not be swallowed.
  const Case cases[] = {
      {"socks:05000001000000000000", "socks5", "", "192.0.2.1", "ok", "05010005010001c00002010016", ""},
      {"socks:05000001000000000000", "socks5", "u", "2001:db8::1", "ok",
       "0501020101750170050100"
       "0420010db80000000000000000000000010016",
       ""},
      {"socks:05000001000000000000", "socks5", "", "host.test", "ok", "0501000501000309686f73742e746573740016", ""},
      {"socks:05000001000000000000ffee", "socks5", "", "192.0.2.1", "ok", nullptr, "\xff\xee"},
      {"socks-method:0500", "socks5", "u", "192.0.2.1", "proxy_failed core.proxy.auth_failed", "050102", nullptr},
      {"socks-method:05ff", "socks5", "", "192.0.2.1", "proxy_failed core.proxy.auth_failed", nullptr, nullptr},
      {"socks:05050001000000000000", "socks5", "", "192.0.2.1", "proxy_failed core.proxy.refused", nullptr, nullptr},
      {"socks:04000001000000000000", "socks5", "", "192.0.2.1", "proxy_failed core.proxy.bad_reply", nullptr, nullptr},
      {"socks:0500000300", "socks5", "", "192.0.2.1", "proxy_failed core.proxy.bad_reply", nullptr, nullptr},
      {"socks:0500000700", "socks5", "", "192.0.2.1", "proxy_failed core.proxy.bad_reply", nullptr, nullptr},
      {"http:HTTP/1.1 200 Connection established", "http", "", "2001:db8::1", "ok",
       "434f4e4e454354205b323030313a6462383a3a315d3a323220485454502f312e310d0a486f73743a205b323030313a6462383a3a315d3a"
       "32320d0a0d0a",
       ""},
      {"http:HTTP/1.0 200", "http", "", "192.0.2.1", "ok", nullptr, ""},
      {"http:HTTP/1.1 200 OK|SSH-2.0-after", "http", "", "192.0.2.1", "ok", nullptr, "SSH-2.0-after\r\n\r\n"},
      {"http:HTTP/1.1 100 Continue|HTTP/1.1 200 OK", "http", "", "192.0.2.1", "ok", nullptr, ""},
      {"http:HTTP/1.1 100 A|HTTP/1.1 102 B|HTTP/1.1 100 C|HTTP/1.1 103 D|HTTP/1.1 200 OK", "http", "", "192.0.2.1",
       "ok", nullptr, ""},
      {"http:HTTP/1.1 100 A|HTTP/1.1 100 B|HTTP/1.1 100 C|HTTP/1.1 100 D|HTTP/1.1 100 E|HTTP/1.1 200 OK", "http", "",
       "192.0.2.1", "proxy_failed core.proxy.bad_reply", nullptr, nullptr},
      {"http:HTTP/1.1 407 Proxy Authentication Required", "http", "u", "192.0.2.1",
       "proxy_failed core.proxy.auth_failed", nullptr, nullptr},
      {"http:HTTP/1.1 101 Switching Protocols", "http", "", "192.0.2.1", "proxy_failed core.proxy.refused", nullptr,
       nullptr},
      {"http:HTTP/1.1 403 Forbidden", "http", "", "192.0.2.1", "proxy_failed core.proxy.refused", nullptr, nullptr},
      {"http:HTTP/1.1 502 Bad Gateway", "http", "", "192.0.2.1", "proxy_failed core.proxy.refused", nullptr, nullptr},
      {"http:HTTP/2 200", "http", "", "192.0.2.1", "proxy_failed core.proxy.bad_reply", nullptr, nullptr},
      {"http:HTTP/1.1 20 OK", "http", "", "192.0.2.1", "proxy_failed core.proxy.bad_reply", nullptr, nullptr},
      {"http-endless", "http", "", "192.0.2.1", "proxy_failed core.proxy.bad_reply", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // A new directory and proxy for each case, so the log holds this connection only.
    TempDir dir;
    auto proxy = testing::start_scripted_proxy(dir.path(), c.mode);
    ASSERT_TRUE(proxy) << proxy.error();
    std::optional<std::string> password;
    // The two go together, since connect refuses a username without a password and the reverse.
    if (*c.username) password = "p";
    const auto outcome = run(runtime, profile(c.kind, (*proxy)->port(), c.username), password, c.host, 22);
    EXPECT_EQ(outcome.result, c.result) << c.mode;
    // Null means the case does not look at the stream; an empty string does look and expects
    // nothing left in it.
    if (c.after) {
      EXPECT_EQ(outcome.after, c.after) << c.mode;
    }
    if (c.sent) {
      const auto lines = log_lines(dir);
      ASSERT_EQ(lines.size(), 1u) << c.mode;
      EXPECT_EQ(lines[0], c.sent) << c.mode << ": " << text_of_hex(lines[0]);
    }
  }
}

TEST(ProxyConnect, BasicCredentialsGoInTheRequest) {
  kernel::Runtime runtime{{.workers = 1}};
  TempDir dir;
  auto proxy = testing::start_scripted_proxy(dir.path(), "http:HTTP/1.1 200 OK");
  ASSERT_TRUE(proxy) << proxy.error();
  // The name host.test goes to the proxy as it is, without being resolved here. The Base64 text
  // below is "user:secret".
  EXPECT_EQ(run(runtime, profile("http", (*proxy)->port(), "user"), "secret", "host.test", 2222).result, "ok");
  const auto lines = log_lines(dir);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      text_of_hex(lines[0]),
      "CONNECT host.test:2222 HTTP/1.1\r\nHost: host.test:2222\r\nProxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n\r\n");
}

}  // namespace
}  // namespace tarno::core::proxy
