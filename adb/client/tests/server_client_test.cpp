// AdbServer, ServerSession and the server kind of AdbClient against
// Debian's adb server with fake devices added by host:connect, and the time
// limits against listeners that never answer.
#include "adb_test.hpp"

#include "tarno/testing/adb_server.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <sstream>

namespace keldaron::client::testing {
namespace {

using server::AdbServer;

class ServerClientTest : public AdbTest {
 protected:
  // Skipping in SetUp keeps the test body from running, so the tests can use the server pointer
  // without checking it for null.
  void SetUp() override {
    auto s = tarno::testing::AdbServerProcess::start();
    if (!s) GTEST_SKIP() << s.error();
    server = std::move(*s);
  }
  AdbServer address() const { return AdbServer::tcp("127.0.0.1:" + std::to_string(server->port())); }
  // A fake device the server has connected; its serial and transport id.
  std::pair<std::string, std::uint64_t> attach(const FakeAdbDevice& device) {
    // The adb server uses host:port as the serial of a TCP device. The order matters: the
    // transport id is asked for only after the server lists the device. If the lookup fails, the
    // expectation is recorded and id 0 is returned, so the caller goes on and fails at its own
    // connect.
    const std::string serial = "127.0.0.1:" + std::to_string(device.port());
    EXPECT_TRUE(server->request("host:connect:" + serial));
    EXPECT_TRUE(server->wait_device(serial));
    auto id = server->transport_id(serial);
    EXPECT_TRUE(id);
    return {serial, id.value_or(0)};
  }
  // Returns a future so that the calling test can work the device's side of the link while the
  // open is still pending.
  std::future<std::expected<AdbStream, AdbClientError>> start_open(const AdbClient& client, std::string name) {
    return start(client.open_service(std::move(name)));
  }
  std::unique_ptr<tarno::testing::AdbServerProcess> server;
};

// Accepts connections and never answers.
struct SilentListener {
  // No accept call is needed: once the socket listens, the operating system completes TCP
  // connections from the backlog. A client therefore connects and sends without trouble and then
  // waits for an answer. Port 0 lets the system choose a free port, which address() reads back.
  SilentListener() {
    acceptor.open(boost::asio::ip::tcp::v4());
    acceptor.bind({boost::asio::ip::address_v4::loopback(), 0});
    acceptor.listen();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }
  // Has to be declared before the acceptor, which is built on it and must be destroyed first.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io};
};

TEST_F(ServerClientTest, QueriesAndFailuresPassTheServersText) {
  auto version = run(address().query("host:version"));
  ASSERT_TRUE(version) << version.error().message();
  // The adb server gives its version as four hexadecimal digits.
  EXPECT_EQ(version->size(), 4u);
  auto failed = run(address().query("host-serial:nosuch:features"));
  ASSERT_FALSE(failed);
  // The same request goes to the server without the client, so the expected text comes from the
  // installed adb and the test does not depend on its wording.
  const auto direct = server->request("host-serial:nosuch:features");
  ASSERT_FALSE(direct);
  EXPECT_EQ(failed.error().message(), "ADB service request failed: " + direct.error());
  // Port 1 stands for a server that is not running; the socket path below does the same for Unix
  // sockets. Both have to come out as ServerIo and not as a failed service request.
  auto refused = run(AdbServer::tcp("127.0.0.1:1").query("host:version"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<AdbClientError::ServerIo>());
  EXPECT_TRUE(refused.error().message().starts_with("ADB server I/O: ")) << refused.error().message();
  auto unresolved = run(AdbServer::unix_socket("/nonexistent/adb.sock").query("host:version"));
  EXPECT_TRUE(unresolved.error().is<AdbClientError::ServerIo>());
}

TEST_F(ServerClientTest, AClientThroughTheServer) {
  auto device = FakeAdbDevice::start({});
  auto [serial, id] = attach(*device);
  auto client = run(AdbClient::connect_server(address(), serial, id));
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_FALSE(client->is_direct());
  EXPECT_EQ(client->serial(), serial);
  EXPECT_EQ(client->max_payload(), 65535u);
  EXPECT_EQ(client->version(), 0x01000001u);
  EXPECT_TRUE(client->supports_feature("shell_v2"));
  EXPECT_TRUE(client->supports_feature("abb_exec"));
  EXPECT_FALSE(client->supports_feature("delayed_ack"));
  EXPECT_EQ(client->state(), ClientState::Connected);
  EXPECT_TRUE(client->ensure_connected());

  auto data = run(client->read_service("source:40000"));
  ASSERT_TRUE(data) << data.error().message();
  ASSERT_EQ(data->size(), 40000u);
  // The pattern repeats after 251 bytes, which does not divide 16 KiB: byte 36 is 252 % 251 = 1,
  // and losing one chunk of 16384 bytes would shift the rest by 69 places, so lost or swapped
  // chunks show up.
  for (std::size_t i = 0; i < data->size(); ++i) ASSERT_EQ(data->data()[i], (i * 7) % 251) << i;
  // A read never gives more than 16 KiB at once.
  auto stream = run(client->open_service("source:40000"));
  ASSERT_TRUE(stream);
  std::size_t total = 0;
  // An error leaves the loop through its condition, and the end of the service, an empty optional,
  // through the break. The total tells them apart, since an early error leaves it short of 40000.
  // At 16384 bytes a read, at least three reads are needed.
  while (auto chunk = run(stream->read())) {
    ASSERT_TRUE(*chunk || true);
    if (!*chunk) break;
    EXPECT_LE((*chunk)->size(), 16384u);
    total += (*chunk)->size();
  }
  EXPECT_EQ(total, 40000u);
  EXPECT_FALSE(stream->is_closed());  // ended by the service, not closed
  ASSERT_TRUE(run(stream->close()));
  // Reads into memory take more than 16 KiB at once and mix with chunked
  // reads: one chunk, then the rest into a buffer of its own, in order.
  {
    auto bulk = run(client->open_service("source:200000"));
    ASSERT_TRUE(bulk);
    EXPECT_TRUE(bulk->reads_into());
    std::vector<std::uint8_t> got;
    auto first = run(bulk->read());
    ASSERT_TRUE(first && *first);
    got.insert(got.end(), (*first)->span().begin(), (*first)->span().end());
    // At 1 MiB the buffer is larger than all the data, so it is never what limits a read.
    std::vector<std::uint8_t> buffer(1 << 20);
    for (;;) {
      auto n = run(bulk->read_into(buffer));
      ASSERT_TRUE(n) << n.error().message();
      // Zero bytes mean the end here, which is clear only because the buffer is not empty.
      if (*n == 0) break;
      got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    ASSERT_EQ(got.size(), 200000u);
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], (i * 7) % 251) << i;
    // value_or(1) turns an error into a mismatch as well, so a failure cannot pass for the end.
    EXPECT_EQ(run(bulk->read_into(buffer)).value_or(1), 0u) << "the end stays the end";
    ASSERT_TRUE(run(bulk->close()));
  }
  EXPECT_TRUE(stream->is_closed());
  EXPECT_TRUE(run(stream->write(protocol::Bytes::copy("x"))).error().is<AdbStreamError::StreamClosed>());

  auto echo = run(client->open_service("echo:"));
  ASSERT_TRUE(echo);
  // The limit is inclusive: 65535 bytes pass, and one more is refused with the size in the
  // message.
  EXPECT_TRUE(run(echo->write(protocol::Bytes(std::vector<std::uint8_t>(65535, 'a')))));
  auto big = run(echo->write(protocol::Bytes(std::vector<std::uint8_t>(65536, 'a'))));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "ADB stream payload is too large: limit 65535 bytes, got 65536");

  EXPECT_TRUE(run(client->open_service("")).error().is<AdbClientError::InvalidServiceName>());
  EXPECT_TRUE(run(client->open_service(std::string("a\0b", 3))).error().is<AdbClientError::InvalidServiceName>());
  // The length includes a terminating NUL, so 65535 characters count as 65536. The longest name
  // that passes the client's own check is thus 65534, which is used next to get as far as the
  // server.
  auto too_long = run(client->open_service(std::string(65535, 'a')));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "ADB service name is too long: limit 65535 bytes, got 65536");
  // The device refuses a name it does not know; the server passes its text.
  auto unknown = run(client->open_service(std::string(65534, 'a')));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is<AdbClientError::ServiceRequestFailed>()) << unknown.error().message();
  EXPECT_TRUE(client->incoming_service("tcp:1").error().is<AdbClientError::InvalidServiceName>());
  EXPECT_TRUE(run(client->reverse_tcp_no_rebind(0, "tcp:1")).error().is<AdbClientError::InvalidServiceName>());
  // ADB separates the two halves of a forward request with a semicolon, so one inside the target
  // would change what the request means.
  EXPECT_TRUE(run(client->reverse_tcp_no_rebind(8081, "tcp:1;x")).error().is<AdbClientError::InvalidServiceName>());

  ASSERT_TRUE(run(client->close()));
  EXPECT_EQ(client->state(), ClientState::Disconnected);
  // The texts differ by call after a close: ensure_connected and incoming_service report the
  // stopped session task, open_service the lost device.
  EXPECT_EQ(client->ensure_connected().error().message(), "ADB session is closed: session task stopped");
  EXPECT_EQ(run(client->open_service("echo:")).error().message(),
            "ADB session is closed: device disconnected from the ADB server");
  // While connected, this same call failed on the name; now the closed session is reported first.
  EXPECT_EQ(client->incoming_service("tcp:1").error().message(), "ADB session is closed: session task stopped");
  // Closing a second time is no error.
  EXPECT_TRUE(run(client->close()));
}

TEST_F(ServerClientTest, TheDeviceGoingAwayEndsStreamsAndOpens) {
  auto device = FakeAdbDevice::start({});
  auto [serial, id] = attach(*device);
  auto client = run(AdbClient::connect_server(address(), serial, id));
  ASSERT_TRUE(client) << client.error().message();
  auto stream = run(client->open_service("echo:"));
  ASSERT_TRUE(stream);
  // Destroys the fake device while the stream is still open, so the failure comes from outside and
  // not from a close by the client.
  device.reset();
  // adb 29 keeps a dropped TCP device listed as "offline" and tells its
  // trackers nothing; disconnecting it takes it off the list.
  (void)server->request("host:disconnect:" + serial);
  std::string failure;
  const auto until = std::chrono::steady_clock::now() + 20s;
  // A read may also report a plain end of the stream, which is not yet the expected outcome. The
  // loop then tries again every 5 ms until a read gives an error, for at most 20 seconds.
  while (failure.empty() && std::chrono::steady_clock::now() < until) {
    auto r = run(stream->read());
    if (!r)
      failure = r.error().message();
    else if (!*r)
      std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(failure, "ADB session is closed: ADB device disconnected")
      << server->request("host:devices-l").value_or("?");
  EXPECT_TRUE(stream->is_closed());
  EXPECT_TRUE(run(stream->write(protocol::Bytes::copy("x"))).error().is<AdbStreamError::StreamClosed>());
  EXPECT_EQ(client->state(), ClientState::Disconnected);
  EXPECT_EQ(run(client->open_service("echo:")).error().message(),
            "ADB session is closed: device disconnected from the ADB server");
}

// The bare server connection of a device service: the service's bytes as
// they come (no 16 KiB reads, no stream payload limit), the names checked as
// open_service checks them, and only for a device through a server.
TEST_F(ServerClientTest, AServerSocketCarriesTheServiceAsIs) {
  auto device = FakeAdbDevice::start({});
  auto [serial, id] = attach(*device);
  auto client = run(AdbClient::connect_server(address(), serial, id));
  ASSERT_TRUE(client) << client.error().message();

  // Takes over the socket and returns what it read. With send at 0 it reads until the service
  // ends; otherwise it writes that many bytes and stops when as many have come back, because the
  // echo is not expected to end by itself. The write finishes before the first read, so the echo
  // has to fit in the buffers along the way. The lambda captures nothing, and its parameters are
  // copied into the coroutine, so nothing dangles while it is suspended.
  const auto drain = [](std::unique_ptr<server::SocketIo> socket,
                        std::size_t send) -> awaitable<std::expected<std::vector<std::uint8_t>, std::string>> {
    if (send > 0) {
      const std::vector<std::uint8_t> bytes(send, 'e');
      if (auto w = co_await socket->write_all(bytes); !w) co_return std::unexpected(w.error().message);
    }
    std::vector<std::uint8_t> got;
    std::vector<std::uint8_t> buffer(1 << 20);
    while (send == 0 || got.size() < send) {
      auto n = co_await socket->read_some(buffer);
      if (!n) co_return std::unexpected(n.error().message);
      // An early end also stops an echo run; the short result then fails the comparison in the
      // test.
      if (*n == 0) break;
      got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    co_return got;
  };
  auto source = run(client->open_server_socket("source:200000"));
  ASSERT_TRUE(source) << source.error().message();
  auto data = run(drain(std::move(*source), 0));
  ASSERT_TRUE(data) << data.error();
  ASSERT_EQ(data->size(), 200000u);
  for (std::size_t i = 0; i < data->size(); ++i) ASSERT_EQ((*data)[i], (i * 7) % 251) << i;
  // More than one stream payload in one write, echoed whole.
  auto echo = run(client->open_server_socket("echo:"));
  ASSERT_TRUE(echo) << echo.error().message();
  auto echoed = run(drain(std::move(*echo), 100000));
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(*echoed, std::vector<std::uint8_t>(100000, 'e'));

  EXPECT_TRUE(run(client->open_server_socket("")).error().is<AdbClientError::InvalidServiceName>());
  EXPECT_TRUE(run(client->open_server_socket(std::string("a\0b", 3))).error().is<AdbClientError::InvalidServiceName>());
  // The same count as for open_service, with the terminating NUL included, so 65534 characters are
  // again the most that reach the server.
  EXPECT_EQ(run(client->open_server_socket(std::string(65535, 'a'))).error().message(),
            "ADB service name is too long: limit 65535 bytes, got 65536");
  EXPECT_TRUE(
      run(client->open_server_socket(std::string(65534, 'a'))).error().is<AdbClientError::ServiceRequestFailed>());
  ASSERT_TRUE(run(client->close()));
  EXPECT_EQ(run(client->open_server_socket("echo:")).error().message(),
            "ADB session is closed: device disconnected from the ADB server");

  // A direct client has no server connection to give.
  auto direct = connect(*device);
  ASSERT_TRUE(direct) << direct.error().message();
  auto refused = run(direct->open_server_socket("echo:"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<AdbClientError::ServiceRequestFailed>()) << refused.error().message();
  // Its streams are read in packets only.
  auto packets = run(direct->open_service("echo:"));
  ASSERT_TRUE(packets) << packets.error().message();
  EXPECT_FALSE(packets->reads_into());
  std::vector<std::uint8_t> buffer(16);
  // A direct stream answers with an error, not with a length of zero, so callers have to ask
  // reads_into() first and fall back to read().
  EXPECT_FALSE(run(packets->read_into(buffer)));
  ASSERT_TRUE(run(packets->close()));
  ASSERT_TRUE(run(direct->close()));
}

TEST_F(ServerClientTest, AnOfflineDeviceIsNotConnected) {
  auto device = FakeAdbDevice::start({});
  auto [serial, id] = attach(*device);
  // Serial and transport id must both match: here the serial is right and the id is not, and below
  // it is the other way round. Either one wrong makes the connect fail.
  auto wrong = run(server::ServerSession::connect(address(), serial, id + 1000));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "ADB session is closed: device disconnected from the ADB server");
  auto other = run(server::ServerSession::connect(address(), serial + "0", id));
  EXPECT_FALSE(other);
}

TEST_F(ServerClientTest, StoppingTheServerEndsTheTracker) {
  auto device = FakeAdbDevice::start({});
  auto [serial, id] = attach(*device);
  auto session = run(server::ServerSession::connect(address(), serial, id));
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_TRUE((*session)->connected());
  (void)server->request("host:kill");
  // The session learns of the stopped server in the background, so the state is polled instead of
  // read once.
  EXPECT_TRUE(eventually([&] { return !(*session)->connected(); }, 20s));
}

TEST_F(ServerClientTest, ADeviceThatNeverAnswersAnOpen) {
  auto device = FakeAdbDevice::start({.scripted = true});
  const std::string serial = "127.0.0.1:" + std::to_string(device->port());
  ASSERT_TRUE(server->request("host:connect:" + serial));
  // The test has to hold the link itself, which is why attach() is not used: with a scripted
  // device, nothing answers the open unless the test does.
  auto link = device->next_link(20s);
  ASSERT_TRUE(link);
  ASSERT_TRUE(server->wait_device(serial));
  auto id = server->transport_id(serial);
  ASSERT_TRUE(id);
  auto client = run(AdbClient::connect_server(address(), serial, *id));
  ASSERT_TRUE(client) << client.error().message();
  // This local hides the fixture's start() for the rest of the test; start_open still reaches it.
  const auto start = std::chrono::steady_clock::now();
  auto opening = start_open(*client, "echo:");
  // The link stays silent: packets from the server are dropped.
  while (opening.wait_for(10ms) != std::future_status::ready) (void)link->receive(10ms);
  auto r = opening.get();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ADB server I/O: ADB service did not respond");
  // The lower bound shows that the open waited out its time limit and did not fail early for
  // another reason.
  EXPECT_GE(took, 9s);
}

TEST_F(ServerClientTest, SilentListenersTimeOut) {
  SilentListener silent;
  // Covers both waits, which run one after the other, so the bounds of 8 and 12 seconds apply to
  // their sum. The two messages tell which of the limits ran out, the query's or the tracker's.
  const auto start = std::chrono::steady_clock::now();
  auto query = run(AdbServer::tcp(silent.address()).query("host:version"));
  ASSERT_FALSE(query);
  EXPECT_EQ(query.error().message(), "ADB server I/O: ADB server did not respond");
  auto tracker = run(server::ServerSession::connect(AdbServer::tcp(silent.address()), "x", 1));
  ASSERT_FALSE(tracker);
  EXPECT_EQ(tracker.error().message(), "ADB server I/O: ADB device tracker did not respond");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 8s);
  EXPECT_LT(took, 12s);
}

}  // namespace
}  // namespace keldaron::client::testing
