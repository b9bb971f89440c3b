#pragma once
// The core's host-key verifier: the SSH transport's HostKeyVerifier over the
// known-hosts store, one per hop and bound to the hop's trust scope, and the
// host keys that wait for the user's decision (trust.accept).
//
// A key the scope does not trust yet, or one that changed, is recorded as a
// pending decision; its trust id travels in the connect's refusal. The first
// key of an unknown scope is pinned without asking when the host's
// StrictHostKeyChecking allows it.
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarno/core/ssh/host_key.hpp"
#include "tarno/core/storage/known_hosts.hpp"
#include "tarno/protocol/error.hpp"

namespace tarno::core::storage {
class Store;
}
namespace tarno::core::ssh {
class SshConnection;
}

namespace tarno::core::service::known_hosts {

using Clock = std::chrono::steady_clock;

struct PendingTrust {
  storage::known_hosts::Scope scope;
  std::string fingerprint;  // what the server showed
  std::string algorithm;
  std::string host_id;
  Clock::time_point recorded;
};

// Host keys awaiting the user's decision, by trust id. Thread-safe.
class PendingTrustTable {
 public:
  static constexpr std::size_t kCapacity = 64;
  static constexpr std::chrono::seconds kLifetime{900};

  std::string add(PendingTrust decision);
  // The decision; none when missing or expired.
  std::optional<PendingTrust> find(std::string_view id, Clock::time_point now = Clock::now());
  // After trust.accept: every decision with an equal scope goes.
  void remove_scope(const storage::known_hosts::Scope& scope);
  // After trust.share, share_many or revoke: decisions of these scope ids go.
  void remove_scope_ids(const std::vector<std::string>& ids);
  std::size_t size();

 private:
  std::mutex mutex_;
  std::map<std::string, PendingTrust, std::less<>> entries_;
};

// What every verifier of one core shares.
struct TrustState {
  PendingTrustTable pending;
  // The sync replica's view for trust decisions; none when there is no
  // replica. Blocking.
  std::function<std::optional<storage::known_hosts::ReplicaView>()> replica;
};

class StoreVerifier final : public ssh::HostKeyVerifier {
 public:
  // `store` outlives every connect that uses the verifier.
  StoreVerifier(storage::Store& store, std::shared_ptr<TrustState> state, storage::known_hosts::Scope scope);

  const storage::known_hosts::Scope& scope() const { return scope_; }

  boost::asio::awaitable<std::expected<void, protocol::RpcError>> prepare() override;
  boost::asio::awaitable<std::expected<ssh::HostKeyVerdict, protocol::RpcError>> verify(ssh::HostKey key,
                                                                                        std::string host_id,
                                                                                        bool accept_new) override;

 private:
  storage::Store* store_;
  std::shared_ptr<TrustState> state_;
  storage::known_hosts::Scope scope_;
  // What prepare() read.
  storage::known_hosts::Trust known_;
  std::optional<storage::known_hosts::ReplicaView> replica_;
};

// The trust scope of a connection whose key a StoreVerifier decided; null
// for any other.
const storage::known_hosts::Scope* scope_of(const ssh::SshConnection& connection);

// Whether the store still trusts exactly the key `connection` verified.
// Blocking: reads the store.
std::expected<bool, protocol::Error> still_trusted(const storage::Store& store, const ssh::SshConnection& connection,
                                                   const storage::known_hosts::ReplicaView* replica);

}  // namespace tarno::core::service::known_hosts
