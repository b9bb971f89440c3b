// Streams over the fake device's built-in services, with and without
// delayed acknowledgement.
#include "adb_test.hpp"

namespace keldaron::client::testing {
namespace {

using protocol::Bytes;

std::string pattern(std::uint64_t offset, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(((offset + i) * 7) % 251);
  return out;
}

// Everything the stream sends until its end.
awaitable<std::expected<std::string, AdbStreamError>> read_all(AdbStream stream) {
  std::string out;
  for (;;) {
    auto chunk = co_await stream.read();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) co_return out;
    out += (*chunk)->text();
  }
}

awaitable<std::expected<void, AdbStreamError>> write_all(AdbStream stream, std::string data) {
  for (std::size_t at = 0; at < data.size(); at += stream.max_payload()) {
    auto piece = Bytes::copy(std::string_view(data).substr(at, stream.max_payload()));
    if (auto w = co_await stream.write(std::move(piece)); !w) co_return w;
  }
  co_return std::expected<void, AdbStreamError>{};
}

class StreamTest : public AdbTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool delayed() const { return GetParam(); }
  ConnectConfig config() const { return {.delayed_ack = delayed()}; }
};

TEST_P(StreamTest, TheDelayedAckFeatureIsAgreedOnlyWhenAsked) {
  auto device = FakeAdbDevice::start({});
  auto client = connect(*device, config());
  ASSERT_TRUE(client);
  EXPECT_EQ(client->supports_feature("delayed_ack"), delayed());
}

TEST_P(StreamTest, MegabyteWritesComeBackFromEcho) {
  auto device = FakeAdbDevice::start({});
  auto client = connect(*device, config());
  ASSERT_TRUE(client);
  auto stream = run(client->open_service("echo:"));
  ASSERT_TRUE(stream) << stream.error().message();
  const std::string data = pattern(3, 3 * protocol::kMaxPayload + 17);
  auto writing = start(write_all(*stream, data));
  std::string back;
  while (back.size() < data.size()) {
    auto chunk = run(stream->read());
    ASSERT_TRUE(chunk) << chunk.error().message();
    ASSERT_TRUE(*chunk) << back.size();
    EXPECT_LE((*chunk)->size(), protocol::kMaxPayload);
    back += (*chunk)->text();
  }
  EXPECT_TRUE(writing.get());
  EXPECT_TRUE(back == data);
  auto over = run(stream->write(Bytes(std::vector<std::uint8_t>(protocol::kMaxPayload + 1))));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "ADB stream payload is too large: limit 1048576 bytes, got 1048577");
  EXPECT_TRUE(run(stream->close()));
  EXPECT_TRUE(stream->is_closed());
  EXPECT_TRUE(run(stream->close()));
  auto after = run(stream->write(Bytes::copy("x")));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "ADB stream is closed");
}

TEST_P(StreamTest, ASinkCountsWhatWasWritten) {
  auto device = FakeAdbDevice::start({});
  auto client = connect(*device, config());
  ASSERT_TRUE(client);
  const std::string data = pattern(0, 5 * protocol::kMaxPayload);
  auto stream = run(client->open_service("sink:" + std::to_string(data.size())));
  ASSERT_TRUE(stream);
  auto written = run(write_all(*stream, data));
  EXPECT_TRUE(written) << written.error().message() << " / " << client->current_session_error().message();
  auto reply = run(read_all(*stream));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, std::to_string(data.size()) + " " + std::to_string(wire::byte_sum(data)));
}

TEST_P(StreamTest, ASourceIsReadToItsEnd) {
  auto device = FakeAdbDevice::start({});
  auto client = connect(*device, config());
  ASSERT_TRUE(client);
  const std::size_t n = 4 * protocol::kMaxPayload + 5;
  auto stream = run(client->open_service("source:" + std::to_string(n)));
  ASSERT_TRUE(stream);
  auto got = run(read_all(*stream));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got == pattern(0, n));
  EXPECT_TRUE(stream->is_closed());
  // Closing after the device closed sends nothing and succeeds.
  EXPECT_TRUE(run(stream->close()));
}

TEST_P(StreamTest, IdsAreHandedOutInTurnAndExhaust) {
  auto device = FakeAdbDevice::start({});
  auto client = connect(*device, {.delayed_ack = delayed(), .last_local_id = 3});
  ASSERT_TRUE(client);
  std::vector<AdbStream> streams;
  for (std::uint32_t want : {1, 2, 3}) {
    auto s = run(client->open_service("echo:"));
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->local_id(), want);
    streams.push_back(*s);
  }
  auto exhausted = run(client->open_service("echo:"));
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().message(), "ADB local stream identifiers are exhausted");
  EXPECT_EQ(device->opened_services().size(), 3u);
  EXPECT_TRUE(run(streams[1].close()));
  auto reused = run(client->open_service("echo:"));
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->local_id(), 2u);
}

TEST_P(StreamTest, ARefusedOpenIsStreamRejected) {
  auto device = FakeAdbDevice::start({});
  auto client = connect(*device, config());
  ASSERT_TRUE(client);
  auto refused = run(client->open_service("no-such-service:"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "ADB peer rejected stream 1");
  auto empty = run(client->open_service(""));
  EXPECT_EQ(empty.error().message(), "invalid ADB service name");
  auto nul = run(client->open_service(std::string("a\0b", 3)));
  EXPECT_EQ(nul.error().message(), "invalid ADB service name");
  auto max = run(client->open_service(std::string(protocol::kMaxPayload, 'x')));
  EXPECT_EQ(max.error().message(), "ADB service name is too long: limit 1048576 bytes, got 1048577");
}

TEST_P(StreamTest, ReleasingEverythingClosesTheLink) {
  auto device = FakeAdbDevice::start({});
  {
    auto client = connect(*device, config());
    ASSERT_TRUE(client);
    auto stream = run(client->open_service("echo:"));
    ASSERT_TRUE(stream);
    auto moved = std::move(*client);
    (void)moved;
  }
  EXPECT_TRUE(device->wait_links_closed(1));
}

TEST_P(StreamTest, AStreamKeepsTheSessionUntilReleased) {
  auto device = FakeAdbDevice::start({});
  std::optional<AdbStream> stream;
  {
    auto client = connect(*device, config());
    ASSERT_TRUE(client);
    auto s = run(client->open_service("echo:"));
    ASSERT_TRUE(s);
    stream = *s;
  }
  EXPECT_FALSE(device->wait_links_closed(1, 100ms));
  EXPECT_TRUE(run(stream->write(Bytes::copy("still here"))));
  auto back = run(stream->read());
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->text(), "still here");
  stream.reset();
  EXPECT_TRUE(device->wait_links_closed(1));
}

TEST_P(StreamTest, ClosingTheClientEndsEveryStream) {
  auto device = FakeAdbDevice::start({});
  auto client = connect(*device, config());
  ASSERT_TRUE(client);
  auto stream = run(client->open_service("echo:"));
  ASSERT_TRUE(stream);
  EXPECT_TRUE(run(client->close()));
  EXPECT_EQ(client->state(), ClientState::Disconnected);
  EXPECT_EQ(client->ensure_connected().error().message(), "ADB session is closed: session closed locally");
  EXPECT_EQ(run(client->open_service("echo:")).error().message(), "ADB session is closed: session closed locally");
  EXPECT_TRUE(run(client->close()));
  EXPECT_TRUE(stream->is_closed());
  EXPECT_EQ(run(stream->read()).error().message(), "ADB session is closed: session closed locally");
  EXPECT_EQ(run(stream->write(Bytes::copy("x"))).error().message(), "ADB session is closed: session closed locally");
  EXPECT_EQ(run(stream->close()).error().message(), "ADB session is closed: session closed locally");
  EXPECT_TRUE(device->wait_links_closed(1));
}

INSTANTIATE_TEST_SUITE_P(DelayedAck, StreamTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "delayed_ack" : "one_at_a_time"; });

TEST_F(AdbTest, ADeviceCloseLeavesUnreadChunksToRead) {
  auto device = FakeAdbDevice::start({});
  auto client = connect(*device, {.delayed_ack = true});
  ASSERT_TRUE(client);
  auto stream = run(client->open_service("chunks:3:1000"));
  ASSERT_TRUE(stream);
  ASSERT_TRUE(eventually([&] { return stream->is_closed(); }));
  for (int i = 0; i < 3; ++i) {
    auto chunk = run(stream->read());
    ASSERT_TRUE(chunk && *chunk) << i;
    EXPECT_TRUE((*chunk)->text() == pattern(i * 1000, 1000));
  }
  for (int i = 0; i < 2; ++i) {
    auto end = run(stream->read());
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
  }
  EXPECT_EQ(client->state(), ClientState::Connected);
}

}  // namespace
}  // namespace keldaron::client::testing
