// The user's decisions on sync conflicts: one conflict, several with one
// choice, or a host-key conflict settled by the fingerprint the user
// verified. Each runs in one store transaction and wakes the sync loop so
// that the decision reaches the cloud soon.
#include "commands.hpp"

#include <algorithm>

#include "tarno/core/blocking.hpp"
#include "tarno/core/cloud/steps.hpp"
#include "tarno/core/rpc/area_hooks.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/cloud/store.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/codec.hpp"

namespace tarno::core::service::commands {

namespace asio = boost::asio;
using cloud::ConflictBatch;
using cloud::ConflictChoice;
using cloud::ConflictSelection;
using cloud::Replica;
using protocol::RpcError;

namespace {

// Gives each failure in these commands the one code "sync_error"; only the message tells them
// apart.
std::unexpected<RpcError> failed(std::string message) {
  return std::unexpected(RpcError("sync_error", std::move(message)));
}

// An integer that fits 64 signed bits; a float, a text or nothing is none.
std::optional<std::int64_t> version_of(const json::Value& params) {
  const auto it = params.find("version");
  if (it == params.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto n = it->get<std::uint64_t>();
    // The largest accepted value is 9223372036854775807. One more is treated as no version, since
    // the cast would make it negative.
    if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

// Fails in two ways, both as plain text: the member is missing or not a text, or the text is not a
// valid id. The text is wrapped as a JSON value so that the id's own reader does the checking.
std::expected<cloud::Uuid, std::string> id_of(const json::Value& params) {
  auto text = service::string(params, "id");
  if (!text) return std::unexpected(std::move(text.error().message));
  return json::read<cloud::Uuid>(json::Value(std::string(*text)));
}

// Reads one required member as the given type. An absent member gets a message with its name; a
// present one of the wrong form gets the reader's own message.
template <class T>
std::expected<T, std::string> member_as(const json::Value& params, std::string_view name) {
  const auto it = params.find(name);
  if (it == params.end()) {
    std::string message = "missing field `";
    message.append(name);
    message.push_back('`');
    return std::unexpected(std::move(message));
  }
  return json::read<T>(*it);
}

// Reads the replica and its active key in one blocking task. The task has three results: an error,
// nothing when there is no replica, or the pair. The middle one becomes the "Sync has not been
// enabled" message outside the task.
asio::awaitable<std::expected<std::pair<Replica, cloud::Key>, std::string>> replica_and_key(Core& core) {
  auto reading =
      blocking::database([&core]() -> std::expected<std::optional<std::pair<Replica, cloud::Key>>, std::string> {
        auto replica = storage::cloud::read_replica(core.store());
        if (!replica) return std::unexpected(replica.error().message());
        if (!*replica) return std::nullopt;
        auto key = core.store().active_cloud_key(**replica);
        if (!key) return std::unexpected(key.error().message());
        return std::pair<Replica, cloud::Key>(std::move(**replica), std::move(*key));
      });
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(read.error().message());
  if (!*read) co_return std::unexpected(std::string("Sync has not been enabled"));
  co_return std::move(**read);
}

// Serves one conflict as well as several: the single command passes a list of one.
asio::awaitable<CloudResult> resolve_batch(Core& core, std::vector<ConflictSelection> selections,
                                           ConflictChoice choice) {
  auto finding = replica_and_key(core);
  auto found = co_await std::move(finding);
  if (!found) co_return failed(std::move(found.error()));
  // Replica, key and selections are moved into the task, which is mutable because apply_cloud
  // takes the replica by a changeable reference and the selections are moved on into the step. The
  // core is only referenced, so it has to outlive the wait.
  auto applying = blocking::database([&core, replica = std::move(found->first), key = std::move(found->second),
                                      selections = std::move(selections), choice]() mutable {
    return core.apply_cloud(replica, key, cloud::resolve_step(std::move(selections), choice));
  });
  auto applied = co_await std::move(applying);
  if (!applied) co_return failed(applied.error().message());
  // Reached only after the decision has been applied; a failed one leaves the sync schedule as it
  // was.
  wake_cloud(core);
  co_return json::Value(true);
}

// The replica is looked up before the parameters are read, so with sync not enabled the caller
// hears that first, even if the id or fingerprint is bad too. The other resolve commands check
// their parameters first.
asio::awaitable<CloudResult> resolve_known_host(Core& core, const json::Value& params) {
  auto finding = replica_and_key(core);
  auto found = co_await std::move(finding);
  if (!found) co_return failed(std::move(found.error()));
  auto id = id_of(params);
  if (!id) co_return failed(std::move(id.error()));
  auto fingerprint = service::string(params, "fingerprint");
  if (!fingerprint) co_return failed(std::move(fingerprint.error().message));
  // The id, fingerprint and version are taken out of the parameters while the task is being made,
  // so the task holds its own values and does not read the JSON from another thread. An absent
  // version is passed on as none.
  auto resolving =
      blocking::database([&core, replica = std::move(found->first), key = std::move(found->second), id = *id,
                          fingerprint = std::string(*fingerprint), version = version_of(params)]() mutable {
        return core.store().resolve_known_host(replica, key, id, fingerprint, version);
      });
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return failed(resolved.error().message());
  wake_cloud(core);
  co_return json::Value(true);
}

}  // namespace

// Turns the single and the batch form into the same list and choice, then hands both to
// resolve_batch. The host-key form has its own way, as it carries a fingerprint where the others
// carry a choice.
asio::awaitable<CloudResult> resolve(Core& core, const std::string& method, const json::Value& params) {
  if (method == "sync.known_hosts.resolve") co_return co_await resolve_known_host(core, params);
  std::vector<ConflictSelection> selections;
  // Only a starting value; both branches below set the choice from the request before it is used.
  ConflictChoice choice = ConflictChoice::local;
  if (method == "sync.resolve") {
    auto id = id_of(params);
    if (!id) co_return failed(std::move(id.error()));
    auto chosen = member_as<ConflictChoice>(params, "choice");
    if (!chosen) co_return failed(std::move(chosen.error()));
    // A single decision may come without a version, unlike one in a batch.
    selections.push_back(ConflictSelection{*id, version_of(params)});
    choice = *chosen;
  } else {
    auto batch = json::read<ConflictBatch>(params);
    if (!batch) co_return failed(std::move(batch.error()));
    // A batch is accepted or refused as a whole, before the store is touched: if one of three
    // selected conflicts has no version, none of them is resolved.
    if (batch->conflicts.empty() ||
        std::any_of(batch->conflicts.begin(), batch->conflicts.end(), [](const auto& s) { return !s.version; }))
      co_return failed("Select conflicts and review their current versions");
    selections = std::move(batch->conflicts);
    choice = batch->choice;
  }
  co_return co_await resolve_batch(core, std::move(selections), choice);
}

// An empty result means that the method is not one of these and the caller has to look elsewhere.
// A failed command is not empty: it comes back as a result holding the error.
asio::awaitable<std::optional<CloudResult>> settle_cloud(Core& core, const std::string& method,
                                                         const json::Value& params) {
  if (method == "sync.resolve" || method == "sync.resolve_batch" || method == "sync.known_hosts.resolve") {
    // The method and parameters are passed by reference through each of these coroutines, so the
    // caller must keep them alive until the answer has come.
    auto resolving = resolve(core, method, params);
    co_return co_await std::move(resolving);
  }
  if (method == "sync.category.configure" || method == "sync.extended.configure" ||
      method == "sync.known_hosts.configure") {
    auto configuring = configure_category(core, method, params);
    co_return co_await std::move(configuring);
  }
  co_return std::nullopt;
}

}  // namespace tarno::core::service::commands
