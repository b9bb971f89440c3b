// The SOCKS5 server handshake over a real loopback TCP pair: what each
// greeting and request gets back, byte for byte, what it yields, and that
// nothing past the request is consumed.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tarno/core/tunnels/flows.hpp"
#include "tarno/core/tunnels/socks.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/kernel/timeout.hpp"

// GCC 12 misreads Asio's frame allocation when a coroutine's ramp is inlined
// into a test body; the new and delete do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarno::core::tunnels {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

struct Outcome {
  // Starts as an error, so a handshake whose result was never stored can't pass for a success.
  std::expected<SocksDestination, std::string> result = std::unexpected(std::string("not run"));
  Bytes reply;      // everything the server wrote before it closed
  Bytes left_over;  // what the server can still read after the handshake
};

// Sends `input` (then half-closes), runs the handshake on the accepted end,
// and collects the server's writes.
Outcome exchange(kernel::Runtime& runtime, Bytes input) {
  // The coroutine reads `input` from the closure, not from its own frame. The closure is a
  // temporary that lives to the end of this statement, and run_until returns the finished Outcome
  // within it, so the capture outlasts every suspension.
  return runtime.run_until([input]() -> asio::awaitable<Outcome> {
    auto executor = co_await asio::this_coro::executor;
    // Port 0 lets the system pick a free port, which the client then reads from local_endpoint(),
    // so parallel runs don't collide.
    tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(executor);
    // The listening socket queues the connection, so the connect can finish before the accept is
    // started and one coroutine can drive both ends in turn.
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
    co_await asio::async_write(client, asio::buffer(input), asio::use_awaitable);
    // Ends only the client's sending side. A truncated input such as {5, 1} then meets end of
    // stream instead of waiting for more bytes, while the client can still receive the reply.
    client.shutdown(tcp::socket::shutdown_send);
    Outcome out;
    out.result = co_await socks_handshake(server);
    std::array<std::uint8_t, 64> rest{};
    // as_tuple returns the error as a value, so end of stream, the usual result when the request
    // used up the input, leaves left_over empty instead of throwing. Draining here also matters
    // for the close below: closing a TCP socket with unread input can reset the connection and
    // lose the reply.
    auto [rec, got] = co_await server.async_read_some(asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
    if (!rec) out.left_over.assign(rest.begin(), rest.begin() + got);
    // The client's read loop ends only on an error or end of stream, so the server has to close
    // first or the loop would wait forever.
    server.close();
    std::array<std::uint8_t, 64> buffer{};
    for (;;) {
      auto [ec, n] = co_await client.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      out.reply.insert(out.reply.end(), buffer.begin(), buffer.begin() + n);
    }
    co_return out;
  }());
}

// Turns the protocol constants into Bytes, so they can be joined and compared with the collected
// reply.
Bytes bytes(const auto& array) { return Bytes(array.begin(), array.end()); }

TEST(SocksHandshake, ByteTable) {
  kernel::Runtime runtime({.workers = 1});
  const Bytes ok = bytes(kSocksNoAuthentication);
  // `a` is taken by value, so joining a greeting and a request leaves constants such as `ok`
  // unchanged for the next row.
  auto with = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Bytes not_supported = bytes(kSocksCommandNotSupported);
  struct Case {
    const char* name;
    Bytes input;
    Bytes reply;
    std::optional<SocksDestination> yields;
    // Null means the row only requires a failure and leaves its text open, as in "bad utf-8" and
    // "cut short".
    const char* error = nullptr;
  };
  // The 9 is the length of the name that follows, and the port comes last with its high byte
  // first: 0, 0x50 is 80.
  const Bytes localhost{5, 1, 0, 3, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0, 0x50};
  Bytes v6{5, 1, 0, 4};
  // Fifteen zero bytes and then 1 make the sixteen bytes of ::1; 0x01, 0xBB is 1 * 256 + 187 =
  // 443.
  v6.insert(v6.end(), 15, 0);
  v6.insert(v6.end(), {1, 0x01, 0xBB});
  // The reply shows how far each exchange got. A malformed greeting gets no bytes, a greeting
  // without a usable method gets 5, 0xFF, a refused command gets the accepted method followed by
  // the refusal, and a bad address gets the accepted method alone. The "domain" row offers method
  // 2 before 0, so the server has to look past the first offer.
  const Case cases[] = {
      {"password only", {5, 1, 2}, {5, 0xFF}, std::nullopt, "SOCKS no supported authentication"},
      {"socks4 greeting", {4, 1, 0}, {}, std::nullopt, "invalid SOCKS greeting"},
      {"no methods", {5, 0}, {}, std::nullopt, "invalid SOCKS greeting"},
      {"bind", with({5, 1, 0}, {5, 2, 0, 1}), with(ok, not_supported), std::nullopt, "SOCKS CONNECT only"},
      {"udp associate", with({5, 1, 0}, {5, 3, 0, 1}), with(ok, not_supported), std::nullopt, "SOCKS CONNECT only"},
      {"reserved set", with({5, 1, 0}, {5, 1, 1, 1}), with(ok, not_supported), std::nullopt, "SOCKS CONNECT only"},
      {"address type 5", with({5, 1, 0}, {5, 1, 0, 5}), ok, std::nullopt, "invalid SOCKS address"},
      {"domain", with({5, 2, 2, 0}, localhost), ok, SocksDestination{"localhost", 80}},
      {"ipv4", with({5, 1, 0}, {5, 1, 0, 1, 192, 0, 2, 1, 0, 22}), ok, SocksDestination{"192.0.2.1", 22}},
      {"ipv6 loopback", with({5, 1, 0}, v6), ok, SocksDestination{"::1", 443}},
      {"bad utf-8", with({5, 1, 0}, {5, 1, 0, 3, 1, 0xFF, 0, 80}), ok, std::nullopt},
      {"cut short", {5, 1}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = exchange(runtime, c.input);
    EXPECT_EQ(out.reply, c.reply);
    if (c.yields) {
      ASSERT_TRUE(out.result) << out.result.error();
      EXPECT_EQ(*out.result, *c.yields);
    } else {
      ASSERT_FALSE(out.result);
      if (c.error) {
        EXPECT_EQ(out.result.error(), c.error);
      }
    }
  }
}

TEST(SocksHandshake, BytesAfterTheRequestAreLeftForTheRelay) {
  kernel::Runtime runtime({.workers = 1});
  // Greeting, request and payload arrive in a single write, so a handshake that read ahead would
  // swallow part of "GET". It has to stop right after the port bytes 0, 80.
  const Outcome out = exchange(runtime, {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 80, 'G', 'E', 'T'});
  ASSERT_TRUE(out.result) << out.result.error();
  EXPECT_EQ(out.left_over, (Bytes{'G', 'E', 'T'}));
}

TEST(ForwardFlows, ThreePermitsInOrderAndNoneAfterCancel) {
  kernel::Runtime runtime({.workers = 1});
  ForwardFlows flows(runtime.executor());
  kernel::Semaphore connection(2);
  // The count belongs to the process, not to this object, so the checks compare against a starting
  // value instead of zero.
  const std::size_t before = forward_connections_in_use();
  auto first = flows.acquire(connection);
  auto second = flows.acquire(connection);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(forward_connections_in_use(), before + 2);
  // The connection pool is empty: the process permit goes back.
  EXPECT_FALSE(flows.acquire(connection));
  EXPECT_EQ(forward_connections_in_use(), before + 2);
  first.reset();
  EXPECT_EQ(forward_connections_in_use(), before + 1);
  ForwardFlows other(runtime.executor());
  std::vector<kernel::Permit> held;
  // `second` is still held through `flows` here, yet `other` gets all kTunnelFlowSlots permits, so
  // that permit takes none of these slots.
  for (std::size_t i = 0; i < kTunnelFlowSlots; ++i) {
    auto p = other.acquire_remote();
    ASSERT_TRUE(p);
    held.push_back(std::move(*p));
  }
  EXPECT_FALSE(other.acquire_remote());
  // Frees the slots before the cancel, so the refusal after it can only come from the token, not
  // from a full pool.
  held.clear();
  other.token.cancel();
  EXPECT_FALSE(other.acquire_remote());
  // Eight free permits rule out an empty connection pool as the reason for the last refusal.
  kernel::Semaphore roomy(8);
  EXPECT_FALSE(other.acquire(roomy));
}

}  // namespace
}  // namespace tarno::core::tunnels
