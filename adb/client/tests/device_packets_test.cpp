// The router against a scripted device: what it answers to each kind of
// device misbehaviour, and which faults end the session.
#include "adb_test.hpp"

namespace keldaron::client::testing {
namespace {

using protocol::Bytes;
using wire::Packet;

class DevicePacketsTest : public AdbTest {
 protected:
  void connect_scripted(ConnectConfig config = {}, FakeAdbDevice::Options options = {},
                        keldaron::testing::TcpTransport::Options transport = {}) {
    options.scripted = true;
    device = FakeAdbDevice::start(options);
    auto c = connect(*device, config, {test_key()}, transport);
    ASSERT_TRUE(c) << c.error().message();
    client.emplace(std::move(*c));
    link = device->next_link();
    ASSERT_TRUE(link);
  }

  // The host opens `name`; the device accepts it as `device_id`.
  AdbStream open(const std::string& name, std::uint32_t device_id, std::string okay_payload = {}) {
    auto pending = start(client->open_service(name));
    auto p = link->receive();
    EXPECT_TRUE(p && p->command == wire::kOpen);
    EXPECT_EQ(p->data, name + '\0');
    link->send({wire::kOkay, device_id, p->arg0, std::move(okay_payload)});
    auto stream = pending.get();
    EXPECT_TRUE(stream) << stream.error().message();
    return *stream;
  }

  // The next packet from the host, which must be `want`.
  void expect_packet(const Packet& want) {
    auto p = link->receive();
    ASSERT_TRUE(p) << "no packet; " << client->current_session_error().message();
    EXPECT_EQ(p->command, want.command);
    EXPECT_EQ(p->arg0, want.arg0);
    EXPECT_EQ(p->arg1, want.arg1);
    EXPECT_EQ(p->data, want.data);
  }

  // The session goes on: an OKAY for a stream nobody has is still answered.
  void expect_session_goes_on() {
    link->send({wire::kOkay, 4242, 999, client->supports_feature("delayed_ack") ? wire::le32(0) : std::string()});
    expect_packet({wire::kClse, 0, 4242, {}});
    EXPECT_EQ(client->state(), ClientState::Connected);
  }

  std::unique_ptr<FakeAdbDevice> device;
  std::optional<AdbClient> client;
  std::unique_ptr<FakeAdbLink> link;
};

TEST_F(DevicePacketsTest, OpenedStreamsGetTheIdsTheDeviceGave) {
  connect_scripted();
  auto stream = open("shell:", 7);
  EXPECT_EQ(stream.local_id(), 1u);
  EXPECT_EQ(stream.remote_id(), 7u);
  auto written = start(stream.write(Bytes::copy("hello")));
  expect_packet({wire::kWrte, 1, 7, "hello"});
  // Without delayed acknowledgement the write returns with the OKAY.
  EXPECT_EQ(written.wait_for(50ms), std::future_status::timeout);
  link->send({wire::kOkay, 7, 1, {}});
  EXPECT_TRUE(written.get());
  link->send({wire::kWrte, 7, 1, "data"});
  auto chunk = run(stream.read());
  ASSERT_TRUE(chunk && *chunk);
  EXPECT_EQ((*chunk)->text(), "data");
  expect_packet({wire::kOkay, 1, 7, {}});
}

TEST_F(DevicePacketsTest, StreamRulesBrokenByTheDeviceAreAnsweredWithClose) {
  connect_scripted();
  // Ids that match no stream.
  link->send({wire::kOkay, 7, 99, {}});
  expect_packet({wire::kClse, 0, 7, {}});
  link->send({wire::kOkay, 7, 0, {}});
  expect_packet({wire::kClse, 0, 7, {}});
  link->send({wire::kWrte, 8, 99, "x"});
  expect_packet({wire::kClse, 0, 8, {}});
  link->send({wire::kWrte, 8, 0, "x"});
  expect_packet({wire::kClse, 0, 8, {}});
  link->send({wire::kClse, 8, 99, {}});

  // Device id 0 for a live stream closes it as invalid.
  auto a = open("a:", 20);
  link->send({wire::kOkay, 0, a.local_id(), {}});
  expect_packet({wire::kClse, a.local_id(), 0, {}});
  EXPECT_TRUE(a.is_closed());
  EXPECT_EQ(run(a.write(Bytes::copy("x"))).error().message(), "ADB peer closed the stream");

  // A second WRTE before the host's OKAY breaks the one-at-a-time rule.
  auto b = open("b:", 21);
  link->send({wire::kWrte, 21, b.local_id(), "one"});
  link->send({wire::kWrte, 21, b.local_id(), "two"});
  expect_packet({wire::kClse, b.local_id(), 21, {}});
  EXPECT_TRUE(b.is_closed());
  expect_session_goes_on();
}

TEST_F(DevicePacketsTest, ADeviceCloseAnswersTheOpenerAndTheStream) {
  connect_scripted();
  auto pending = start(client->open_service("refused:"));
  auto p = link->receive();
  ASSERT_TRUE(p);
  link->send({wire::kClse, 0, p->arg0, {}});
  auto refused = pending.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "ADB peer rejected stream " + std::to_string(p->arg0));
  expect_session_goes_on();  // and no CLSE went back

  auto s = open("c:", 30);
  link->send({wire::kClse, 30, s.local_id(), {}});
  expect_packet({wire::kClse, s.local_id(), 30, {}});
  EXPECT_TRUE(s.is_closed());
  auto end = run(s.read());
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  EXPECT_TRUE(run(s.close()));
  expect_session_goes_on();
}

TEST_F(DevicePacketsTest, AnAbandonedOpenIsClosedWhenTheDeviceAccepts) {
  connect_scripted();
  auto abandoned = run(tarno::kernel::with_timeout(50ms, client->open_service("slow:")));
  EXPECT_FALSE(abandoned);
  auto p = link->receive();
  ASSERT_TRUE(p);
  link->send({wire::kOkay, 40, p->arg0, {}});
  expect_packet({wire::kClse, p->arg0, 40, {}});
  expect_session_goes_on();
}

TEST_F(DevicePacketsTest, DelayedAckWindowsAndCredit) {
  connect_scripted({.delayed_ack = true, .delayed_ack_window = 1000});
  EXPECT_TRUE(client->supports_feature("delayed_ack"));
  auto pending = start(client->open_service("w:"));
  auto p = link->receive();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->arg1, 1000u);  // the host's receive window in its OPEN
  link->send({wire::kOkay, 50, p->arg0, wire::le32(100)});
  auto s = pending.get();
  ASSERT_TRUE(s);

  // 100 bytes of credit: a 200-byte write waits, then goes out whole.
  auto big = start(s->write(Bytes(std::vector<std::uint8_t>(200, 'x'))));
  EXPECT_FALSE(link->receive(100ms));
  link->send({wire::kOkay, 50, s->local_id(), wire::le32(100)});
  expect_packet({wire::kWrte, s->local_id(), 50, std::string(200, 'x')});
  EXPECT_TRUE(big.get());

  // Filling the window exactly is accepted; one byte more closes the stream.
  link->send({wire::kWrte, 50, s->local_id(), std::string(600, 'a')});
  link->send({wire::kWrte, 50, s->local_id(), std::string(400, 'b')});
  auto first = run(s->read());
  ASSERT_TRUE(first && *first);
  expect_packet({wire::kOkay, s->local_id(), 50, wire::le32(600)});
  link->send({wire::kWrte, 50, s->local_id(), std::string(601, 'c')});
  expect_packet({wire::kClse, s->local_id(), 50, {}});
  EXPECT_TRUE(s->is_closed());
  expect_session_goes_on();
}

TEST_F(DevicePacketsTest, AWriterWaitingForCreditLearnsOfTheDevicesClose) {
  connect_scripted({.delayed_ack = true});
  auto s = open("w:", 60, wire::le32(10));
  auto waiting = start(s.write(Bytes(std::vector<std::uint8_t>(11, 'x'))));
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  link->send({wire::kClse, 60, s.local_id(), {}});
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ADB peer closed the stream");
}

TEST_F(DevicePacketsTest, ChunksLeftWhenTheDeviceClosesAreStillAcknowledged) {
  connect_scripted({.delayed_ack = true});
  auto s = open("two:", 70, wire::le32(1000));
  link->send({wire::kWrte, 70, s.local_id(), "first"});
  link->send({wire::kWrte, 70, s.local_id(), "second"});
  link->send({wire::kClse, 70, s.local_id(), {}});
  expect_packet({wire::kClse, s.local_id(), 70, {}});
  EXPECT_TRUE(s.is_closed());
  for (std::string want : {"first", "second"}) {
    auto chunk = run(s.read());
    ASSERT_TRUE(chunk && *chunk);
    EXPECT_EQ((*chunk)->text(), want);
    expect_packet({wire::kOkay, s.local_id(), 70, wire::le32(static_cast<std::uint32_t>(want.size()))});
  }
  auto end = run(s.read());
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST_F(DevicePacketsTest, ALocallyClosedStreamRefusesItsQueuedChunk) {
  connect_scripted();
  auto s = open("q:", 75);
  link->send({wire::kWrte, 75, s.local_id(), "unread"});
  expect_session_goes_on();
  EXPECT_TRUE(run(s.close()));
  expect_packet({wire::kClse, s.local_id(), 75, {}});
  EXPECT_TRUE(s.is_closed());
  EXPECT_EQ(run(s.read()).error().message(), "ADB stream is closed");
  auto end = run(s.read());
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  EXPECT_FALSE(link->receive(50ms));  // no OKAY for the refused chunk
}

TEST_F(DevicePacketsTest, ReleasingAStreamSendsOneClose) {
  connect_scripted();
  {
    auto s = open("r:", 80);
    auto copy = s;
  }
  expect_packet({wire::kClse, 1, 80, {}});
  expect_session_goes_on();
}

TEST_F(DevicePacketsTest, DeviceOpensAreAcceptedOnlyWhenServable) {
  connect_scripted();
  auto service = client->incoming_service("tcp:8080");
  ASSERT_TRUE(service);
  EXPECT_EQ(client->incoming_service("tcp:8080").error().message(),
            "ADB service request failed: incoming service is already registered");
  const std::string name = std::string("tcp:8080") + '\0';
  struct Refusal {
    Packet open;
    bool answered;
  };
  const Refusal refusals[] = {
      {{wire::kOpen, 90, 0, std::string("tcp:9999") + '\0'}, true},  // not registered
      {{wire::kOpen, 91, 5, name}, true},                            // a window without delayed ack
      {{wire::kOpen, 92, 0, "tcp:8080"}, true},                      // no NUL
      {{wire::kOpen, 93, 0, ""}, true},                              // empty
      {{wire::kOpen, 94, 0, std::string("bad\xff") + '\0'}, true},   // not UTF-8
      {{wire::kOpen, 0, 0, name}, false},                            // device id 0: nothing to answer
  };
  for (auto& r : refusals) {
    link->send(r.open);
    if (r.answered) expect_packet({wire::kClse, 0, r.open.arg0, {}});
  }
  expect_session_goes_on();

  // Four wait untaken; a fifth is refused; taking one makes room again.
  for (std::uint32_t id = 100; id < 104; ++id) {
    link->send({wire::kOpen, id, 0, name});
    auto okay = link->receive();
    ASSERT_TRUE(okay);
    EXPECT_EQ(okay->command, wire::kOkay);
    EXPECT_EQ(okay->arg1, id);
    EXPECT_TRUE(okay->data.empty());
  }
  link->send({wire::kOpen, 104, 0, name});
  expect_packet({wire::kClse, 0, 104, {}});
  link->send({wire::kOpen, 100, 0, name});  // an id already in use
  expect_packet({wire::kClse, 0, 100, {}});
  auto first = run(service->next());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->remote_id(), 100u);
  link->send({wire::kOpen, 105, 0, name});
  auto okay = link->receive();
  ASSERT_TRUE(okay);
  EXPECT_EQ(okay->command, wire::kOkay);

  // The device's stream works both ways.
  link->send({wire::kWrte, 100, first->local_id(), "ping"});
  auto ping = run(first->read());
  ASSERT_TRUE(ping && *ping);
  EXPECT_EQ((*ping)->text(), "ping");
  expect_packet({wire::kOkay, first->local_id(), 100, {}});
}

TEST_F(DevicePacketsTest, DeviceOpenWindowUnderDelayedAck) {
  const std::pair<std::uint32_t, std::uint32_t> table[] = {{4096, 262144}, {1048576, 1048576}};
  for (auto [max_payload, window] : table) {
    connect_scripted({.delayed_ack = true}, {.max_payload = max_payload});
    auto service = client->incoming_service("reverse:");
    ASSERT_TRUE(service);
    const std::string name = std::string("reverse:") + '\0';
    link->send({wire::kOpen, 200, 0, name});  // no window under delayed ack
    expect_packet({wire::kClse, 0, 200, {}});
    link->send({wire::kOpen, 201, 5000, name});
    auto okay = link->receive();
    ASSERT_TRUE(okay);
    EXPECT_EQ(okay->command, wire::kOkay);
    EXPECT_EQ(okay->data, wire::le32(window)) << max_payload;
    auto stream = run(service->next());
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->max_payload(), max_payload);
  }
}

TEST_F(DevicePacketsTest, PacketFaultsEndTheSession) {
  struct Case {
    ConnectConfig config;
    std::function<Packet(std::uint32_t local)> packet;
    std::string reason;
  };
  const Case table[] = {
      {{},
       [](std::uint32_t l) {
         return Packet{wire::kOkay, 9, l, "abcd"};
       },
       "ADB OKAY packet contains an unexpected payload of 4 bytes"},
      {{.delayed_ack = true},
       [](std::uint32_t l) {
         return Packet{wire::kOkay, 9, l, "ab"};
       },
       "ADB delayed-ack packet does not contain a byte count"},
      {{},
       [](std::uint32_t l) {
         return Packet{wire::kClse, 9, l, "x"};
       },
       "ADB Close packet contains an unexpected payload"},
      {{},
       [](std::uint32_t) {
         return Packet{wire::kCnxn, 0x01000000, 4096, "device::"};
       },
       "unexpected ADB packet after connection: Connect"},
      {{},
       [](std::uint32_t) {
         return Packet{wire::kAuth, 1, 0, std::string(20, 't')};
       },
       "unexpected ADB packet after connection: Auth"},
  };
  for (auto& c : table) {
    connect_scripted(c.config);
    auto s = open("f:", 9, c.config.delayed_ack ? wire::le32(100) : std::string());
    link->send(c.packet(s.local_id()));
    EXPECT_EQ(session_end(*client), "ADB session is closed: " + c.reason);
    EXPECT_TRUE(s.is_closed());
    EXPECT_EQ(run(s.read()).error().message(), "ADB session is closed: " + c.reason);
    EXPECT_TRUE(link->wait_closed());
  }
}

TEST_F(DevicePacketsTest, BadFramingIsRefusedAndNothingAfterItIsData) {
  const std::pair<std::string, std::string> table[] = {
      {wire::encode({wire::kWrte, 9, 1, "late"}, std::nullopt, 0x12345678),
       "invalid ADB magic: expected 0xbaabada8, got 0x12345678"},
      {wire::encode({wire::kWrte, 9, 1, "late"}, 1), "ADB checksum mismatch: expected 0x00000001, got 0x000001a6"},
      {wire::encode({wire::kWrte, 9, 1, ""}, 0, std::nullopt, 1048577),
       "ADB payload is too large: 1048577 bytes exceeds the 1048576-byte limit"},
  };
  for (auto& [bytes, reason] : table) {
    connect_scripted();
    auto s = open("f:", 9);
    // The bad packet, then a good one that must not reach the reader.
    link->send_raw(bytes + wire::encode({wire::kWrte, 9, s.local_id(), "after"}));
    auto r = run(s.read());
    ASSERT_FALSE(r) << reason;
    EXPECT_EQ(r.error().message(), "ADB session is closed: " + reason);
    EXPECT_EQ(session_end(*client), "ADB session is closed: " + reason);
  }
}

TEST_F(DevicePacketsTest, AReadTimeoutKeepsTheSession) {
  device = FakeAdbDevice::start({.scripted = true});
  auto t = run(keldaron::testing::TcpTransport::connect("127.0.0.1", device->port()));
  ASSERT_TRUE(t);
  auto timeout = (*t)->read_timeout_control();
  auto c = run(AdbClient::connect(std::move(*t), test_key()));
  ASSERT_TRUE(c);
  client.emplace(std::move(*c));
  link = device->next_link();
  ASSERT_TRUE(link);
  // Reads now time out every millisecond; the router reads again each time.
  timeout->store(std::chrono::nanoseconds(1ms).count());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(client->state(), ClientState::Connected);
  auto s = open("t:", 11);
  link->send({wire::kWrte, 11, s.local_id(), "still"});
  auto chunk = run(s.read());
  ASSERT_TRUE(chunk && *chunk);
  EXPECT_EQ((*chunk)->text(), "still");
}

TEST_F(DevicePacketsTest, AWriterWhoseLinkFailsGetsTheSessionsReason) {
  connect_scripted({.delayed_ack = true});
  auto s = open("w:", 13, wire::le32(64u << 20));
  link.reset();  // the device is gone, unread data and all
  std::optional<AdbStreamError> failed;
  for (int i = 0; i < 64 && !failed; ++i) {
    auto r = run(s.write(Bytes(std::vector<std::uint8_t>(1 << 20, 'x'))));
    if (!r) failed = r.error();
  }
  ASSERT_TRUE(failed);
  const auto reason = session_end(*client);
  EXPECT_TRUE(reason.starts_with("ADB session is closed: ADB transport ")) << reason;
  EXPECT_EQ(failed->message(), reason);
}

TEST_F(DevicePacketsTest, ALinkThatEndsFailsEveryStream) {
  connect_scripted();
  auto s = open("e:", 12);
  link->shutdown();
  EXPECT_EQ(session_end(*client), "ADB session is closed: ADB transport connection closed during read");
  EXPECT_EQ(run(s.write(Bytes::copy("x"))).error().message(),
            "ADB session is closed: ADB transport connection closed during read");
  EXPECT_EQ(run(client->open_service("x:")).error().message(),
            "ADB session is closed: ADB transport connection closed during read");
  EXPECT_EQ(run(client->close()).error().message(),
            "ADB session is closed: ADB transport connection closed during read");
}

}  // namespace
}  // namespace keldaron::client::testing
