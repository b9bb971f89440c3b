#pragma once
// The transfer service: transfers admitted into a bounded queue, each run
// by a task of its own under the core's run permits, watched, answered and
// cancelled by id.
//
// Every live transfer sits in the core's map (Transfers) under its id until
// the retention sweep drops finished ones once the map holds more than 256.
// Lock order: the map before a transfer's record; a TransferControl's
// decision lock before the record. No lock is held across a wait.
#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarno/core/transfer_control/control.hpp"
#include "tarno/json/value.hpp"
#include "tarno/protocol/grant.hpp"
#include "tarno/protocol/rpc_error.hpp"
#include "tarno/kernel/cancellation_token.hpp"

namespace tarno::core::service {
class Core;
}

namespace tarno::core::service::transfers {

using protocol::read_transfer_start;
using protocol::TransferStart;
using protocol::write_transfer_start;
using protocol::write_transfer_start_ordered;
using transfer_control::LiveInfo;
using transfer_control::TransferControl;
using transfer_control::TransferInfo;
using transfer_control::TreeOptions;

inline constexpr std::size_t kQueueSlots = 128;
inline constexpr std::size_t kRetainedTransfers = 256;

struct Transfer {
  std::optional<std::string> owner;                          // the agent grant that started it
  std::optional<std::pair<std::string, std::string>> roots;  // grant roots of source, destination
  std::optional<std::string> session;                        // a terminal's transfer
  std::shared_ptr<LiveInfo> info;
  kernel::CancellationToken cancel;
  std::shared_ptr<TransferControl> control;  // none: takes no decisions
};
using TransferPtr = std::shared_ptr<Transfer>;

class Transfers {
 public:
  void insert(std::string id, TransferPtr transfer);
  TransferPtr find(std::string_view id);
  std::vector<TransferPtr> all();
  std::size_t size();
  // Cancels the transfer's token, if there is one with that id.
  void cancel(std::string_view id);
  // Drops every transfer whose id begins with `prefix`; the number dropped.
  std::size_t erase_prefix(std::string_view prefix);
  // Over the limit: drops every finished transfer whose id `keep` lacks
  // (`keep_all`: none is dropped). The number dropped.
  std::size_t sweep(const std::vector<std::string>& keep, bool keep_all);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, TransferPtr> map_;
};

// Whether the state is one of "queued", "awaiting_files", "running".
bool active_state(std::string_view state);
// Whether any transfer is queued, running or waiting for a decision.
bool busy(Transfers& transfers);

// The record as clients read it (members sorted), and as the compact text
// in declaration order that change detection compares.
json::Value info_value(const TransferInfo& info);
std::string info_text(const TransferInfo& info);

// An agent's call as the transfer service checks it: `grant` is the
// caller's grant when its capabilities count (as Core::allowed takes it,
// with `token`, the credential it called with); `scope_grant` is the grant
// the call acts under, whose id owns what it starts and whose roots confine
// its paths.
struct AgentScope {
  std::optional<protocol::Grant> grant;
  std::string token;
  protocol::Grant scope_grant;
};

// The entry of transfers.start, .cancel and .resolve. With a scope, a
// start checks the endpoints' capabilities and confines both paths to the
// scope grant's roots; the transfer keeps the grant's id as its owner.
boost::asio::awaitable<std::expected<json::Value, protocol::RpcError>> transfer_scoped(Core& core, std::string method,
                                                                                       std::string target,
                                                                                       std::optional<AgentScope> scope,
                                                                                       json::Value params);
// A transfers.start split in two, for a caller that has to do something
// between its checks and its run: admit_start makes every check of the
// start and holds its place in the queue (dropping the admission gives it
// back); launch_start runs it and answers as the start does.
struct AdmittedStart;
// The contexts of a start's two endpoints, read by a caller beside a store
// lookup of its own; admission takes them for its first reading of the
// contexts when they are of the endpoints it finds.
struct EndpointContexts {
  std::string source, destination;
  std::array<std::expected<std::string, protocol::RpcError>, 2> contexts;
};
// The source and destination endpoints that start parameters name, when
// they name a valid pair.
std::optional<std::pair<std::string, std::string>> start_endpoints(std::string_view target, const json::Value& params);
// Blocking (the store): the contexts of the two endpoints.
EndpointContexts endpoint_contexts(Core& core, std::pair<std::string, std::string> endpoints);
boost::asio::awaitable<std::expected<std::shared_ptr<AdmittedStart>, protocol::RpcError>> admit_start(
    Core& core, std::string target, std::optional<AgentScope> scope, json::Value params,
    std::optional<EndpointContexts> known = std::nullopt);
std::expected<json::Value, protocol::RpcError> launch_start(Core& core, std::shared_ptr<AdmittedStart> admitted);
// The desktop's entry: transfer_scoped without a scope.
boost::asio::awaitable<std::expected<json::Value, protocol::RpcError>> transfer(Core& core, std::string method,
                                                                                std::string target, json::Value params);

// ---- Agents ----

// A copy of the status of a transfer that `scope_grant` started, when its
// endpoints are still within that grant: with `grant`, its capabilities
// for both endpoints; then both paths under the grant's current roots.
// not_found for an unknown transfer or another grant's; permission_denied
// otherwise. Blocking: a local side resolves the roots on the disk.
std::expected<TransferInfo, protocol::RpcError> authorized_transfer(Core& core, std::string_view id,
                                                                    const std::optional<protocol::Grant>& grant,
                                                                    const protocol::Grant& scope_grant,
                                                                    std::string_view token);
// transfers.cancel or transfers.resolve of `params`' transfer, once
// authorized_transfer accepts it under the scope.
boost::asio::awaitable<std::expected<json::Value, protocol::RpcError>> agent_transfer(Core& core, std::string method,
                                                                                      AgentScope scope,
                                                                                      json::Value params);
// The small object agents see of a transfer.
json::Value transfer_summary(const TransferInfo& info);

// The stored outcome of an agent's start under a request id: the
// fingerprint of its arguments and, once confirmed, the transfer's id.
struct TransferReceipt {
  std::string fingerprint;
  std::optional<std::string> id;
};
// Compact JSON, fingerprint first, id always written (null when none).
std::string receipt_text(const TransferReceipt& receipt);
// From an object (fingerprint required, id optional, other members
// ignored) or an array of the two.
std::expected<TransferReceipt, std::string> read_receipt(std::string_view text);
// SHA-256 hex of the compact text of the arguments, members sorted by name,
// without `request_id`.
std::string receipt_fingerprint(const json::Value& arguments);
// The store kind of a grant's receipts and the row of a request id.
std::string receipt_kind(std::string_view grant_id);
std::string receipt_row(std::string_view request_id);

// A start that runs once per request id of the scope grant: the first call
// admits the transfer (transfer_scoped) and records its id; a repeat with
// the same arguments answers that id with `reused`, while the transfer is
// still authorized. `arguments` is the start request with its
// `request_id` (1 to 128 bytes).
boost::asio::awaitable<std::expected<json::Value, protocol::RpcError>> start_once(Core& core, AgentScope scope,
                                                                                  json::Value arguments);

// Every transfer's status sorted by id, and the batch summaries, as the
// runtime snapshot lists them under `transfers` and `transfer_batches`.
void put_runtime_transfers(Core& core, json::Value& out);

// The transfer share of the resource sweep: drops finished transfers
// beyond the retention limit and publishes when the map changed.
void maintain_transfers(Core& core);

// Cancels every transfer; the run tasks end on the core's task tracker.
void stop_transfers(Core& core);

// ---- Desktop batches ----

// The batch table, its sequence and the runner lock; in memory only.
class Batches;
std::shared_ptr<Batches> make_batches();
std::size_t batch_count(Batches& batches);

// transfer_batches.reserve, .enqueue, .list, .cancel, .release, .retry
// and .resolve. Never waits; starts a batch runner where one is needed.
std::expected<json::Value, protocol::RpcError> batch_command(Core& core, std::string_view method,
                                                             const json::Value& params);
// The list of transfer_batches.list.
json::Value batch_summaries(Core& core);
// Records the outcome of the batches' ended transfers; adds the transfer
// ids the batches still need to `keep`, and sets `keep_all` while a batch
// is submitting.
void collect_batch_results(Core& core, std::vector<std::string>& keep, bool& keep_all);

}  // namespace tarno::core::service::transfers
