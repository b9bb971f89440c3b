// Connects to real sshd instances on loopback: the host-key decision with
// its pending trust, and commands over the authenticated connection.
#include "ssh_connect_test/world.hpp"

namespace tarno::testing {
namespace {

// The refusal itself carries what a later approval needs: the first connect fails with the key's
// details in its error data, trust takes that same error, and only then does an identical connect
// succeed.
TEST(SshConnect, UnknownHostKeyThenTrustedThenCommand) {
  SshWorld world;
  auto sshd = world.server();
  SKIP_WITHOUT(sshd);
  auto host = world.host(**sshd);

  auto first = world.connect(host);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, "host_key_unknown") << first.error().debug();
  EXPECT_EQ(first.error().data.value("fingerprint", ""), (*sshd)->host_key_fingerprint());
  EXPECT_EQ(first.error().data.value("algorithm", ""), "ssh-ed25519");
  EXPECT_EQ(first.error().data.value("host_id", ""), "target");
  EXPECT_EQ(world.trusted->pending.size(), 1u);

  world.trust(first.error());
  auto second = world.connect(host);
  ASSERT_TRUE(second) << second.error().debug();
  auto connection = *second;
  EXPECT_TRUE(connection->healthy_now());
  EXPECT_EQ(connection->fingerprint(), (*sshd)->host_key_fingerprint());
  EXPECT_EQ(connection->id().size(), 36u);
  auto trusted = trust_store::still_trusted(*world.store, *connection, nullptr);
  ASSERT_TRUE(trusted);
  EXPECT_TRUE(*trusted);

  // A nonzero exit is still a successful run: the result holds a value with status 3, and an error
  // would mean that the command could not be carried out. Writing to both streams shows that they
  // are kept apart.
  auto out = world.run(SshWorld::exec(connection, "echo hello; echo oops >&2; exit 3"));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->out, "hello\n");
  EXPECT_EQ(out->err, "oops\n");
  EXPECT_EQ(out->status, 3u);
}

TEST(SshConnect, ChangedHostKeyIsRefused) {
  SshWorld world;
  auto sshd = world.server();
  SKIP_WITHOUT(sshd);
  auto host = world.host(**sshd);
  auto connected = world.connect_trusting(host);
  ASSERT_TRUE(connected) << connected.error().debug();
  // Copied out first, because the next line gives up the connection that reports it.
  const std::string old_fingerprint = (*connected)->fingerprint();
  // The arrow reaches through the expected to the shared pointer, so this drops the connection and
  // leaves the expected holding a null pointer.
  connected->reset();

  ASSERT_TRUE((*sshd)->restart(true));
  // The profile is the same one as before the restart, so the recorded key is compared with the
  // new one.
  auto refused = world.connect(host);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "host_key_changed") << refused.error().debug();
  EXPECT_EQ(refused.error().data.value("fingerprint", ""), (*sshd)->host_key_fingerprint());
  EXPECT_EQ(refused.error().data.value("expected_fingerprint", ""), old_fingerprint);
  EXPECT_FALSE(refused.error().data.value("trust_id", "").empty());
}

TEST(SshConnect, FirstKeyRecordedWithoutAskingUnderPolicyNo) {
  SshWorld world;
  auto sshd = world.server();
  SKIP_WITHOUT(sshd);
  auto host = world.host(**sshd);
  // Plain connect is used below, without any trust step, so its success shows that the first key
  // was accepted unasked.
  host.options["host_key_checking"] = "no";
  auto connected = world.connect(host);
  ASSERT_TRUE(connected) << connected.error().debug();
  connected->reset();
  // A changed key still blocks.
  ASSERT_TRUE((*sshd)->restart(true));
  auto refused = world.connect(host);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "host_key_changed");
}

TEST(SshConnect, UnreachableAndTimedOut) {
  SshWorld world;
  protocol::HostProfile host;
  host.id = "nowhere";
  host.name = "nowhere";
  host.address = "127.0.0.1";
  host.username = "root";
  host.auth = "agent";
  {
    // A port nobody listens on.
    auto sshd = world.server();
    SKIP_WITHOUT(sshd);
    // The port is taken from a server that is then killed, so it is a real port with its listener
    // gone. The profile outlives the block and keeps the number.
    host.port = (*sshd)->port();
    (*sshd)->kill();
  }
  auto refused = world.connect(host);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "connection_failed");

  // A listener that never speaks: the one deadline ends the connect.
  host.options["timeout"] = 1;
  // The proxy command runs but writes nothing, so the connect can only wait for the server's first
  // bytes. With a limit of 1 s it must end long before the 30 s sleep does; the 5 s bound below
  // leaves room for a slow machine.
  host.options["proxy_command"] = "sleep 30";
  const auto started = std::chrono::steady_clock::now();
  auto silent = world.connect(host);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().code, "connection_failed");
  EXPECT_EQ(silent.error().message, "Connection timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(SshConnect, ChecksBeforeAnyNetworkWork) {
  SshWorld world;
  protocol::HostProfile host;
  host.id = "h";
  host.name = "h";
  // An address reserved for documentation, where no server is expected to answer. The errors below
  // must therefore come from checks on the profile.
  host.address = "192.0.2.1";
  host.port = 22;
  host.username = "root";
  host.auth = "key";
  // Key authentication is chosen but no identity was set, which is reported like an identity that
  // has been deleted.
  auto missing = world.connect(host);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "invalid_input");
  EXPECT_EQ(missing.error().message,
            "The selected key identity no longer exists. Edit the host and select a private key identity again.");

  // Agent authentication needs no key identity, so the profile gets past the previous error and
  // meets the proxy check.
  host.auth = "agent";
  host.options["requires_local_proxy"] = true;
  auto proxy = world.connect(host);
  ASSERT_FALSE(proxy);
  EXPECT_EQ(proxy.error().code, "sync_proxy_required");

  // The proxy option is still set, yet the answer changes to invalid_input: the timeout is checked
  // before the proxy requirement.
  host.options["timeout"] = 0;
  auto invalid = world.connect(host);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().code, "invalid_input");
}

}  // namespace
}  // namespace tarno::testing
