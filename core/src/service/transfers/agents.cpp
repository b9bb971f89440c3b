// What agents get of transfers: the check that a transfer is theirs and
// still within their current grant, the summary they see of it, and the
// receipts that make a start with a request id happen once.
#include <algorithm>

#include "tarno/kernel/awaitable_operators.hpp"
#include <nlohmann/json.hpp>

#include "tarno/core/blocking.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/service/files.hpp"
#include "tarno/core/service/transfers.hpp"
#include "tarno/core/storage/kinds.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/kernel/channel.hpp"
#include "tarno/kernel/keyed_gate.hpp"

namespace tarno::core::service::transfers {

namespace asio = boost::asio;
using nlohmann::json;
using protocol::Grant;
using protocol::RpcError;
using Answer = std::expected<json, RpcError>;

namespace {

RpcError unavailable() { return RpcError("not_found", "The transfer is unavailable or its result expired."); }

struct Endpoints {
  std::string source, destination;
};

Endpoints endpoints(const TransferInfo& info) {
  if (info.direction == "upload") return {"local", info.target};
  if (info.direction == "download") return {info.target, "local"};
  if (info.direction == "copy") return {info.source_target.value_or("local"), info.target};
  return {info.target, info.target};
}

// Whether one side of a transfer lies within the grant's roots. A device
// path admitted under a root the grant still lists is not compared again:
// device paths are not canonical and the root admitted it then.
bool side_within(const std::string& endpoint, const std::string& path, const std::optional<std::string>& admitted,
                 const std::vector<std::string>& roots) {
  if (admitted && endpoint.starts_with("adb:") && std::ranges::find(roots, *admitted) != roots.end()) return true;
  return permissions::path_in_roots(path, endpoint == "local" ? file_access::local_root_forms(roots) : roots);
}

}  // namespace

std::expected<TransferInfo, RpcError> authorized_transfer(Core& core, std::string_view id,
                                                          const std::optional<Grant>& grant, const Grant& scope_grant,
                                                          std::string_view token) {
  const auto transfer = core.transfers->find(id);
  if (!transfer || !transfer->owner || *transfer->owner != scope_grant.id) return std::unexpected(unavailable());
  TransferInfo info = transfer->info->snapshot();
  const Endpoints ends = endpoints(info);
  if (grant) {
    if (auto allowed = permissions::authorize(*grant, token, ends.source, "files.read"); !allowed)
      return std::unexpected(std::move(allowed.error()));
    if (auto allowed = permissions::authorize(*grant, token, ends.destination, "files.write"); !allowed)
      return std::unexpected(std::move(allowed.error()));
  }
  const auto& roots = transfer->roots;
  const bool within =
      side_within(ends.source, info.source, roots ? std::optional(roots->first) : std::nullopt, scope_grant.roots) &&
      side_within(ends.destination, info.destination, roots ? std::optional(roots->second) : std::nullopt,
                  scope_grant.roots);
  if (!within)
    return std::unexpected(RpcError("permission_denied", "The transfer paths are outside the current grant."));
  return info;
}

json transfer_summary(const TransferInfo& info) {
  const auto& p = info.progress;
  json out = json::object();
  out["id"] = info.id;
  out["state"] = info.state;
  out["bytes"] = info.bytes;
  out["total_bytes"] = p.total_known ? json(info.total) : json();
  out["phase"] = p.phase;
  out["items_completed"] = p.items_completed;
  out["items_failed"] = p.items_failed;
  out["items_skipped"] = p.items_skipped;
  out["partial_written"] = p.partial_written;
  out["needs_resolution"] = p.pending_conflict.has_value();
  out["error_code"] = p.error_code ? json(*p.error_code) : json();
  out["detail_action"] = "transfer.detail";
  return out;
}

namespace {

asio::awaitable<std::expected<TransferInfo, RpcError>> authorized(Core& core, std::string id, const AgentScope& scope) {
  auto checking = blocking::run([core = core.shared_from_this(), id = std::move(id), scope] {
    return authorized_transfer(*core, id, scope.grant, scope.scope_grant, scope.token);
  });
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(failure(checked.error()));
  co_return std::move(*checked);
}

}  // namespace

asio::awaitable<Answer> agent_transfer(Core& core, std::string method, AgentScope scope, json params) {
  auto id = string(params, "id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto checking = authorized(core, std::string(*id), scope);
  if (auto checked = co_await std::move(checking); !checked) co_return std::unexpected(std::move(checked.error()));
  if (method != "transfers.cancel" && method != "transfers.resolve")
    co_return std::unexpected(RpcError("unknown_action", "Unknown transfer action."));
  auto running = transfer(core, std::move(method), "local", std::move(params));
  co_return co_await std::move(running);
}

// ---- Receipts ----

std::string receipt_text(const TransferReceipt& receipt) {
  nlohmann::ordered_json o;
  o["fingerprint"] = receipt.fingerprint;
  o["id"] = receipt.id ? nlohmann::ordered_json(*receipt.id) : nlohmann::ordered_json();
  return o.dump();
}

std::expected<TransferReceipt, std::string> read_receipt(std::string_view text) {
  const json value = json::parse(text, nullptr, false);
  const json* fingerprint = nullptr;
  const json* id = nullptr;
  if (value.is_object()) {
    if (const auto it = value.find("fingerprint"); it != value.end()) fingerprint = &*it;
    if (const auto it = value.find("id"); it != value.end()) id = &*it;
  } else if (value.is_array() && !value.empty() && value.size() <= 2) {
    fingerprint = &value[0];
    if (value.size() == 2) id = &value[1];
  } else {
    return std::unexpected(std::string("invalid transfer receipt"));
  }
  if (!fingerprint) return std::unexpected(std::string("missing field `fingerprint`"));
  if (!fingerprint->is_string()) return std::unexpected(std::string("invalid type, expected a string"));
  TransferReceipt receipt{fingerprint->get<std::string>(), std::nullopt};
  if (id && !id->is_null()) {
    if (!id->is_string()) return std::unexpected(std::string("invalid type, expected a string"));
    receipt.id = id->get<std::string>();
  }
  return receipt;
}

std::string receipt_fingerprint(const json& arguments) {
  json rest = arguments;
  if (rest.is_object()) rest.erase("request_id");
  return permissions::hash_token(rest.dump());
}

std::string receipt_kind(std::string_view grant_id) { return "mcp_transfer:" + permissions::hash_token(grant_id); }

std::string receipt_row(std::string_view request_id) { return permissions::hash_token(request_id); }

asio::awaitable<Answer> start_once(Core& core, AgentScope scope, json arguments) {
  using namespace tarno::kernel::awaitable_operators;
  const json* request_id = nullptr;
  if (arguments.is_object())
    if (const auto it = arguments.find("request_id"); it != arguments.end()) request_id = &*it;
  const bool usable = request_id && request_id->is_string() && !request_id->get_ref<const std::string&>().empty() &&
                      request_id->get_ref<const std::string&>().size() <= 128;
  if (!usable) co_return std::unexpected(RpcError("invalid_input", "Supply a transfer request ID of 1 to 128 bytes."));
  const std::string row = receipt_row(request_id->get_ref<const std::string&>());
  arguments.erase("request_id");
  auto target = string(arguments, "target");
  if (!target) co_return std::unexpected(std::move(target.error()));
  const std::string target_text(*target);
  // Keyed by the grant, so a rotated token keeps its request ids.
  const std::string kind = receipt_kind(scope.scope_grant.id);
  const std::string fingerprint = receipt_fingerprint(arguments);
  const auto shared = core.shared_from_this();

  // Every start with this request id of this grant waits here, from
  // the receipt lookup to its final write.
  auto gate = kernel::keyed_gate(core.request_gates(), kind + ":" + row);
  auto locking = gate->lock();
  auto guard = co_await std::move(locking);

  // The lookup and, for a new request id, its reservation in one trip to
  // the store. What the lookup found is handed over as soon as it is read:
  // a repeat is answered from its receipt alone, so it takes no queue place
  // and contacts no host; a new request id's checks run while its
  // reservation is written, and the transfer runs only once it is stored.
  // The trip also reads the endpoints' contexts, which the checks read
  // first. With the queue full the start is refused unless a place comes
  // free before its checks take one, so the reservation then waits for the
  // checks: a start refused meanwhile costs no durable write and removal.
  // A full kind answers its own limit first, as the reservation finds it.
  struct Looked {
    std::optional<std::string> stored;
    bool put_off = false;
    std::optional<EndpointContexts> contexts;
  };
  using StoreError = protocol::Error;
  using Lookup = std::expected<Looked, StoreError>;
  const bool queue_full = core.transfer_queue->available() == 0;
  auto reserve = [shared, kind, row, text = receipt_text({fingerprint, std::nullopt})] {
    return shared->store().insert_receipt_text(kind, row, text, storage::kReceiptMaximum, "$.id");
  };
  auto [found_tx, found_rx] = kernel::channel<Lookup>(1);
  auto trip = blocking::database([shared, kind, row, queue_full, reserve, tx = std::move(found_tx),
                                  endpoints = start_endpoints(target_text, arguments)]() {
    const auto look = [&]() -> Lookup {
      auto stored = shared->store().get_text(kind, row);
      if (!stored) return std::unexpected(std::move(stored.error()));
      if (*stored) return Looked{std::move(*stored), false, std::nullopt};
      Looked out;
      if (endpoints) out.contexts = endpoint_contexts(*shared, *endpoints);
      if (queue_full) {
        auto rows = shared->store().count(kind);
        if (!rows) return std::unexpected(std::move(rows.error()));
        out.put_off = *rows < storage::kReceiptMaximum;
      }
      return out;
    };
    Lookup looked = look();
    const bool reserving = looked && !looked->stored && !looked->put_off;
    (void)tx.send_blocking(std::move(looked));
    return reserving ? reserve() : std::expected<bool, StoreError>(false);
  });
  struct Found {
    std::optional<Lookup> lookup;
    std::expected<std::shared_ptr<AdmittedStart>, RpcError> admitted = std::unexpected(RpcError("internal", ""));
  };
  auto checking = [&]() -> asio::awaitable<Found> {
    Found out;
    out.lookup = co_await found_rx.recv();
    if (!out.lookup || !*out.lookup || (*out.lookup)->stored) co_return out;
    auto admitting = admit_start(core, target_text, scope, std::move(arguments), std::move((*out.lookup)->contexts));
    out.admitted = co_await std::move(admitting);
    co_return out;
  };
  auto both = std::move(trip) && checking();
  auto [inserted, found] = co_await std::move(both);
  // No lookup: the trip itself failed.
  if (!found.lookup) co_return std::unexpected(failure(inserted.error()));
  if (!*found.lookup) co_return std::unexpected(failure(found.lookup->error()));
  Looked& looked = **found.lookup;
  if (looked.stored) {
    auto receipt = read_receipt(*looked.stored);
    if (!receipt)
      co_return std::unexpected(RpcError("result_unknown", "This transfer request has no confirmed receipt."));
    if (receipt->fingerprint != fingerprint)
      co_return std::unexpected(
          RpcError("request_conflict", "The request ID was used with different transfer arguments."));
    if (!receipt->id)
      co_return std::unexpected(RpcError("result_unknown", "This transfer request has no confirmed receipt."));
    auto checking_receipt = authorized(core, *receipt->id, scope);
    if (auto checked = co_await std::move(checking_receipt); !checked)
      co_return std::unexpected(std::move(checked.error()));
    co_return json{{"id", *receipt->id}, {"reused", true}};
  }
  auto& admitted = found.admitted;
  std::expected<bool, StoreError> reserved = std::move(inserted);
  if (looked.put_off) {
    if (!admitted) co_return std::unexpected(std::move(admitted.error()));
    auto reserving = blocking::database(reserve);
    reserved = co_await std::move(reserving);
  }
  if (!reserved) co_return std::unexpected(failure(reserved.error()));
  if (!*reserved)
    co_return std::unexpected(
        RpcError("resource_limit", "This integration has reached its transfer request receipt limit."));

  auto started = admitted ? launch_start(core, std::move(*admitted)) : Answer(std::unexpected(admitted.error()));
  if (!started) {
    auto removing = blocking::database([shared, kind, row] { return shared->store().remove(kind, row); });
    if (auto removed = co_await std::move(removing); !removed) co_return std::unexpected(failure(removed.error()));
    co_return std::unexpected(std::move(started.error()));
  }
  std::optional<std::string> id;
  if (const auto it = started->find("id"); it != started->end() && it->is_string()) id = it->get<std::string>();
  // Committed without waiting for the disk: lost to a power cut, the
  // confirmation leaves the reservation, which answers a repeat as a crash
  // before the confirmation would, and the transfer did not outlive the
  // daemon either.
  auto confirming = blocking::database([shared, kind, row, text = receipt_text({fingerprint, id})] {
    return shared->store().put_text_relaxed(kind, row, text);
  });
  if (auto confirmed = co_await std::move(confirming); !confirmed)
    co_return std::unexpected(
        RpcError("result_unknown", "The task was queued but the request receipt could not be persisted.")
            .with_data(json{{"id", id ? json(*id) : json()}}));
  co_return std::move(*started);
}

}  // namespace tarno::core::service::transfers
