// Authentication against real sshd instances: keys (plain and encrypted),
// the agent, passwords and keyboard-interactive challenges answered later.
#include "world.hpp"

namespace tarno::testing {
namespace {

TEST(SshAuth, EncryptedKeyWithStoredOrSuppliedPassphrase) {
  SshWorld world;
  auto sshd = world.server();
  SKIP_WITHOUT(sshd);
  // The passphrase encrypts the private key file. Only a connect that can unlock it is able to use
  // the key the server accepts.
  auto locked = make_key(world.dir / "locked", "ed25519", "correct horse");
  ASSERT_TRUE(locked) << locked.error();
  (*sshd)->authorize(*locked);
  auto host = world.host(**sshd);

  // The passphrase kept with the key.
  host.identity_id = world.key_identity(*locked, "correct horse");
  // This connect also settles the host key, so the plain connects below get as far as
  // authentication.
  auto stored = world.connect_trusting(host);
  EXPECT_TRUE(stored) << stored.error().debug();

  // None kept: the connect's secret unlocks it.
  host.identity_id = world.key_identity(*locked);
  auto missing = world.connect(host);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "authentication_required");
  EXPECT_EQ(missing.error().message,
            "The private key needs a passphrase, or the passphrase is incorrect. Enter this key's passphrase.");
  // The secret given to a connect serves as the key's passphrase here, since the identity was
  // saved without one.
  auto supplied = world.connect(host, std::string("correct horse"));
  EXPECT_TRUE(supplied) << supplied.error().debug();
  // A wrong passphrase gives the same message as a missing one, so callers cannot tell the two
  // apart by it.
  auto wrong = world.connect(host, std::string("wrong"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message,
            "The private key needs a passphrase, or the passphrase is incorrect. Enter this key's passphrase.");
}

TEST(SshAuth, KeyPassphraseIsNeverSentAsPassword) {
  SshWorld world;
  // The server is willing to take passwords, so the missing password attempt has to be the
  // client's own decision.
  auto sshd = world.server({"PasswordAuthentication yes"});
  SKIP_WITHOUT(sshd);
  // An encrypted key the server does not accept, then a password attempt.
  auto stranger = make_key(world.dir / "stranger", "ed25519", "pass phrase");
  ASSERT_TRUE(stranger);
  auto host = world.host(**sshd);
  // Saved without its passphrase, so the secret passed to the connect is what unlocks the key. The
  // key is never authorized on the server, and publickey fails even when unlocked.
  host.identity_id = world.key_identity(*stranger);
  // With publickey first, the password method comes up while the connect still holds a secret.
  // That secret was meant for the key and must not reach the server as the account password.
  host.options["preferred_authentications"] = json::Value::array({"publickey", "password"});
  auto first = world.connect_trusting(host, std::string("pass phrase"));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, "authentication_required");
  EXPECT_EQ(first.error().message,
            "Key authentication failed. The key passphrase will not be sent as the account password. Check the key "
            "or select password authentication separately.");
}

TEST(SshAuth, SelectedIdentityMustBeAKey) {
  SshWorld world;
  auto sshd = world.server();
  SKIP_WITHOUT(sshd);
  auto host = world.host(**sshd, "target", "agent");
  // A password identity is selected while the profile asks for the agent. The mismatch is refused
  // as bad input, not as a failed login.
  host.identity_id = world.password_identity("secret");
  auto refused = world.connect(host);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "invalid_input");
}

TEST(SshAuth, Agent) {
  SshWorld world;
  auto sshd = world.server();
  SKIP_WITHOUT(sshd);
  auto agent = SshAgent::start(world.dir.path());
  if (!agent) GTEST_SKIP() << "ssh-agent unavailable: " << agent.error();
  auto host = world.host(**sshd, "target", "agent");

  // An agent without the key is refused.
  world.shared->agent_socket = (*agent)->socket().string();
  // The agent runs but holds no keys yet. The login fails, but the host key is trusted on the way,
  // which lets the next connect be a plain one.
  auto empty = world.connect_trusting(host);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code, "authentication_required");

  // Added to the agent already running, so the next connect must ask it afresh for its keys.
  ASSERT_TRUE((*agent)->add(*world.key));
  auto connected = world.connect(host);
  ASSERT_TRUE(connected) << connected.error().debug();
  auto out = world.run(SshWorld::exec(*connected, "id -un"));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->out, "root\n");

  // identities_only keeps the agent out of it.
  host.options["identities_only"] = true;
  // The agent still holds the key that just worked, so the option alone accounts for this refusal.
  auto only = world.connect(host);
  ASSERT_FALSE(only);
  EXPECT_EQ(only.error().code, "authentication_required");
}

TEST(SshAuth, Password) {
  SshWorld world;
  auto sshd = world.server({"PasswordAuthentication yes"});
  SKIP_WITHOUT(sshd);
  auto user = LocalUser::create(world.dir.path());
  if (!user) GTEST_SKIP() << "no local user: " << user.error();
  auto host = world.host(**sshd, "target", "password");
  host.username = (*user)->name();

  // No secret and no saved identity: the error asks for a password instead of reporting a failed
  // login. The host key is trusted by now, so the connects below reach authentication.
  auto none = world.connect_trusting(host);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "authentication_required");
  EXPECT_EQ(none.error().message, "A password is required");

  auto wrong = world.connect(host, std::string("not the password"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, "authentication_required");
  EXPECT_EQ(wrong.error().message, "Authentication failed. Check the identity or enter a password / key passphrase.");
  // A rejected password is final and leaves no challenge waiting for an answer. The size is
  // awaited through the runtime, not read directly.
  EXPECT_EQ(world.run(world.shared->pending_auth.size()), 0u);

  auto right = world.connect(host, (*user)->password());
  ASSERT_TRUE(right) << right.error().debug();
  auto out = world.run(SshWorld::exec(*right, "id -un"));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->out, (*user)->name() + "\n");

  // A saved password identity.
  host.identity_id = world.password_identity((*user)->password());
  // No secret is passed, so the password can only come from the identity.
  auto saved = world.connect(host);
  EXPECT_TRUE(saved) << saved.error().debug();
}

TEST(SshAuth, KeyboardInteractiveChallengeAnsweredLater) {
  SshWorld world;
  auto sshd = world.server({"UsePAM yes", "KbdInteractiveAuthentication yes"});
  SKIP_WITHOUT(sshd);
  auto user = LocalUser::create(world.dir.path());
  if (!user) GTEST_SKIP() << "no local user: " << user.error();
  auto host = world.host(**sshd, "target", "keyboard-interactive");
  host.username = (*user)->name();

  // The connect does not wait for the user. It ends with an error that carries the prompts and a
  // challenge id, while the started login stays in pending_auth until respond is called with that
  // id.
  auto asked = world.connect_trusting(host);
  ASSERT_FALSE(asked);
  ASSERT_EQ(asked.error().code, "authentication_challenge") << asked.error().debug();
  const auto& data = asked.error().data;
  EXPECT_EQ(data.value("host_id", ""), "target");
  ASSERT_TRUE(data.contains("prompts") && data["prompts"].size() == 1) << data.dump();
  // The default is true, so a prompt that lacks the echo field fails here as well as one that
  // would show the password.
  EXPECT_FALSE(data["prompts"][0].value("echo", true));
  // Leaving out the first letter matches both "Password" and "password".
  EXPECT_NE(data["prompts"][0].value("prompt", "").find("assword"), std::string::npos);
  const std::string id = data.value("challenge_id", "");
  EXPECT_EQ(world.run(world.shared->pending_auth.size()), 1u);

  // A wrong number of answers is refused.
  auto miscount = world.run(ssh::respond(world.shared, id, {}, std::nullopt));
  // One prompt was asked and no answers were given; the count has to match.
  ASSERT_FALSE(miscount);
  EXPECT_EQ(miscount.error().code, "invalid_input");

  // Again, then the right answer.
  auto again = world.connect(host);
  ASSERT_FALSE(again);
  ASSERT_EQ(again.error().code, "authentication_challenge");
  auto answered = world.run(
      ssh::respond(world.shared, again.error().data.value("challenge_id", ""), {(*user)->password()}, std::nullopt));
  ASSERT_TRUE(answered) << answered.error().debug();
  EXPECT_TRUE((*answered)->healthy_now());
  // Two challenges were issued and only the second was answered correctly, so zero also shows that
  // the miscounted one is no longer held.
  EXPECT_EQ(world.run(world.shared->pending_auth.size()), 0u);

  // A wrong answer: the server asks again (PAM retries), or refuses.
  auto third = world.connect(host);
  ASSERT_FALSE(third);
  ASSERT_EQ(third.error().code, "authentication_challenge");
  auto refused =
      world.run(ssh::respond(world.shared, third.error().data.value("challenge_id", ""), {"wrong"}, std::nullopt));
  ASSERT_FALSE(refused);
  // Both outcomes are valid because the server decides whether to ask again. A repeated question
  // arrives as another challenge error.
  EXPECT_TRUE(refused.error().code == "authentication_challenge" || refused.error().code == "authentication_required")
      << refused.error().debug();
  // An answered challenge is gone.
  auto stale = world.run(ssh::respond(world.shared, third.error().data.value("challenge_id", ""), {"x"}, std::nullopt));
  // The id was used up by the wrong answer above. An unknown id gives authentication_required,
  // unlike the invalid_input of a wrong count, so the caller has to connect again.
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, "authentication_required");
}

}  // namespace
}  // namespace tarno::testing
