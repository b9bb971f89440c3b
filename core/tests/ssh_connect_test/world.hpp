/*
 * Gives a test its own client side and a loopback sshd to talk to. A profile from host() goes into
 * connect(), which builds a request around the shared state and a verifier over the store and runs
 * it to its end on the world's runtime. A refusal for an unknown host key can go to trust(), which
 * pins the key so that the next connect gets past it. An identity is split in two, its record in
 * the store and its secret in a map, and the shared state reads both back through callbacks.
 * server() has to run before host() is asked for key authentication, since it makes the client
 * key.
 */
#pragma once
// What the SSH connection tests share: a runtime, a store in a temporary
// directory, secrets in memory, an sshd with a client key, and host
// profiles pointing at it.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tarno/core/service/host_key_trust.hpp"
#include "tarno/core/ssh/connection.hpp"
#include "tarno/core/storage/known_hosts_store.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/json.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/protocol/identity.hpp"
#include "tarno/testing/sshd.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace tarno::testing {

namespace kh = core::storage::known_hosts;
namespace ssh = core::ssh;
namespace trust_store = core::service::known_hosts;

class SshWorld {
 public:
  // Both callbacks capture `this`, so the world has to stay at one address while `shared` is in
  // use; the mutex member already rules out copying and moving.
  SshWorld() : shared(std::make_shared<ssh::SharedState>()), trusted(std::make_shared<trust_store::TrustState>()) {
    auto opened = core::storage::Store::open(dir / "tarno.sqlite");
    if (opened) store = std::make_unique<core::storage::Store>(std::move(*opened));
    // May be called from a runtime worker while the test thread is in set_secret, so the map is
    // read under the mutex and the value leaves as a copy. An unknown id gives an error, not an
    // empty secret.
    shared->secret = [this](std::string_view id) -> std::expected<std::string, protocol::Error> {
      std::lock_guard lock(mutex_);
      auto it = secrets_.find(std::string(id));
      if (it == secrets_.end()) return std::unexpected(protocol::Error("no secret for " + std::string(id)));
      return it->second;
    };
    shared->identity = [this](std::string_view id) { return store->get<protocol::Identity>("identities", id); };
    shared->agent_socket = "/nonexistent/agent.sock";
  }

  ~SshWorld() {
    // Pending challenges hold live sessions; their drivers finish on the
    // runtime's executors, so they end before it does.
    shared.reset();
    // Members are destroyed after this body, so the drivers still have their runtime while this
    // waits. A timeout fails the test, but destruction goes on.
    EXPECT_TRUE(ssh::wait_for_drivers(std::chrono::seconds(10)));
  }

  // An sshd with `config` lines, and a client key it accepts; the reason
  // when it cannot start.
  std::expected<std::unique_ptr<Sshd>, std::string> server(std::vector<std::string> config = {},
                                                           std::vector<std::string> args = {}) {
    auto sshd = Sshd::start(Sshd::Options{std::move(config), std::move(args)});
    if (!sshd) return sshd;
    // Made once per world: a second server authorizes the same key, so the identity cached by
    // host() fits both.
    if (!key) {
      auto made = make_key(dir / "id_ed25519");
      if (!made) return std::unexpected(made.error());
      key = std::move(*made);
    }
    (*sshd)->authorize(*key);
    return sshd;
  }

  void set_secret(std::string id, std::string value) {
    std::lock_guard lock(mutex_);
    secrets_[std::move(id)] = std::move(value);
  }

  // A key identity holding `pair`, with an optional stored passphrase.
  std::string key_identity(const KeyPair& pair, std::optional<std::string> passphrase = std::nullopt) {
    // The counter is shared with password_identity, so ids do not collide. The first one ends in
    // 100000000001, twelve digits that fill the last group after the 24-character prefix;
    // substr(24) takes just that group for the name.
    const std::string id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + ++identities_);
    protocol::Identity identity{id, "key " + id.substr(24), "key", pair.fingerprint};
    EXPECT_TRUE(store->put("identities", id, identity));
    // Key and passphrase travel as one JSON text, where a missing passphrase is written as null.
    json::Value secret{{"private_key", pair.private_text},
                       {"passphrase", passphrase ? json::Value(*passphrase) : json::Value()}};
    set_secret(id, json::write(secret));
    return id;
  }

  // The stored secret is the bare password, not JSON as for a key identity.
  std::string password_identity(const std::string& password) {
    const std::string id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + ++identities_);
    protocol::Identity identity{id, "password " + id.substr(24), "password", std::nullopt};
    EXPECT_TRUE(store->put("identities", id, identity));
    set_secret(id, password);
    return id;
  }

  // With "key" the client key must exist already, and one identity serves all such hosts. For
  // another `auth` the identity is left unset and the caller fills it in.
  protocol::HostProfile host(const Sshd& sshd, std::string id = "target", std::string auth = "key") {
    protocol::HostProfile h;
    h.id = std::move(id);
    h.name = h.id;
    h.address = "127.0.0.1";
    h.port = sshd.port();
    h.username = "root";
    h.auth = std::move(auth);
    if (h.auth == "key") {
      if (key_identity_id_.empty()) key_identity_id_ = key_identity(*key);
      h.identity_id = key_identity_id_;
    }
    h.options["timeout"] = 10;
    return h;
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime.run_until(std::move(task));
  }

  ssh::ConnectResult connect(const protocol::HostProfile& h, std::optional<std::string> secret = std::nullopt,
                             std::shared_ptr<ssh::SshConnection> previous = nullptr) {
    ssh::ConnectRequest request;
    request.host = h;
    // Has to come before `previous` is moved into the request, since the new scope is built from
    // that connection's scope. The verifier is new for each call, but `trusted` is common to them,
    // which is how trust() later finds the decision by its id.
    request.verifier = std::make_shared<trust_store::StoreVerifier>(
        *store, trusted, kh::Scope::for_host(h, previous ? scope(*previous) : nullptr, std::nullopt));
    request.previous = std::move(previous);
    request.secret = std::move(secret);
    request.shared = shared;
    return run(ssh::connect(std::move(request)));
  }

  // Pins the key the server showed, as trust.accept does.
  void trust(const protocol::RpcError& refusal) {
    auto decision = trusted->pending.find(refusal.data.value("trust_id", ""));
    ASSERT_TRUE(decision) << refusal.debug();
    auto recorded = kh::record_host_key(*store, decision->scope, decision->fingerprint, decision->algorithm, nullptr);
    ASSERT_TRUE(recorded);
    ASSERT_TRUE(recorded->is_trusted(decision->fingerprint));
  }

  // Connects, trusting the server's key on the way when it is new.
  ssh::ConnectResult connect_trusting(const protocol::HostProfile& h, std::optional<std::string> secret = std::nullopt,
                                      std::shared_ptr<ssh::SshConnection> previous = nullptr) {
    // Passes copies of `secret` and `previous`, because the second attempt needs them again.
    auto first = connect(h, secret, previous);
    if (first || first.error().code != "host_key_unknown") return first;
    trust(first.error());
    return connect(h, secret, previous);
  }

  // The trust scope the connection's key was verified for.
  static const kh::Scope* scope(const ssh::SshConnection& connection) { return trust_store::scope_of(connection); }

  // Output, standard error and exit status of one command on `connection`.
  struct Output {
    std::string out;
    std::string err;
    std::optional<std::uint32_t> status;
  };
  static boost::asio::awaitable<std::expected<Output, std::string>> exec(std::shared_ptr<ssh::SshConnection> c,
                                                                         std::string command) {
    auto opening = c->channel();
    auto channel = co_await std::move(opening);
    if (!channel) co_return std::unexpected(channel.error().message);
    auto requesting = channel->request_exec(std::move(command));
    auto accepted = co_await std::move(requesting);
    if (!accepted) co_return std::unexpected(accepted.error().message);
    // Two levels of failure: the outer one means the request itself failed, the inner false that
    // the server said no.
    if (!*accepted) co_return std::unexpected(std::string("exec refused"));
    // Ends the command's standard input, so that one which reads to the end, such as cat, can
    // finish.
    auto eof = channel->send_eof();
    co_await std::move(eof);
    Output out;
    // Runs to the close of the channel and not just to the exit status, since output may still
    // follow the status. A read error ends it too; what came so far is returned, with `status`
    // empty if none arrived.
    for (;;) {
      auto next = channel->next_event();
      auto event = co_await std::move(next);
      if (!event || event->kind == ssh::ChannelEvent::Kind::closed) break;
      if (event->kind == ssh::ChannelEvent::Kind::data) out.out += event->bytes;
      if (event->kind == ssh::ChannelEvent::Kind::extended_data) out.err += event->bytes;
      if (event->kind == ssh::ChannelEvent::Kind::exit_status) out.status = event->exit_status;
    }
    co_return out;
  }

  // Destruction runs from the bottom up: the store and the shared state go before the runtime, and
  // the directory goes last, after the store in it.
  TempDir dir;
  kernel::Runtime runtime{kernel::Runtime::Options{.workers = 4}};
  std::unique_ptr<core::storage::Store> store;
  std::shared_ptr<ssh::SharedState> shared;
  // The pending host-key decisions of this world's verifiers.
  std::shared_ptr<trust_store::TrustState> trusted;
  std::optional<KeyPair> key;

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> secrets_;
  int identities_ = 0;
  std::string key_identity_id_;
};

// A macro because GTEST_SKIP returns from the function it stands in, which has to be void. The
// argument is evaluated twice on failure, so pass a variable and not a call.
#define SKIP_WITHOUT(server)                                                 \
  do {                                                                       \
    if (!(server)) GTEST_SKIP() << "sshd unavailable: " << (server).error(); \
  } while (0)

}  // namespace tarno::testing
