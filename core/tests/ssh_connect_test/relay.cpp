// The loopback relay of database routes through SSH: a local process that
// connects to the relay's port before the client library does is dropped
// without a byte of the tunnel, the client's own socket is served, and the
// port takes nothing once the client is in.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "../../src/database/relay.hpp"
#include "world.hpp"

// GCC 12 misreads the frame allocation of Asio coroutine lambdas.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarno::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct RelayRace {
  std::string client_read;  // the first bytes through the tunnel
  bool answered = false;    // what the client sent got an answer
  std::size_t stranger_read = 0;
  bool stranger_connected = false;
  bool stranger_ended = false;  // the stranger's socket was closed on it
  bool late_connected = true;
};

TEST(DatabaseRelay, OnlyTheNamedClientSocketIsServed) {
  SshWorld world;
  auto sshd = world.server();
  SKIP_WITHOUT(sshd);
  auto connected = world.connect_trusting(world.host(**sshd));
  ASSERT_TRUE(connected) << connected.error().debug();
  // The channel leads back to sshd itself, which speaks first: its banner
  // is what a connection that holds the tunnel reads.
  auto race = world.run([](std::shared_ptr<ssh::SshConnection> c,
                           std::uint16_t port) -> asio::awaitable<std::expected<RelayRace, std::string>> {
    auto opening = c->direct_tcpip("127.0.0.1", port);
    auto channel = co_await std::move(opening);
    if (!channel) co_return std::unexpected(channel.error().message);
    auto executor = co_await asio::this_coro::executor;
    auto relay = core::database::Relay::bind(executor, std::move(*channel));
    if (!relay) co_return std::unexpected(relay.error().message);
    const tcp::endpoint at(asio::ip::address_v4::loopback(), (*relay)->port());
    RelayRace out;
    tcp::socket stranger(executor);
    tcp::socket client(executor);
    auto stranger_connecting = stranger.async_connect(at, kTuple);
    auto [stranger_ec] = co_await std::move(stranger_connecting);
    out.stranger_connected = !stranger_ec;
    auto client_connecting = client.async_connect(at, kTuple);
    auto [client_ec] = co_await std::move(client_connecting);
    if (client_ec) co_return std::unexpected(client_ec.message());
    (*relay)->serve(client.local_endpoint().port());

    std::string banner(8, '\0');
    auto reading = asio::async_read(client, asio::buffer(banner), kTuple);
    auto [read_ec, read] = co_await std::move(reading);
    out.client_read = banner.substr(0, read);
    // Bytes go the other way as well: the server answers our banner.
    const std::string hello = "SSH-2.0-OpenSSH_9.2p1\r\n";
    auto writing = asio::async_write(client, asio::buffer(hello), kTuple);
    auto [write_ec, written] = co_await std::move(writing);
    std::array<char, 256> answer{};
    auto answering = client.async_read_some(asio::buffer(answer), kTuple);
    auto [answer_ec, answered] = co_await std::move(answering);
    out.answered = !write_ec && written == hello.size() && !answer_ec && answered > 0;
    std::array<char, 64> stolen{};
    auto stealing = stranger.async_read_some(asio::buffer(stolen), kTuple);
    auto [stolen_ec, stolen_n] = co_await std::move(stealing);
    out.stranger_read = stolen_n;
    out.stranger_ended = stolen_ec == asio::error::eof || stolen_ec == asio::error::connection_reset;
    tcp::socket late(executor);
    auto late_connecting = late.async_connect(at, kTuple);
    auto [late_ec] = co_await std::move(late_connecting);
    out.late_connected = !late_ec;
    (*relay)->close();
    co_return out;
  }(*connected, (*sshd)->port()));
  ASSERT_TRUE(race) << race.error();
  EXPECT_TRUE(race->stranger_connected);
  EXPECT_EQ(race->stranger_read, 0u);
  EXPECT_TRUE(race->stranger_ended);
  EXPECT_EQ(race->client_read, "SSH-2.0-");
  EXPECT_TRUE(race->answered);
  EXPECT_FALSE(race->late_connected);
}

}  // namespace
}  // namespace tarno::testing
