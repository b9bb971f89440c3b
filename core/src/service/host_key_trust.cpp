// The known-hosts store as the SSH transport's host-key verifier, and the
// table of host keys awaiting the user's decision.
#include "tarno/core/service/host_key_trust.hpp"

#include <algorithm>

#include "tarno/core/blocking.hpp"
#include "tarno/core/ssh/connection.hpp"
#include "tarno/core/storage/known_hosts_store.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/platform/random.hpp"

namespace tarno::core::service::known_hosts {

namespace asio = boost::asio;
namespace kh = storage::known_hosts;
using protocol::RpcError;

namespace {

std::string endpoint_text(const kh::Endpoint& e) {
  return (e.address.find(':') != std::string::npos ? "[" + e.address + "]" : e.address) + ":" + std::to_string(e.port);
}

}  // namespace

// ---- The verifier ----

StoreVerifier::StoreVerifier(storage::Store& store, std::shared_ptr<TrustState> state, kh::Scope scope)
    : store_(&store), state_(std::move(state)), scope_(std::move(scope)) {}

asio::awaitable<std::expected<void, RpcError>> StoreVerifier::prepare() {
  struct Known {
    kh::Trust trust;
    std::optional<kh::ReplicaView> replica;
  };
  auto job =
      blocking::database([store = store_, state = state_, scope = scope_]() -> std::expected<Known, protocol::Error> {
        Known out;
        if (state->replica) out.replica = state->replica();
        auto trust = kh::host_trust(*store, scope, out.replica ? &*out.replica : nullptr);
        if (!trust) return std::unexpected(std::move(trust.error()));
        out.trust = std::move(*trust);
        return out;
      });
  auto read = co_await std::move(job);
  if (!read) co_return std::unexpected(ssh::rpc(read.error()));
  known_ = std::move(read->trust);
  replica_ = std::move(read->replica);
  co_return std::expected<void, RpcError>{};
}

asio::awaitable<std::expected<ssh::HostKeyVerdict, RpcError>> StoreVerifier::verify(ssh::HostKey key,
                                                                                    std::string host_id,
                                                                                    bool accept_new) {
  using Kind = ssh::HostKeyVerdict::Kind;
  if (known_.is_trusted(key.fingerprint)) co_return ssh::HostKeyVerdict{.kind = Kind::trusted};
  const bool changed = known_.kind == kh::Trust::Kind::Trusted || known_.kind == kh::Trust::Kind::Conflict;
  if (!changed && known_.kind == kh::Trust::Kind::Unknown && accept_new) {
    // The first key is recorded without asking; a changed one still blocks.
    auto job = blocking::database([store = store_, scope = scope_, key, replica = replica_] {
      return kh::record_host_key(*store, scope, key.fingerprint, key.algorithm, replica ? &*replica : nullptr);
    });
    auto recorded = co_await std::move(job);
    if (!recorded) co_return std::unexpected(ssh::rpc(recorded.error()));
    if (recorded->is_trusted(key.fingerprint)) co_return ssh::HostKeyVerdict{.kind = Kind::trusted};
  }
  ssh::HostKeyVerdict verdict;
  verdict.kind = changed ? Kind::changed : Kind::unknown;
  verdict.trust_id =
      state_->pending.add(PendingTrust{scope_, key.fingerprint, key.algorithm, std::move(host_id), Clock::now()});
  verdict.scope_id = scope_.id();
  verdict.endpoint = endpoint_text(scope_.endpoint);
  verdict.trust = std::string(kh::to_string(known_.kind));
  if (known_.kind == kh::Trust::Kind::Trusted) verdict.expected_fingerprint = known_.fingerprint;
  co_return verdict;
}

const kh::Scope* scope_of(const ssh::SshConnection& connection) {
  const auto* verifier = dynamic_cast<const StoreVerifier*>(connection.verifier().get());
  return verifier ? &verifier->scope() : nullptr;
}

std::expected<bool, protocol::Error> still_trusted(const storage::Store& store, const ssh::SshConnection& connection,
                                                   const kh::ReplicaView* replica) {
  const kh::Scope* scope = scope_of(connection);
  if (!scope) return false;
  auto trust = kh::host_trust(store, *scope, replica);
  if (!trust) return std::unexpected(std::move(trust.error()));
  return trust->is_trusted(connection.fingerprint());
}

// ---- Pending decisions ----

std::string PendingTrustTable::add(PendingTrust decision) {
  std::lock_guard lock(mutex_);
  const auto now = decision.recorded;
  std::erase_if(entries_, [now](const auto& item) { return now - item.second.recorded >= kLifetime; });
  while (entries_.size() >= kCapacity) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second.recorded < b.second.recorded; });
    entries_.erase(oldest);
  }
  std::string id = platform::uuid_v4_string();
  entries_.emplace(id, std::move(decision));
  return id;
}

std::optional<PendingTrust> PendingTrustTable::find(std::string_view id, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  if (now - it->second.recorded >= kLifetime) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

void PendingTrustTable::remove_scope(const kh::Scope& scope) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& item) { return item.second.scope == scope; });
}

void PendingTrustTable::remove_scope_ids(const std::vector<std::string>& ids) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& item) {
    return std::find(ids.begin(), ids.end(), item.second.scope.id()) != ids.end();
  });
}

std::size_t PendingTrustTable::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace tarno::core::service::known_hosts
