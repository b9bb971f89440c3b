/*
 * Checks how the client opens an ADB connection, from pure functions up to whole connects. The
 * first tests feed values straight into building the host's CNXN packet, parsing a device banner
 * and negotiating version, payload and features. The HandshakeTest cases then connect to a
 * FakeAdbDevice and judge the outcome by the client's state or error text and by the device's
 * auth_log, which keeps the order of tokens, signatures and keys. The last test plays the device
 * by hand and answers the host's first packet with bad input.
 */
#include "adb_test.hpp"

namespace keldaron::client::testing {
namespace {

using protocol::AdbCommand;
using protocol::AdbPacket;
using protocol::Bytes;

TEST(HostConnectPacket, Banner) {
  auto plain = host_connect_packet(kDefaultDelayedAckWindow, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->payload().size(), 118u);
  EXPECT_EQ(plain->payload().text(), kHostBanner);
  EXPECT_EQ(plain->first_arg(), 0x01000001u);
  EXPECT_EQ(plain->second_arg(), 0x100000u);
  // Asking for delayed acks adds the 12 bytes of ",delayed_ack" to the banner, which takes it from
  // 118 to 130.
  auto delayed = host_connect_packet(kDefaultDelayedAckWindow, true);
  EXPECT_EQ(delayed->payload().size(), 130u);
  EXPECT_TRUE(delayed->payload().text().ends_with(",delayed_ack"));
}

TEST(ParseFeatures, Segments) {
  using Set = std::set<std::string>;
  // A property counts when its name is exactly features, so a leading space or the run-on
  // devicefeatures gives nothing. Values are split at commas, trimmed and put in a set: "a, b ,,a"
  // becomes a and b, and repeated properties add up. Trimming covers Unicode blanks too, here
  // U+2003 and U+00A0 in UTF-8.
  const std::pair<const char*, Set> table[] = {
      {"device::features=shell_v2,cmd", {"cmd", "shell_v2"}},
      {"device::ro.product.name=x;ro.model=y;features=a, b ,,a", {"a", "b"}},
      {"device::ro.product.name=x", {}},
      {"device:: features=shell_v2", {}},
      {"features=", {}},
      {"x;features=one;features=two", {"one", "two"}},
      {"features=\xe2\x80\x83spaced\xc2\xa0", {"spaced"}},
      {"devicefeatures=a", {}},
  };
  for (auto& [banner, features] : table) EXPECT_EQ(parse_features(banner), features) << banner;
}

AdbPacket device_cnxn(std::uint32_t version, std::uint32_t max_payload, std::string banner) {
  return *AdbPacket::make(AdbCommand::Connect, version, max_payload, Bytes::copy(banner));
}

TEST(NegotiateConnection, Table) {
  const std::string banner = "device::features=shell_v2,cmd,delayed_ack,unknown_feature";
  struct Case {
    std::uint32_t version, max_payload;
    bool delayed;
    std::uint32_t want_version;
    std::size_t want_payload;
    std::set<std::string> want_features;
  };
  // The lower of the two sides' numbers wins: 0x02000000 and 0x200000 come down to the host's
  // 0x01000001 and 0x100000, while 4096 stays. A feature has to be known to both sides, so
  // unknown_feature drops out, and delayed_ack appears only where the host asked for it.
  const Case table[] = {
      {0x01000000, 4096, false, 0x01000000, 4096, {"cmd", "shell_v2"}},
      {0x02000000, 0x200000, false, 0x01000001, 0x100000, {"cmd", "shell_v2"}},
      {0x01000001, 0x100000, true, 0x01000001, 0x100000, {"cmd", "delayed_ack", "shell_v2"}},
  };
  for (auto& c : table) {
    auto n =
        negotiate_connection(device_cnxn(c.version, c.max_payload, banner + '\0'), kDefaultDelayedAckWindow, c.delayed);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->version, c.want_version);
    EXPECT_EQ(n->max_payload, c.want_payload);
    EXPECT_EQ(n->features, c.want_features);
    EXPECT_EQ(n->banner, banner);
  }
  auto zero = negotiate_connection(device_cnxn(0x01000000, 0, banner), kDefaultDelayedAckWindow, false);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "device returned an invalid ADB payload limit: 0");
  // One trailing NUL is tolerated, but what is left must be non-empty, free of NULs and of bytes
  // such as 0xFF that UTF-8 does not allow. The explicit lengths keep the bytes after an embedded
  // NUL, which the const char* constructor would cut off.
  for (std::string bad : {std::string(1, '\0'), std::string("dev\0ice", 7), std::string("bad \xff banner"),
                          std::string("two nul\0\0", 9), std::string()}) {
    auto r = negotiate_connection(device_cnxn(0x01000000, 4096, bad), kDefaultDelayedAckWindow, false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<AdbClientError::InvalidDeviceBanner>());
    EXPECT_EQ(r.error().message(), "device returned an invalid ADB connection banner");
  }
}

class HandshakeTest : public AdbTest {};

TEST_F(HandshakeTest, ConfigurationIsCheckedBeforeAnyPacket) {
  auto device = FakeAdbDevice::start({.scripted = true});
  // This call has no authenticators either, yet it reports the window, so the window is checked
  // first.
  auto r1 = run(AdbClient::connect_with_authenticators_and_config(
      transport_to(*device), {}, ConnectConfig{.delayed_ack = true, .delayed_ack_window = 0}));
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().message(), "ADB delayed-ack receive window must be greater than zero");
  auto r2 = run(AdbClient::connect_with_authenticators_and_config(transport_to(*device), {}, ConnectConfig{}));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "at least one ADB authenticator is required");
  EXPECT_EQ(device->next_link(200ms), nullptr);
}

TEST_F(HandshakeTest, ATrustingDeviceAnswersAtOnce) {
  auto device = FakeAdbDevice::start({});
  auto client = connect(*device);
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_TRUE(device->auth_log().empty());
  EXPECT_EQ(client->state(), ClientState::Connected);
  EXPECT_EQ(client->max_payload(), 0x100000u);
  EXPECT_EQ(client->version(), 0x01000000u);
  EXPECT_TRUE(client->supports_feature("shell_v2"));
  EXPECT_FALSE(client->supports_feature("delayed_ack"));
  EXPECT_FALSE(client->supports_feature("sendrecv_v2_brotli"));
  EXPECT_EQ(client->peer_description(), "tcp://127.0.0.1:" + std::to_string(device->port()));
  EXPECT_TRUE(client->banner().starts_with("device::ro.product.name=fake"));
}

TEST_F(HandshakeTest, SignatureThenPublicKeyThenRejected) {
  auto device = FakeAdbDevice::start({.require_auth = true, .accept_offered_key = false});
  auto client = connect(*device);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "device did not authorize the ADB public key");
  // A refusal brings a fresh token. The client answers the first with a signature and the second
  // with its public key; the third ends the connect instead of starting another round.
  const std::vector<std::string> want = {
      "token", "signature rejected", "token", "public key offered", "public key declined", "token"};
  EXPECT_EQ(device->auth_log(), want);
}

TEST_F(HandshakeTest, AnAcceptedPublicKeySignsTheNextTime) {
  auto device = FakeAdbDevice::start({.require_auth = true});
  auto first = connect(*device);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(device->trusted_keys().size(), 1u);
  EXPECT_EQ(device->trusted_keys()[0], key_block(*test_key()));
  // The fake keeps its trusted keys and its log between connections, so the list below holds five
  // entries from the first connect and two from this one.
  auto second = connect(*device);
  ASSERT_TRUE(second) << second.error().message();
  const std::vector<std::string> want = {
      "token", "signature rejected",         "token", "public key offered", "public key trusted",
      "token", "signature accepted by key 0"};
  EXPECT_EQ(device->auth_log(), want);
}

TEST_F(HandshakeTest, TwoAuthenticatorsSignInOrderThenTheFirstOffersItsKey) {
  // The index in "signature accepted by key 0" counts the device's trusted keys, not the client's
  // authenticators: the accepted signature comes from test_key(1), the sole key in the device's
  // list.
  auto trusting_second = FakeAdbDevice::start({.require_auth = true, .trusted_keys = {key_block(*test_key(1))}});
  auto client = connect(*trusting_second, {}, {test_key(0), test_key(1)});
  ASSERT_TRUE(client) << client.error().message();
  const std::vector<std::string> want = {"token", "signature rejected", "token", "signature accepted by key 0"};
  EXPECT_EQ(trusting_second->auth_log(), want);

  // With no key trusted, both signatures are tried before a public key is offered, and then it is
  // the first authenticator's.
  auto trusting_none = FakeAdbDevice::start({.require_auth = true});
  auto again = connect(*trusting_none, {}, {test_key(0), test_key(1)});
  ASSERT_TRUE(again) << again.error().message();
  const std::vector<std::string> want2 = {"token",
                                          "signature rejected",
                                          "token",
                                          "signature rejected",
                                          "token",
                                          "public key offered",
                                          "public key trusted"};
  EXPECT_EQ(trusting_none->auth_log(), want2);
  EXPECT_EQ(trusting_none->trusted_keys(), std::vector<std::string>{key_block(*test_key(0))});
}

TEST_F(HandshakeTest, DeviceMisbehaviourEndsTheConnect) {
  struct Case {
    wire::Packet packet;
    std::string text;
  };
  const Case table[] = {
      {{wire::kAuth, 2, 0, "x"}, "unexpected ADB authentication subtype: 2"},
      {{wire::kWrte, 1, 1, "data"}, "unexpected ADB packet during handshake: Write"},
      {{wire::kOpen, 1, 0, std::string("shell:\0", 7)}, "unexpected ADB packet during handshake: Open"},
      {{wire::kClse, 0, 1, ""}, "unexpected ADB packet during handshake: Close"},
      {{wire::kAuth, 1, 0, "short token"}, "invalid ADB authentication token length: expected 20, got 11"},
      {{wire::kCnxn, 0x01000000, 4096, std::string("dev\0ice", 7)}, "device returned an invalid ADB connection banner"},
      {{wire::kCnxn, 0x01000000, 4096, "bad \xff"}, "device returned an invalid ADB connection banner"},
  };
  auto device = FakeAdbDevice::start({.raw = true});
  for (auto& c : table) {
    // The connect runs in the background because it can finish only after this thread has taken
    // the link, read the host's CNXN and sent the bad packet. The error ends that connect, so each
    // row starts a new one.
    auto pending =
        start(AdbClient::connect_with_authenticators_and_config(transport_to(*device), {test_key()}, ConnectConfig{}));
    auto link = device->next_link();
    ASSERT_TRUE(link);
    auto hello = link->receive();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->command, wire::kCnxn);
    ASSERT_TRUE(link->send(c.packet));
    auto result = pending.get();
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().message(), c.text);
  }
}

}  // namespace
}  // namespace keldaron::client::testing
