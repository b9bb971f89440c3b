// Desktop transfer batches: lists of plans kept in memory, submitted one
// at a time as ordinary transfers by a runner, parked on an existing
// destination until the user decides, and reported with the outcome of
// every transfer they started. Lock order: the batch table before the map
// of transfers; nothing is held across a wait but the runner lock.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>

#include "tarno/kernel/awaitable_operators.hpp"
#include <nlohmann/json.hpp>

#include "rpc/dispatch.hpp"
#include "storage/known_hosts_internal.hpp"
#include "tarno/core/events/resource_events.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/service/transfers.hpp"
#include "tarno/json/json.hpp"
#include "tarno/kernel/mutex.hpp"
#include "tarno/kernel/task_tracker.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/protocol/localization_record.hpp"
#include "tarno/text/utf8.hpp"
#include "tarno/protocol/transfer_start.hpp"

namespace tarno::core::service::transfers {

namespace asio = boost::asio;
using nlohmann::json;
using protocol::RpcError;
namespace loc = protocol::localization;
using Clock = std::chrono::steady_clock;
using Answer = std::expected<json, RpcError>;

namespace {

constexpr std::size_t kMaxId = 128;
constexpr std::size_t kMaxPlans = 256;
constexpr std::size_t kMaxTable = 1'024;
constexpr std::size_t kMaxOpen = 16;
constexpr std::size_t kMaxWaitingPlans = 2'048;
constexpr std::uint64_t kSequenceWindow = 32;
constexpr auto kStrictAge = std::chrono::seconds(900);
constexpr auto kReservationAge = std::chrono::seconds(60);
constexpr auto kRetry = std::chrono::milliseconds(50);
constexpr std::size_t kResultError = 128;

struct Rule {
  std::string choice, source_kind, destination_kind;
};

struct Batch {
  std::string id;
  std::string fingerprint;
  std::deque<TransferStart> plans;
  std::string state;
  std::vector<std::string> submitted;
  std::string conflict_mode = "interactive";
  std::optional<Rule> apply_all;
  std::optional<std::pair<std::string, std::string>> pending_kinds;
  std::optional<std::string> error;
  std::optional<loc::LocalizedMessage> error_message;
  Clock::time_point created_at;
  kernel::CancellationToken cancel_token;
  std::map<std::string, json> results;
  std::uint64_t sequence = 0;
  std::uint64_t version = 1;
  bool cancel_all = false;
  bool submitting = false;
};

bool open_state(std::string_view s) { return s == "queued" || s == "starting" || s == "awaiting_decision"; }

}  // namespace

class Batches {
 public:
  std::mutex mutex;
  std::map<std::string, Batch, std::less<>> table;
  std::atomic<std::uint64_t> sequence{0};
  kernel::Mutex runner_lock;
};

std::shared_ptr<Batches> make_batches() { return std::make_shared<Batches>(); }

std::size_t batch_count(Batches& batches) {
  std::lock_guard lock(batches.mutex);
  return batches.table.size();
}

namespace {

std::unexpected<RpcError> refuse(std::string_view code, std::string_view key) {
  return std::unexpected(RpcError::localized(code, key));
}

json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(); }

// The first `n` characters of `text`.
std::string characters(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < text.size() && count < n; ++count) at += text::utf8::decode(text, at).length;
  return std::string(text.substr(0, at));
}

void collect_results(Batch& batch, Transfers& transfers) {
  for (const auto& id : batch.submitted) {
    if (batch.results.contains(id)) continue;
    const auto transfer = transfers.find(id);
    if (!transfer) continue;
    const TransferInfo info = transfer->info->snapshot();
    if (active_state(info.state)) continue;
    batch.results[id] = json{{"id", id},
                             {"state", info.state},
                             {"content_committed", info.progress.content_committed},
                             {"error", info.error ? json(characters(*info.error, kResultError)) : json()},
                             {"error_code", optional_text(info.progress.error_code)},
                             {"skipped_items", info.progress.items_skipped},
                             {"partial_written", info.progress.partial_written}};
  }
}

json summary(const Batch& b) {
  json results = json::array();
  for (const auto& id : b.submitted)
    if (const auto it = b.results.find(id); it != b.results.end()) results.push_back(it->second);
  return json{
      {"id", b.id},
      {"state", b.state},
      {"version", b.version},
      {"remaining", b.plans.size()},
      {"pending", b.state == "awaiting_decision" && !b.plans.empty() ? write_transfer_start(b.plans.front()) : json()},
      {"error", optional_text(b.error)},
      {"error_message", b.error_message ? loc::to_value(*b.error_message) : json()},
      {"submitted", b.submitted},
      {"pending_source_kind", b.pending_kinds ? json(b.pending_kinds->first) : json()},
      {"pending_destination_kind", b.pending_kinds ? json(b.pending_kinds->second) : json()},
      {"results", std::move(results)}};
}

json list_entry(const Batch& b) {
  json out = summary(b);
  std::uint64_t completed = 0, cancelled = 0, failed = 0, skipped = 0;
  bool partial = false;
  for (const auto& [id, r] : b.results) {
    const std::string state = r.value("state", "");
    (state == "completed" ? completed : state == "cancelled" ? cancelled : failed) += 1;
    if (r["skipped_items"].is_number_unsigned()) skipped += r["skipped_items"].get<std::uint64_t>();
    partial = partial || r.value("partial_written", false);
  }
  const bool finished =
      b.state != "reserved" && b.plans.empty() && !b.submitting && b.results.size() == b.submitted.size();
  out["execution"] = json{{"completed", completed},   {"cancelled", cancelled},
                          {"failed", failed},         {"active", b.submitted.size() - b.results.size()},
                          {"skipped_items", skipped}, {"partial_written", partial},
                          {"finished", finished}};
  return out;
}

void requeue(Batch& b) {
  b.state = b.plans.empty() ? "submitted" : "queued";
  ++b.version;
}

std::expected<void, RpcError> decide(Batch& b, std::string_view choice, std::optional<std::string> name) {
  if (choice == "skip") {
    if (!b.plans.empty()) b.plans.pop_front();
    requeue(b);
    return {};
  }
  if (choice == "cancel") {
    b.plans.clear();
    b.state = "cancelled";
    ++b.version;
    return {};
  }
  if (choice == "rename") {
    std::string chosen;
    if (name && !name->empty()) {
      chosen = *name;
    } else if (!b.plans.empty()) {
      chosen = text::utf8::lossy(std::filesystem::path(b.plans.front().destination).filename().string()) + "-" +
               platform::uuid_v4_string();
    }
    if (!transfer_control::valid_file_name(chosen))
      return refuse("invalid_input", "core.renaming.requires.a.valid.file.name.8c491963");
    if (!b.plans.empty()) {
      auto& plan = b.plans.front();
      const std::string parent = std::filesystem::path(plan.destination).parent_path().string();
      plan.destination = parent.empty() ? chosen : (std::filesystem::path(parent) / chosen).string();
      plan.overwrite = false;
    }
    requeue(b);
    return {};
  }
  if (choice == "overwrite") {
    if (b.pending_kinds && !(b.pending_kinds->first == b.pending_kinds->second &&
                             (b.pending_kinds->first == "file" || b.pending_kinds->first == "directory")))
      return refuse("invalid_input", "core.different.types.and.links.cannot.be.bb80596c");
    if (!b.plans.empty()) b.plans.front().overwrite = true;
    requeue(b);
    return {};
  }
  return refuse("invalid_input", "core.invalid.conflict.choice.6a98bca4");
}

std::expected<std::string, RpcError> batch_id(const json& params) {
  auto id = string(params, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  if (id->empty() || id->size() > kMaxId) return refuse("invalid_input", "core.invalid.batch.identifier.d7054676");
  return std::string(*id);
}

std::string fingerprint(const std::string& mode, const std::deque<TransferStart>& plans) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& plan : plans) list.push_back(write_transfer_start_ordered(plan));
  return storage::known_hosts::sha256_hex(nlohmann::ordered_json::array({mode, std::move(list)}).dump());
}

Batch new_batch(Core& core, Batches& batches, std::string id, std::string state) {
  Batch b;
  b.id = std::move(id);
  b.state = std::move(state);
  b.created_at = Clock::now();
  b.cancel_token = core.cancel().child();
  b.sequence = ++batches.sequence;
  return b;
}

void publish(Core& core) { core.events().publish_resource(events::ResourceKind::transfers); }

// The front plan of the oldest queued batch, taken for submission.
struct Taken {
  std::string id;
  TransferStart plan;
  kernel::CancellationToken cancel;
};

std::optional<Taken> take_next(Batches& batches) {
  std::lock_guard lock(batches.mutex);
  Batch* oldest = nullptr;
  for (auto& [id, b] : batches.table)
    if (b.state == "queued" && !b.plans.empty() && (!oldest || b.sequence < oldest->sequence)) oldest = &b;
  if (!oldest) return std::nullopt;
  oldest->state = "starting";
  oldest->submitting = true;
  ++oldest->version;
  return Taken{oldest->id, oldest->plans.front(), oldest->cancel_token};
}

// One submission, retried while the transfer queue is full.
asio::awaitable<Answer> submit(Core& core, const Taken& taken) {
  using namespace tarno::kernel::awaitable_operators;
  const json params = write_transfer_start(taken.plan);
  for (;;) {
    if (taken.cancel.is_cancelled()) co_return refuse("cancelled", "core.batch.cancelled.0ad8782f");
    auto starting = transfer(core, "transfers.start", taken.plan.target, params);
    auto started = co_await std::move(starting);
    if (started || started.error().code != "resource_limit") co_return started;
    auto stopped = core.cancel().cancelled();
    auto paused = kernel::sleep(kRetry);
    auto first = co_await (std::move(stopped) || std::move(paused));
    if (first.index() == 0) co_return refuse("service_stopping", "core.the.service.is.stopping.2b8e4d6d");
  }
}

void record(Core& core, Batches& batches, const Taken& taken, const Answer& outcome) {
  std::lock_guard lock(batches.mutex);
  const auto it = batches.table.find(taken.id);
  if (it == batches.table.end()) return;
  Batch& b = it->second;
  b.submitting = false;
  if (outcome && (*outcome)["id"].is_string()) {
    const std::string id = (*outcome)["id"].get<std::string>();
    b.submitted.push_back(id);
    if (b.cancel_all) core.transfers->cancel(id);
  }
  if (b.state == "cancelled") return;
  ++b.version;
  if (outcome) {
    if (!b.plans.empty()) b.plans.pop_front();
    b.state = b.plans.empty() ? "submitted" : "queued";
  } else if (outcome.error().code == "file_conflict" && b.conflict_mode == "interactive") {
    const json& data = outcome.error().data;
    auto kind = [&](const char* key) {
      return data.is_object() && data.contains(key) && data[key].is_string() ? data[key].get<std::string>()
                                                                             : std::string("unknown");
    };
    b.state = "awaiting_decision";
    b.pending_kinds = std::pair(kind("source_kind"), kind("destination_kind"));
    if (b.apply_all && b.apply_all->source_kind == b.pending_kinds->first &&
        b.apply_all->destination_kind == b.pending_kinds->second)
      (void)decide(b, b.apply_all->choice, std::nullopt);
  } else {
    b.error = outcome.error().message;
    b.error_message.reset();
    const json& data = outcome.error().data;
    if (data.is_object() && data.contains("i18n"))
      if (auto read = tarno::json::read<loc::LocalizedMessage>(data["i18n"])) b.error_message = std::move(*read);
    b.state = "failed";
  }
  publish(core);
}

asio::awaitable<void> run_batches(std::shared_ptr<Core> core) {
  using namespace tarno::kernel::awaitable_operators;
  Batches& batches = *core->batches;
  auto locking = batches.runner_lock.lock();
  auto guard = co_await std::move(locking);
  for (;;) {
    if (core->stopping()) co_return;
    auto taken = take_next(batches);
    if (!taken) co_return;
    auto submitting = submit(*core, *taken);
    auto stopped = core->cancel().cancelled();
    auto raced = co_await (std::move(stopped) || std::move(submitting));
    if (raced.index() == 0) co_return;
    record(*core, batches, *taken, std::get<1>(raced));
  }
}

void start_runner(Core& core) { core.tasks().spawn(run_batches(core.shared_from_this())); }

// ---- The methods ----

Answer reserve(Core& core, Batches& batches) {
  std::vector<std::string> active;
  for (const auto& transfer : core.transfers->all()) {
    const TransferInfo info = transfer->info->snapshot();
    if (active_state(info.state)) active.push_back(info.id);
  }
  std::lock_guard lock(batches.mutex);
  const auto now = Clock::now();
  const std::uint64_t current = batches.sequence.load();
  std::erase_if(batches.table, [&](const auto& entry) {
    const Batch& b = entry.second;
    if (b.conflict_mode == "fail_on_conflict" && now - b.created_at < kStrictAge) return false;
    for (const auto& id : b.submitted)
      if (std::ranges::find(active, id) != active.end()) return false;
    if (b.id.find(':') == std::string::npos) return false;
    if (open_state(b.state) || b.state == "failed") return false;
    if (b.state == "reserved" && now - b.created_at < kReservationAge) return false;
    return b.sequence + kSequenceWindow < current;
  });
  const auto open = std::ranges::count_if(
      batches.table, [](const auto& e) { return e.second.state == "reserved" || open_state(e.second.state); });
  if (static_cast<std::size_t>(open) >= kMaxOpen)
    return refuse("resource_limit", "core.transfer.batch.queue.full.42351939");
  Batch b = new_batch(core, batches, "", "reserved");
  b.id = core.instance_id() + ":" + std::to_string(b.sequence);
  const std::string id = b.id;
  batches.table.insert_or_assign(id, std::move(b));
  return json{{"id", id}, {"instance_id", core.instance_id()}};
}

Answer enqueue(Core& core, Batches& batches, const json& params, bool& started) {
  auto id = batch_id(params);
  if (!id) return std::unexpected(std::move(id.error()));
  std::string mode = "interactive";
  if (const auto& m = params.value("conflict_mode", json()); m.is_string()) {
    mode = m.get<std::string>();
    if (mode != "interactive" && mode != "fail_on_conflict")
      return refuse("invalid_input", "core.invalid.conflict.mode.b49aa693");
  }
  const json plan_list = params.value("plans", json());
  if (!plan_list.is_array())
    return std::unexpected(
        RpcError("invalid_input", "invalid type: " + std::string(plan_list.is_null() ? "null" : plan_list.type_name()) +
                                      ", expected a sequence"));
  std::deque<TransferStart> plans;
  for (const auto& element : plan_list) {
    auto plan = read_transfer_start(element);
    if (!plan) return std::unexpected(RpcError("invalid_input", std::move(plan.error())));
    plans.push_back(std::move(*plan));
  }
  const auto sized = [](const std::string& s, std::size_t most) { return !s.empty() && s.size() <= most; };
  if (plans.empty() || plans.size() > kMaxPlans || std::ranges::any_of(plans, [&](const TransferStart& p) {
        return !sized(p.target, 1'024) || !sized(p.source, 8'192) || !sized(p.destination, 8'192);
      }))
    return refuse("invalid_input", "core.a.batch.requires.1.256.valid.0301f5c8");
  if (mode == "fail_on_conflict") {
    if (std::ranges::any_of(plans, [](const TransferStart& p) { return p.overwrite; }))
      return refuse("invalid_input", "core.strict.downloads.cannot.replace.existing.files.e60f4d1c");
    for (auto& p : plans) p.tree_options = TreeOptions{transfer_control::FileConflictPolicy::fail};
  }
  const std::string print = fingerprint(mode, plans);

  std::lock_guard lock(batches.mutex);
  const auto it = batches.table.find(*id);
  if (id->find(':') != std::string::npos && it == batches.table.end())
    return refuse("result_expired", "core.batch.reservation.expired.it.will.not.4d26d807");
  if (it != batches.table.end() && it->second.state != "reserved") {
    if (it->second.state == "expired") return refuse("result_expired", "core.batch.results.were.released.cc561840");
    if (it->second.fingerprint == print) return summary(it->second);
    return refuse("idempotency_conflict", "core.the.batch.identifier.belongs.to.another.743bc923");
  }
  std::size_t open = 0, waiting = plans.size();
  for (const auto& [key, b] : batches.table) {
    open += open_state(b.state);
    waiting += b.plans.size();
  }
  if (batches.table.size() >= kMaxTable || open >= kMaxOpen || waiting > kMaxWaitingPlans)
    return refuse("resource_limit", "core.transfer.batch.queue.full.42351939");
  Batch b = new_batch(core, batches, *id, "queued");
  b.fingerprint = print;
  b.plans = std::move(plans);
  b.conflict_mode = mode;
  json out = summary(b);
  batches.table.insert_or_assign(*id, std::move(b));
  started = true;
  return out;
}

Answer cancel(Core& core, Batches& batches, const json& params) {
  auto id = batch_id(params);
  if (!id) return std::unexpected(std::move(id.error()));
  std::lock_guard lock(batches.mutex);
  const auto it = batches.table.find(*id);
  if (it == batches.table.end()) return refuse("result_expired", "core.batch.expired.d47c848b");
  std::string scope = "pending";
  if (const auto& s = params.value("scope", json()); s.is_string()) {
    scope = s.get<std::string>();
    if (scope != "pending" && scope != "all")
      return refuse("invalid_input", "core.invalid.cancellation.scope.2cd21e58");
  }
  Batch& b = it->second;
  if (scope == "all") b.cancel_all = true;
  if (b.cancel_all)
    for (const auto& transfer : b.submitted) core.transfers->cancel(transfer);
  b.cancel_token.cancel();
  b.plans.clear();
  b.state = "cancelled";
  ++b.version;
  return summary(b);
}

Answer release(Core& core, Batches& batches, const json& params) {
  auto id = batch_id(params);
  if (!id) return std::unexpected(std::move(id.error()));
  std::lock_guard lock(batches.mutex);
  const auto it = batches.table.find(*id);
  if (it == batches.table.end()) return refuse("result_expired", "core.batch.results.were.released.cc561840");
  Batch& b = it->second;
  const bool running = std::ranges::any_of(b.submitted, [&](const std::string& t) {
    const auto transfer = core.transfers->find(t);
    return transfer && active_state(transfer->info->snapshot().state);
  });
  if (b.submitting || open_state(b.state) || running)
    return refuse("batch_conflict", "core.cancel.the.batch.or.wait.for.59c65c4a");
  if (b.id.find(':') != std::string::npos) {
    batches.table.erase(it);
  } else {
    b.state = "expired";
    b.plans.clear();
  }
  return json(true);
}

Answer retry(Batches& batches, const json& params, bool& started) {
  auto id = batch_id(params);
  if (!id) return std::unexpected(std::move(id.error()));
  std::lock_guard lock(batches.mutex);
  const auto it = batches.table.find(*id);
  if (it == batches.table.end()) return refuse("result_expired", "core.batch.expired.d47c848b");
  Batch& b = it->second;
  if (b.state != "failed") return refuse("batch_conflict", "core.the.batch.cannot.be.retried.in.039636d9");
  b.error.reset();
  b.error_message.reset();
  b.state = "queued";
  ++b.version;
  started = true;
  return summary(b);
}

Answer resolve(Batches& batches, const json& params, bool& started) {
  auto id = batch_id(params);
  if (!id) return std::unexpected(std::move(id.error()));
  std::lock_guard lock(batches.mutex);
  const auto it = batches.table.find(*id);
  if (it == batches.table.end()) return refuse("invalid_input", "core.batch.not.found.ac955715");
  Batch& b = it->second;
  const json& version = params.value("version", json());
  const bool integral =
      version.is_number_unsigned() || (version.is_number_integer() && version.get<std::int64_t>() >= 0);
  if (b.state != "awaiting_decision" || !integral || version.get<std::uint64_t>() != b.version)
    return refuse("batch_conflict", "core.the.transfer.conflict.changed.synchronize.it.86d57c58");
  auto choice = string(params, "choice");
  if (!choice) return std::unexpected(std::move(choice.error()));
  std::optional<std::string> name;
  if (const auto& n = params.value("name", json()); n.is_string()) name = n.get<std::string>();
  if (auto decided = decide(b, *choice, std::move(name)); !decided) return std::unexpected(std::move(decided.error()));
  if (params.value("apply_all", json()) == json(true) && *choice != "cancel" && b.pending_kinds)
    b.apply_all = Rule{std::string(*choice), b.pending_kinds->first, b.pending_kinds->second};
  started = true;
  return summary(b);
}

}  // namespace

json batch_summaries(Core& core) {
  Batches& batches = *core.batches;
  std::lock_guard lock(batches.mutex);
  const std::uint64_t current = batches.sequence.load();
  const auto now = Clock::now();
  std::vector<const Batch*> kept;
  for (auto& [id, b] : batches.table) {
    collect_results(b, *core.transfers);
    if (b.submitting || b.results.size() < b.submitted.size() || open_state(b.state) || b.state == "failed" ||
        (b.conflict_mode == "fail_on_conflict" && now - b.created_at < kStrictAge) ||
        b.sequence + kSequenceWindow >= current)
      kept.push_back(&b);
  }
  std::ranges::sort(kept, {}, &Batch::sequence);
  json out = json::array();
  for (const Batch* b : kept) out.push_back(list_entry(*b));
  return out;
}

void collect_batch_results(Core& core, std::vector<std::string>& keep, bool& keep_all) {
  if (!core.batches) return;
  Batches& batches = *core.batches;
  std::lock_guard lock(batches.mutex);
  for (auto& [id, b] : batches.table) {
    collect_results(b, *core.transfers);
    keep_all = keep_all || b.submitting;
    keep.insert(keep.end(), b.submitted.begin(), b.submitted.end());
  }
}

Answer batch_command(Core& core, std::string_view method, const json& params) {
  Batches& batches = *core.batches;
  bool started = false;
  Answer out;
  if (method == "transfer_batches.reserve")
    out = reserve(core, batches);
  else if (method == "transfer_batches.enqueue")
    out = enqueue(core, batches, params, started);
  else if (method == "transfer_batches.list")
    out = batch_summaries(core);
  else if (method == "transfer_batches.cancel")
    out = cancel(core, batches, params);
  else if (method == "transfer_batches.release")
    out = release(core, batches, params);
  else if (method == "transfer_batches.retry")
    out = retry(batches, params, started);
  else if (method == "transfer_batches.resolve")
    out = resolve(batches, params, started);
  else
    out = std::unexpected(RpcError("method_not_found", "Unknown operation: " + std::string(method)));
  if (started) start_runner(core);
  return out;
}

}  // namespace tarno::core::service::transfers

namespace tarno::core::service::dispatch {

namespace {

Result batch_call(const Call& call, const json::Value& params) {
  return transfers::batch_command(*call.core, call.method, params);
}

constexpr auto kTransfers = events::ResourceKind::transfers;

constexpr Method kMethods[] = {
    sync_method<batch_call>("transfer_batches.reserve", Access::admin, Runs::worker).publishes(kTransfers),
    sync_method<batch_call>("transfer_batches.enqueue", Access::admin, Runs::worker).publishes(kTransfers),
    sync_method<batch_call>("transfer_batches.list", Access::admin, Runs::worker),
    sync_method<batch_call>("transfer_batches.cancel", Access::admin, Runs::worker).publishes(kTransfers),
    sync_method<batch_call>("transfer_batches.release", Access::admin, Runs::worker).publishes(kTransfers),
    sync_method<batch_call>("transfer_batches.retry", Access::admin, Runs::worker).publishes(kTransfers),
    sync_method<batch_call>("transfer_batches.resolve", Access::admin, Runs::worker).publishes(kTransfers),
};

}  // namespace

std::span<const Method> transfer_batch_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
