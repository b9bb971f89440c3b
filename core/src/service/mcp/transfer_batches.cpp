// mcp.transfer.batch.*: an agent's lists of one to sixteen transfer plans
// under one request id. A batch lives only in the store, under a kind of
// its grant; every action and every step of the submission reads it afresh
// under the batch's gate. Each plan starts through the agent transfer start
// under the request id "batch-<id>-<index>-<attempt>", so an attempt starts
// at most one transfer, even when a submission runs again after a stop.
#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "rpc/dispatch.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/service/mcp_transfers.hpp"
#include "tarno/core/storage/kinds.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/json.hpp"
#include "tarno/kernel/keyed_gate.hpp"
#include "tarno/kernel/task_tracker.hpp"

namespace tarno::core::service::mcp_transfer_batches {

// One plan of a batch. With neither `transfer` nor `error` set it is pending. A successful start
// records the transfer's id and a refused one its error code, and a retry clears both and raises
// `attempt`. The params stay as the agent sent them, so each attempt starts from the same plan.
struct Item {
  json::Value params;
  std::uint16_t attempt = 0;
  std::optional<std::string> transfer;
  std::optional<std::string> error;
  friend constexpr auto json_record(json::tag<Item>) {
    return json::record<Item>("Item", json::field("params", &Item::params), json::field("attempt", &Item::attempt),
                              json::field("transfer", &Item::transfer), json::field("error", &Item::error))
        .ignore_unknown();
  }
};

// The stored record of one batch. `fingerprint` is the hash of the plans as first sent and tells a
// repeated start from a different one. `cancelled` is set by cancel and never cleared, so a
// cancelled batch takes no further starts or retries.
struct Batch {
  std::string id;
  std::string fingerprint;
  std::vector<Item> items;
  bool cancelled = false;
  friend constexpr auto json_record(json::tag<Batch>) {
    return json::record<Batch>("Batch", json::field("id", &Batch::id), json::field("fingerprint", &Batch::fingerprint),
                               json::field("items", &Batch::items), json::field("cancelled", &Batch::cancelled))
        .ignore_unknown();
  }
};

}  // namespace tarno::core::service::mcp_transfer_batches

namespace tarno::core::service::mcp_transfers {

namespace asio = boost::asio;
using mcp_transfer_batches::Batch;
using mcp_transfer_batches::Item;
using protocol::Grant;
using protocol::RpcError;

namespace {

// Bounds both the plans a start accepts and the positions a submission walks, so every accepted
// item is reached.
constexpr std::size_t kMostPlans = 16;
// Items per page of the "items" action; a full batch of 16 takes two pages.
constexpr std::size_t kPage = 8;
// The largest value of `Item::attempt`. One more increment would wrap to 0 and reuse the request
// id of the first attempt.
constexpr std::uint16_t kMostAttempts = 65'535;

std::unexpected<RpcError> fail(std::string_view code, std::string_view message) {
  return std::unexpected(RpcError(std::string(code), std::string(message)));
}

RpcError absent() { return RpcError("not_found", "The transfer batch is unavailable."); }

// Decides what a submission starts and whether a repeated start spawns another submission.
bool pending(const Item& item) { return !item.transfer && !item.error; }

// The handler and the submission must build the same key, or they would not exclude each other.
// The kind carries the grant's hash, so grants that use the same request id do not share a gate.
std::string gate_key(const std::string& kind, const std::string& id) { return kind + ":" + id; }

// Item 2 of batch "ab" on its second attempt gives "batch-ab-2-1". The index is part of the id, so
// stored items must keep their order.
std::string item_request_id(const std::string& batch_id, std::size_t index, std::uint16_t attempt) {
  return "batch-" + batch_id + "-" + std::to_string(index) + "-" + std::to_string(attempt);
}

// What the transfer service knows of one started item, looked up once per
// status: the transfer's record when the grant may still see it.
using Lookups = std::vector<std::optional<transfers::TransferInfo>>;

// Blocking: authorized_transfer resolves the grant's roots on the disk.
Lookups look_up(Core& core, const Batch& batch, const transfers::AgentScope& scope) {
  // One slot per item at the same index. A slot stays empty for an item without a transfer and for
  // one whose transfer could not be authorized; item_summary tells the two apart by
  // `item.transfer`.
  Lookups out(batch.items.size());
  for (std::size_t i = 0; i < batch.items.size(); ++i) {
    const auto& transfer = batch.items[i].transfer;
    if (!transfer) continue;
    auto info = transfers::authorized_transfer(core, *transfer, scope.grant, scope.scope_grant, scope.token);
    if (info) out[i] = std::move(*info);
  }
  return out;
}

// Runs look_up off the coroutine's thread. The closure owns copies of the batch and scope and a
// shared pointer to the core, so it borrows nothing from the caller. The error covers only the run
// as a whole; a single transfer that cannot be seen is an empty slot.
asio::awaitable<std::expected<Lookups, RpcError>> lookups(Core& core, const Batch& batch, const Grant& grant,
                                                          const std::string& token) {
  auto looking = blocking::run([core = core.shared_from_this(), batch, scope = agent_scope(grant, token)] {
    return look_up(*core, batch, scope);
  });
  auto looked = co_await std::move(looking);
  if (!looked) co_return std::unexpected(failure(looked.error()));
  co_return std::move(*looked);
}

// A state not listed here is reported as running, which also keeps the batch from being released.
bool final_transfer_state(const std::string& state) {
  return state == "failed" || state == "completed" || state == "cancelled";
}

// The item's own record decides first and the looked-up transfer second. Without a transfer, a
// refused start is failed, and a pending item is running, or cancelled once the batch is.
json::Value item_summary(const Batch& batch, std::size_t index, const std::optional<transfers::TransferInfo>& info) {
  const Item& item = batch.items[index];
  json::Value out = {{"index", index}};
  if (!item.transfer) {
    if (item.error) {
      out["state"] = "failed";
      out["error_code"] = *item.error;
    } else {
      out["state"] = batch.cancelled ? "cancelled" : "running";
    }
    return out;
  }
  // The answer does not name a transfer the grant cannot see now; it has only the index and the
  // state.
  if (!info) {
    out["state"] = "unavailable";
    return out;
  }
  out["transfer_id"] = *item.transfer;
  out["state"] = final_transfer_state(info->state) ? info->state : std::string("running");
  out["needs_resolution"] = info->progress.pending_conflict.has_value();
  out["error_code"] = info->progress.error_code ? json::Value(*info->progress.error_code) : json::Value();
  return out;
}

// Summarizes every item for the counts, even when one page or no items are returned. `looked` must
// have a slot for each item. Cancelled items appear in no count of their own, so the counts may
// add up to less than `total`.
json::Value batch_status(const Batch& batch, const Lookups& looked, std::optional<std::uint64_t> page_offset) {
  std::vector<json::Value> summaries;
  std::size_t completed = 0, running = 0, failed = 0, unavailable = 0;
  bool needs_resolution = false;
  for (std::size_t i = 0; i < batch.items.size(); ++i) {
    summaries.push_back(item_summary(batch, i, looked[i]));
    const auto& state = summaries.back()["state"].get_ref<const std::string&>();
    completed += state == "completed";
    running += state == "running";
    failed += state == "failed";
    unavailable += state == "unavailable";
    // Only items with a visible transfer carry this field, hence the default.
    needs_resolution = needs_resolution || summaries.back().value("needs_resolution", false);
  }
  const std::size_t total = batch.items.size();
  // Running wins over cancelled: a cancelled batch with one transfer still winding down stays
  // "running". Of two items, one completed and one failed give "incomplete".
  std::string state = running > 0          ? "running"
                      : batch.cancelled    ? "cancelled"
                      : completed == total ? "completed"
                                           : "incomplete";
  json::Value out = {{"id", batch.id},         {"state", std::move(state)},
                     {"completed", completed}, {"running", running},
                     {"failed", failed},       {"unavailable", unavailable},
                     {"total", total},         {"needs_resolution", needs_resolution}};
  if (page_offset) {
    // The offset is clamped in 64 bits before it is narrowed. With 12 items, offset 20 becomes 12
    // and gives an empty page with a null next_offset.
    const std::size_t start = static_cast<std::size_t>(std::min<std::uint64_t>(*page_offset, total));
    const std::size_t end = std::min(start + kPage, total);
    json::Value items = json::Value::array();
    // The counts are finished by now, so the summaries can be moved out. With 12 items, offset 0
    // returns items 0 to 7 and next_offset 8; offset 8 returns items 8 to 11 and null.
    for (std::size_t i = start; i < end; ++i) items.push_back(std::move(summaries[i]));
    out["items"] = std::move(items);
    out["next_offset"] = start + kPage < total ? json::Value(end) : json::Value();
  }
  return out;
}

// Looks the transfers up afresh, then summarizes. Batch, grant and token are taken by reference,
// so they must outlive the awaitable. Only the "items" action passes an offset; without one the
// answer has no item list.
asio::awaitable<Answer> status(Core& core, const Batch& batch, const Grant& grant, const std::string& token,
                               std::optional<std::uint64_t> page_offset = std::nullopt) {
  auto looking = lookups(core, batch, grant, token);
  auto looked = co_await std::move(looking);
  if (!looked) co_return std::unexpected(std::move(looked.error()));
  co_return batch_status(batch, *looked, page_offset);
}

// An item is retried only on a confirmed failure that wrote nothing: a
// start refused with a known outcome, or a transfer that failed cleanly.
bool retryable_batch_item(const Item& item, const std::optional<transfers::TransferInfo>& info) {
  // A pending item has no error and is refused too. "result_unknown" and "result_expired" do not
  // confirm that nothing was started, so another attempt could repeat the transfer.
  if (!item.transfer) return item.error && *item.error != "result_unknown" && *item.error != "result_expired";
  // A transfer that cannot be seen has no confirmed failure.
  if (!info) return false;
  return info->state == "failed" && !info->progress.partial_written &&
         info->progress.error_code.value_or("") != "result_unknown";
}

// Anything but a non-negative integer counts as 0, the first page, and is not an error.
std::uint64_t offset_of(const json::Value& params) {
  const auto& v = dispatch::member(params, "offset");
  // Checked first because is_number_integer also accepts unsigned values, and one above the signed
  // maximum would turn negative if read as signed.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return 0;
}

// Unlike offset_of, a missing, negative or non-integer value gives no index, so that retry refuses
// it instead of acting on item 0. With three items, 0 to 2 are accepted.
std::optional<std::size_t> index_of(const json::Value& params, std::size_t count) {
  const auto& v = dispatch::member(params, "index");
  std::uint64_t index = 0;
  if (v.is_number_unsigned())
    index = v.get<std::uint64_t>();
  else if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    index = static_cast<std::uint64_t>(v.get<std::int64_t>());
  else
    return std::nullopt;
  // Compared before narrowing, so a huge value cannot wrap onto a real item.
  if (index >= count) return std::nullopt;
  return static_cast<std::size_t>(index);
}

// A store call on the database pool; `f` takes the store.
template <class F>
using stored_t = typename blocking::detail::flattened<std::invoke_result_t<F, storage::Store&>>::type::value_type;

// `f` runs later on another thread, so it must own what it captures. A failure of the run and one
// returned by `f` both come back as an RpcError. The void case is apart because it has no value to
// move.
template <class F>
asio::awaitable<std::expected<stored_t<F>, RpcError>> in_store(Core& core, F f) {
  auto running = blocking::database([core = core.shared_from_this(), f = std::move(f)] { return f(core->store()); });
  auto ran = co_await std::move(running);
  if (!ran) co_return std::unexpected(failure(ran.error()));
  if constexpr (std::is_void_v<stored_t<F>>)
    co_return std::expected<void, RpcError>{};
  else
    co_return std::move(*ran);
}

// An absent batch is an empty optional, not an error; the callers answer the two differently.
asio::awaitable<std::expected<std::optional<Batch>, RpcError>> load(Core& core, std::string kind, std::string id) {
  auto loading = in_store(core, [kind, id](storage::Store& s) { return s.get<Batch>(kind, id); });
  co_return co_await std::move(loading);
}

// Writes the whole record, so the caller must hold the batch's gate from load to save. Otherwise a
// cancel and a submission could overwrite each other's changes.
asio::awaitable<std::expected<void, RpcError>> save(Core& core, std::string kind, Batch batch) {
  auto saving =
      in_store(core, [kind, batch = std::move(batch)](storage::Store& s) { return s.put(kind, batch.id, batch); });
  co_return co_await std::move(saving);
}

// Called under the gate with the batch as just loaded, or empty for a new id. A repeat with the
// same plans creates nothing: it answers the status and, if items are pending, submits them again.
asio::awaitable<Answer> start(Core& core, const std::string& kind, const std::string& id, std::optional<Batch> batch,
                              const json::Value& params, const Grant& grant, const std::string& token) {
  // The marker outlives the removed batch. Without this check, a late repeat of a released request
  // would create the batch and run its transfers again.
  auto marking =
      in_store(core, [marker = marker_kind(grant.id), id](storage::Store& s) { return s.get_text(marker, id); });
  auto marked = co_await std::move(marking);
  if (!marked) co_return std::unexpected(std::move(marked.error()));
  if (*marked) co_return fail("result_expired", "This batch request was released.");
  const auto& plans = dispatch::member(params, "items");
  if (!plans.is_array() || plans.empty() || plans.size() > kMostPlans)
    co_return fail("invalid_input", "Supply one to sixteen transfer plans.");
  // Covers only the plans and their order; other params may differ between repeats.
  const std::string fingerprint = permissions::hash_token(json::write(plans));

  if (!batch) {
    Batch created{id, fingerprint, {}, false};
    for (const auto& plan : plans) created.items.push_back(Item{plan, 0, std::nullopt, std::nullopt});
    // Each grant has its own kind, so the limit counts that grant's batches. An ended batch still
    // takes up room until it is released.
    auto inserting = in_store(core, [kind, created](storage::Store& s) {
      return s.insert_bounded(kind, created.id, created, storage::kBatchReceiptMaximum);
    });
    auto inserted = co_await std::move(inserting);
    if (!inserted) co_return std::unexpected(std::move(inserted.error()));
    if (!*inserted) co_return fail("resource_limit", "Release an ended transfer batch before creating another.");
    // Spawned only after the insert, because the submission reads the batch from the store. The
    // caller still holds the gate, so this first answer shows all items as running before any has
    // started.
    submit_batch(core, kind, id, token);
    auto answering = status(core, created, grant, token);
    co_return co_await std::move(answering);
  }
  if (batch->fingerprint != fingerprint)
    co_return fail("request_conflict", "The request ID belongs to a different batch.");
  // A submission that stopped early resumes at its first pending item.
  if (!batch->cancelled && std::any_of(batch->items.begin(), batch->items.end(), pending))
    submit_batch(core, kind, id, token);
  auto answering = status(core, *batch, grant, token);
  co_return co_await std::move(answering);
}

// The flag is saved before any transfer is cancelled. The gate is held throughout, so no
// submission can start a transfer behind this loop, and one that runs later ends when it reads the
// flag.
asio::awaitable<Answer> cancel(Core& core, const std::string& kind, Batch batch, const Grant& grant,
                               const std::string& token) {
  batch.cancelled = true;
  auto saving = save(core, kind, batch);
  if (auto saved = co_await std::move(saving); !saved) co_return std::unexpected(std::move(saved.error()));
  for (const auto& item : batch.items) {
    if (!item.transfer) continue;
    // A transfer that already ended, or that the grant can no longer see,
    // keeps its outcome; the batch's answer does not depend on it.
    auto cancelling = mcp_transfer(core, "mcp.transfer.cancel", json::Value{{"id", *item.transfer}}, grant, token);
    (void)co_await std::move(cancelling);
  }
  // The transfers may still be ending, so the answer can be "running" although the cancel was
  // recorded.
  auto answering = status(core, batch, grant, token);
  co_return co_await std::move(answering);
}

// Puts one failed item back to pending under the next attempt and lets a submission start it. The
// transfer's state is looked up here, since the batch records only the id.
asio::awaitable<Answer> retry(Core& core, const std::string& kind, Batch batch, const json::Value& params,
                              const Grant& grant, const std::string& token) {
  const auto index = index_of(params, batch.items.size());
  if (!index) co_return fail("invalid_input", "Choose a batch item.");
  auto looking = lookups(core, batch, grant, token);
  auto looked = co_await std::move(looking);
  if (!looked) co_return std::unexpected(std::move(looked.error()));
  Item& item = batch.items[*index];
  if (batch.cancelled || !retryable_batch_item(item, (*looked)[*index]))
    co_return fail("retry_unavailable", "The item has no confirmed retryable failure.");
  if (item.attempt == kMostAttempts) co_return fail("resource_limit", "Too many attempts.");
  // The new number gives a new request id: item 4 goes from "batch-<id>-4-0" to "batch-<id>-4-1".
  // Under the old id the start would not run again.
  ++item.attempt;
  item.transfer.reset();
  item.error.reset();
  // Must succeed before the submission is spawned, which would otherwise find the item still
  // failed in the store and skip it.
  auto saving = save(core, kind, batch);
  if (auto saved = co_await std::move(saving); !saved) co_return std::unexpected(std::move(saved.error()));
  submit_batch(core, kind, batch.id, token);
  auto answering = status(core, batch, grant, token);
  co_return co_await std::move(answering);
}

// Ends a batch that has no running item: leaves a marker, then removes the record. If the status
// cannot be read, nothing is released.
asio::awaitable<Answer> release(Core& core, const std::string& kind, const Batch& batch, const Grant& grant,
                                const std::string& token) {
  auto checking = status(core, batch, grant, token);
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  if ((*checked)["state"] == "running")
    co_return fail("transfer_active", "Finish or cancel the batch before releasing it.");
  // The marker comes first, so a failed removal leaves both in place. A
  // full marker kind gives up its oldest markers: a batch id released that
  // long ago may be started again, but the grant can always release.
  auto marking = in_store(core, [marker = marker_kind(grant.id), id = batch.id](storage::Store& s) {
    return s.insert_receipt_text(marker, id, "true", storage::kReceiptMaximum, "$");
  });
  auto marked = co_await std::move(marking);
  if (!marked) co_return std::unexpected(std::move(marked.error()));
  if (!*marked) co_return fail("resource_limit", "The batch release receipt limit was reached.");
  auto removing = in_store(core, [kind, id = batch.id](storage::Store& s) { return s.remove(kind, id); });
  if (auto removed = co_await std::move(removing); !removed) co_return std::unexpected(std::move(removed.error()));
  co_return json::Value(true);
}

// ---- The submission ----

enum class Step { next, end };

// One position of a submission, under the restore lock (shared) and the
// batch gate, in that order.
asio::awaitable<Step> submit_position(std::shared_ptr<Core> core, const std::string& kind, const std::string& id,
                                      const std::string& token, std::size_t index) {
  auto reading = core->configuration_restore_lock.read();
  auto restore_guard = co_await std::move(reading);
  // Read again at each position, so turning the MCP setting off stops a submission midway. The
  // items left stay pending, and a repeated start picks them up.
  auto reading_setting = in_store(*core, [core](storage::Store&) { return core->mcp_http_enabled(); });
  auto enabled = co_await std::move(reading_setting);
  if (!enabled || !*enabled) co_return Step::end;

  auto gate = kernel::keyed_gate(core->request_gates(), gate_key(kind, id));
  auto locking = gate->lock();
  auto guard = co_await std::move(locking);
  // Between two positions the gate is free, so a cancel, retry or release may have changed or
  // removed the batch.
  auto loading = load(*core, kind, id);
  auto loaded = co_await std::move(loading);
  if (!loaded || !*loaded) co_return Step::end;
  Batch batch = std::move(**loaded);
  // The loop always counts to sixteen; a batch of three ends here at index 3.
  if (batch.cancelled || index >= batch.items.size()) co_return Step::end;
  Item& item = batch.items[index];
  // Goes on rather than ending, since a later item may still be pending, as after a retry or a
  // stop.
  if (!pending(item)) co_return Step::next;

  // Resolved from the token at each position, so later items start under the grant as it is then,
  // and a token without a grant ends the submission.
  auto resolving = in_store(*core, [core, token](storage::Store&) { return core->grant(token); });
  auto resolved = co_await std::move(resolving);
  if (!resolved || !*resolved) co_return Step::end;
  const Grant grant = std::move(**resolved);

  // A copy, so the stored plan does not take on the request id. Any request_id the plan brought is
  // replaced; a plan that is not an object goes on unchanged.
  json::Value request = item.params;
  if (request.is_object()) request["request_id"] = item_request_id(id, index, item.attempt);
  auto starting = mcp_transfer(*core, "mcp.transfer.start", std::move(request), grant, token);
  auto started = co_await std::move(starting);
  if (started) {
    if (const auto it = started->find("id"); it != started->end() && it->is_string()) item.transfer = *it;
  } else {
    // A refused start does not end the submission; the next item is still tried.
    item.error = started.error().code;
  }
  // If this fails, the stored item is still pending at the same attempt. The next submission then
  // repeats the start under the same request id.
  auto saving = save(*core, kind, std::move(batch));
  if (auto saved = co_await std::move(saving); !saved) co_return Step::end;
  co_return Step::next;
}

// Owns its strings, because it outlives the call that spawned it and submit_position takes them by
// reference. Two submissions of one batch may overlap: each position is settled under the gate,
// and the second finds the item no longer pending.
asio::awaitable<void> submission(std::shared_ptr<Core> core, std::string kind, std::string id, std::string token) {
  for (std::size_t index = 0; index < kMostPlans; ++index) {
    if (core->stopping()) co_return;
    auto stepping = submit_position(core, kind, id, token, index);
    if (co_await std::move(stepping) == Step::end) co_return;
  }
}

}  // namespace

// Keeps each grant's batches apart: a lookup under this kind cannot reach those of another grant.
std::string batch_kind(std::string_view grant_id) { return "mcp_batches:" + permissions::hash_token(grant_id); }
// A kind of its own, so markers are not listed as batches and remain when a batch is removed.
std::string marker_kind(std::string_view grant_id) { return batch_kind(grant_id) + ":released"; }

// Returns at once. The batch must already be saved in the state the submission should find.
void submit_batch(Core& core, std::string kind, std::string batch_id, std::string token) {
  core.tasks().spawn(submission(core.shared_from_this(), std::move(kind), std::move(batch_id), std::move(token)));
}

// Checks file access, derives the batch id, then loads the batch and runs the action under its
// gate. The gate is held until the answer is ready; the actions rely on that and do not take it
// themselves.
asio::awaitable<Answer> mcp_transfer_batch(Core& core, std::string action, json::Value params, Grant grant,
                                           std::string token) {
  if (!file_access(grant)) co_return fail("permission_denied", "Transfer batches require file read and write access.");
  const std::string kind = batch_kind(grant.id);
  std::string id;
  if (action == "start") {
    auto request_id = service::string(params, "request_id");
    if (!request_id) co_return std::unexpected(std::move(request_id.error()));
    if (request_id->empty() || request_id->size() > 128)
      co_return fail("invalid_input", "Supply a batch request ID of 1 to 128 bytes.");
    // The batch id is the hash of the request id. The other actions take that hash, which the
    // status returns as "id", not the request id.
    id = permissions::hash_token(*request_id);
  } else {
    auto given = service::string(params, "id");
    if (!given) co_return std::unexpected(std::move(given.error()));
    id = std::string(*given);
  }

  auto gate = kernel::keyed_gate(core.request_gates(), gate_key(kind, id));
  auto locking = gate->lock();
  auto guard = co_await std::move(locking);
  auto loading = load(core, kind, id);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (action == "start") {
    auto starting = start(core, kind, id, std::move(*loaded), params, grant, token);
    co_return co_await std::move(starting);
  }
  // A batch of another grant ends here as well, since the kind holds only this grant's.
  if (!*loaded) co_return std::unexpected(absent());
  Batch batch = std::move(**loaded);
  // An awaitable does not run until it is awaited, so these lines only choose the action. The
  // names exclude each other, so `batch` is moved at most once, and it lives in this frame while
  // the action refers to it.
  std::optional<asio::awaitable<Answer>> acting;
  if (action == "get") acting.emplace(status(core, batch, grant, token));
  if (action == "items") acting.emplace(status(core, batch, grant, token, offset_of(params)));
  if (action == "cancel") acting.emplace(cancel(core, kind, std::move(batch), grant, token));
  if (action == "retry") acting.emplace(retry(core, kind, std::move(batch), params, grant, token));
  if (action == "release") acting.emplace(release(core, kind, batch, grant, token));
  if (!acting) co_return fail("unknown_action", "Unknown transfer batch action.");
  co_return co_await std::move(*acting);
}

// Reads the store and the disk on the calling thread, so it belongs on a blocking one. A grant
// without full or file access gets an empty list, not an error. It takes no gate, and its entries
// carry counts but no items.
Answer mcp_batch_inventory(Core& core, const Grant& grant, std::string_view token) {
  if (!grant.full_access || !file_access(grant)) return json::Value::array();
  auto batches = core.store().list<Batch>(batch_kind(grant.id));
  if (!batches) return std::unexpected(failure(batches.error()));
  const transfers::AgentScope scope = agent_scope(grant, token);
  json::Value out = json::Value::array();
  for (const auto& batch : *batches) out.push_back(batch_status(batch, look_up(core, batch, scope), std::nullopt));
  return out;
}

}  // namespace tarno::core::service::mcp_transfers
