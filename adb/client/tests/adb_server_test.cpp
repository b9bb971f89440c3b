// Debian's adb server as a peer: the fake device accepts its key and its
// signatures with the same verifier that accepts ours, and the server
// relays a device service to its own client.
#include "adb_test.hpp"

#include "tarno/testing/adb_server.hpp"

#include <fstream>
#include <sstream>

namespace keldaron::client::testing {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class AdbServerTest : public AdbTest {
 protected:
  void SetUp() override {
    auto s = tarno::testing::AdbServerProcess::start();
    if (!s) GTEST_SKIP() << s.error();
    server = std::move(*s);
  }
  std::unique_ptr<tarno::testing::AdbServerProcess> server;
};

TEST_F(AdbServerTest, OneVerifierAcceptsTheServersSignaturesAndOurs) {
  const std::string server_key = read_file(server->public_key_path()).substr(0, 700);
  auto device = FakeAdbDevice::start(
      {.require_auth = true, .accept_offered_key = false, .trusted_keys = {server_key, key_block(*test_key())}});
  const std::string serial = "127.0.0.1:" + std::to_string(device->port());
  auto connected = server->request("host:connect:" + serial);
  ASSERT_TRUE(connected) << connected.error();
  ASSERT_TRUE(server->wait_device(serial));
  auto ours = connect(*device);
  ASSERT_TRUE(ours) << ours.error().message();
  auto log = device->auth_log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "signature accepted by key 0"), 1) << ::testing::PrintToString(log);
  EXPECT_EQ(std::count(log.begin(), log.end(), "signature accepted by key 1"), 1) << ::testing::PrintToString(log);
  EXPECT_EQ(std::count(log.begin(), log.end(), "public key offered"), 0);

  // The server relays a device service unchanged.
  auto out = server->run_client("-s " + serial + " exec-out produce 100000");
  ASSERT_TRUE(out) << out.error() << ::testing::PrintToString(device->opened_services());
  ASSERT_EQ(out->size(), 100000u);
  for (std::size_t i = 0; i < out->size(); ++i)
    if (static_cast<unsigned char>((*out)[i]) != (i * 7) % 251) FAIL() << "byte " << i;
  // And so does our own client.
  auto stream = run(ours->open_service("source:5000"));
  ASSERT_TRUE(stream);
  std::string got;
  for (;;) {
    auto chunk = run(stream->read());
    ASSERT_TRUE(chunk);
    if (!*chunk) break;
    got += (*chunk)->text();
  }
  EXPECT_EQ(got, out->substr(0, 5000));
}

TEST_F(AdbServerTest, TheServerOffersItsKeyAndItIsTheKeyOfItsAdbkeyPub) {
  auto device = FakeAdbDevice::start({.require_auth = true});
  const std::string serial = "127.0.0.1:" + std::to_string(device->port());
  ASSERT_TRUE(server->request("host:connect:" + serial));
  ASSERT_TRUE(server->wait_device(serial));
  ASSERT_EQ(device->trusted_keys().size(), 1u);
  EXPECT_EQ(device->trusted_keys()[0], read_file(server->public_key_path()).substr(0, 700));
  // Our reading of the server's adbkey gives that same block.
  auto key = auth::RsaAdbCredential::from_pkcs8_pem(read_file(server->key_path()), "tarno");
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key_block(*key), device->trusted_keys()[0]);
}

}  // namespace
}  // namespace keldaron::client::testing
