// The real USB transport code end to end: linked against the stand-in
// libusb, whose one device carries its bulk bytes to the fake ADB device
// over loopback TCP.
#include "../../client/tests/adb_test.hpp"
#include "keldaron/transport_usb/usb_transport.hpp"

#include "tarno/testing/usb_standin.hpp"

#include <cstdlib>

namespace keldaron::transport_usb::testing {
namespace {

using namespace keldaron::client::testing;
using client::AdbClient;
namespace standin = tarno::testing::usb_standin;

class UsbStandinTest : public AdbTest {
 protected:
  void point_at(const FakeAdbDevice& device) {
    ::setenv(standin::kPortVariable, std::to_string(device.port()).c_str(), 1);
  }
  void TearDown() override { ::unsetenv(standin::kPortVariable); }

  std::unique_ptr<UsbTransport> open_usb() {
    auto t = run(UsbTransport::connect_device(
        {standin::kVendorId, standin::kProductId, standin::kBus, standin::kAddress}, UsbTransportOptions{}));
    EXPECT_TRUE(t) << (t ? "" : t.error().message());
    return t ? std::move(*t) : nullptr;
  }
};

TEST_F(UsbStandinTest, DiscoverSeesTheStandInDeviceOnlyWhenPointedAtAPeer) {
  auto empty = UsbTransport::discover();
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());
  auto device = FakeAdbDevice::start({});
  point_at(*device);
  auto found = UsbTransport::discover();
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].description, "Tarno Stand-in ADB");
  EXPECT_EQ((*found)[0].vendor_id, 0x18d1);
  auto t = open_usb();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->peer_description(), "usb://18d1:4ee7/20:5");
  EXPECT_EQ(standin::claimed_interfaces(), 1u);
  ASSERT_TRUE(run(t->close()));
  EXPECT_EQ(standin::claimed_interfaces(), 0u);
}

TEST_F(UsbStandinTest, HandshakeAndSixteenMebibytesBothWays) {
  auto device = FakeAdbDevice::start({});
  point_at(*device);
  auto t = open_usb();
  ASSERT_TRUE(t);
  auto c = run(AdbClient::connect(std::move(t), test_key()));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->peer_description(), "usb://18d1:4ee7/20:5");
  EXPECT_TRUE(c->supports_feature("shell_v2"));

  constexpr std::size_t kTotal = 16u << 20;
  auto source = run(c->read_service("source:" + std::to_string(kTotal)));
  ASSERT_TRUE(source) << source.error().message();
  ASSERT_EQ(source->size(), kTotal);
  bool pattern = true;
  for (std::size_t i = 0; i < kTotal && pattern; i += 4099) pattern = source->data()[i] == (i * 7) % 251;
  EXPECT_TRUE(pattern);

  auto sink = run(c->open_service("sink:" + std::to_string(kTotal)));
  ASSERT_TRUE(sink) << sink.error().message();
  std::uint32_t sum = 0;
  std::vector<std::uint8_t> chunk(c->max_payload());
  for (std::size_t sent = 0; sent < kTotal; sent += chunk.size()) {
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>((sent + i) % 253);
    for (auto b : chunk) sum += b;
    auto w = run(sink->write(protocol::Bytes::copy(std::span<const std::uint8_t>(chunk))));
    ASSERT_TRUE(w) << w.error().message();
  }
  auto reply = run(sink->read());
  ASSERT_TRUE(reply) << reply.error().message();
  ASSERT_TRUE(*reply);
  EXPECT_EQ((*reply)->text(), std::to_string(kTotal) + " " + std::to_string(sum));
  (void)run(c->close());
}

TEST_F(UsbStandinTest, ThePeerClosingEndsReads) {
  auto device = FakeAdbDevice::start({.raw = true});
  point_at(*device);
  auto t = open_usb();
  ASSERT_TRUE(t);
  auto cnxn = protocol::AdbPacket::make(protocol::AdbCommand::Connect, 0x01000001, 4096,
                                        protocol::Bytes::copy(std::string_view("host::\0", 7)));
  ASSERT_TRUE(run(t->write_packet(*cnxn)));
  auto link = device->next_link();
  ASSERT_TRUE(link);
  auto seen = link->receive();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->command, wire::kCnxn);
  ASSERT_TRUE(link->send({wire::kWrte, 7, 8, "hello"}));
  auto p = run(t->read_packet());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->payload().text(), "hello");
  link->shutdown();
  for (int i = 0; i < 2; ++i) {
    auto r = run(t->read_packet());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "ADB transport connection closed during read");
  }
  ASSERT_TRUE(run(t->close()));
}

}  // namespace
}  // namespace keldaron::transport_usb::testing
