// Copy-returns: the admission of an upload named by an operation id, its
// return task, its durable receipt, the reservation of ids in the current
// epoch, the rotation that retires every receipt, the status of any
// transfer by id, and the method table of files.return_copy.*.
#include <atomic>
#include <chrono>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include "tarno/kernel/awaitable_operators.hpp"
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "return_upload.hpp"
#include "rpc/dispatch.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/events/resource_events.hpp"
#include "tarno/core/files/transfer.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/service/file_copies.hpp"
#include "tarno/core/service/files.hpp"
#include "tarno/core/service/transfers.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/core/files/cleanup_journal.hpp"
#include "tarno/kernel/keyed_gate.hpp"
#include "tarno/kernel/task_tracker.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/protocol/file_return.hpp"

namespace tarno::core::service::file_copies {

namespace asio = boost::asio;
using nlohmann::json;
using protocol::RpcError;
using transfers::LiveInfo;
using transfers::TransferInfo;

namespace {

constexpr std::size_t kMaxPath = 8'192;
constexpr auto kTick = std::chrono::milliseconds(250);
constexpr auto kCleanupLimit = std::chrono::seconds(2);

std::atomic<UploadFault> upload_fault{nullptr};

std::unexpected<RpcError> refuse(std::string_view code, std::string message) {
  return std::unexpected(RpcError(code, std::move(message)));
}

void publish(Core& core) { core.events().publish_resource(events::ResourceKind::transfers); }

bool is_revision(std::string_view text) {
  return text.size() == 64 &&
         std::ranges::all_of(text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

std::string receipt_text(const TransferInfo& info, const std::string& signature) {
  std::string out = "{\"info\":";
  out += transfers::info_text(info);
  out += ",\"signature\":";
  out += json(signature).dump();
  out += '}';
  return out;
}

asio::awaitable<std::expected<std::string, RpcError>> context_of(Core& core, std::string target) {
  auto job = blocking::database(
      [core = core.shared_from_this(), target] { return file_access::transfer_source_context(*core, target); });
  auto context = co_await std::move(job);
  if (!context) co_return std::unexpected(failure(context.error()));
  co_return std::move(*context);
}

// The current epoch, or none before the first reservation or rotation.
asio::awaitable<std::expected<std::optional<std::string>, RpcError>> read_epoch(Core& core) {
  auto job = blocking::database(
      [core = core.shared_from_this()] { return core->store().get<std::string>(kEpochKind, "global"); });
  auto epoch = co_await std::move(job);
  if (!epoch) co_return std::unexpected(failure(epoch.error()));
  co_return std::move(*epoch);
}

struct ReturnTask {
  std::shared_ptr<Core> core;
  std::string target;
  std::string path;
  std::string source;
  std::string revision;
  std::string id;
  std::string signature;
  files::FileAccess access;
  kernel::CancellationToken cancel;
  std::shared_ptr<LiveInfo> info;
  kernel::Permit slot;
};

// Settles the outcome into `final` from what the upload left in it.
void settle(TransferInfo& final, const std::optional<protocol::Error>& error, bool cancelled) {
  auto& p = final.progress;
  final.state = p.content_committed ? "completed" : cancelled ? "cancelled" : "failed";
  p.phase = final.state;
  if (error) {
    const RpcError mapped = failure(*error);
    final.error = mapped.message;
    p.error_code = cancelled ? std::string("cancelled") : mapped.code;
    if (const auto* m = error->localized()) p.error_message = *m;
  }
}

asio::awaitable<void> run_return(ReturnTask task) {
  using namespace tarno::kernel::awaitable_operators;
  Core& core = *task.core;
  std::optional<protocol::Error> error;
  kernel::Permit permit;
  std::shared_ptr<kernel::Mutex> gate;
  kernel::MutexGuard guard;
  {
    auto acquiring = core.transfer_permits->acquire();
    auto raced = co_await (task.cancel.cancelled() || std::move(acquiring));
    if (raced.index() == 1 && std::get<1>(raced)) {
      permit = std::move(*std::get<1>(raced));
    } else {
      error = protocol::Error("Cancelled");
    }
  }
  if (!error) {
    gate = kernel::keyed_gate(core.request_gates(), "file-copy:" + task.target + ":" + task.path);
    auto locking = gate->lock();
    auto raced = co_await (task.cancel.cancelled() || std::move(locking));
    if (raced.index() == 1) {
      guard = std::move(std::get<1>(raced));
    } else {
      permit = kernel::Permit();
      error = protocol::Error("Cancelled");
    }
  }
  if (!error) {
    task.info->with([](TransferInfo& i) { i.state = "running"; });
    publish(core);
    auto creating = blocking::run([dir = core.data_dir(), id = task.id, target = task.target] {
      return transfer_cleanup::Journal::create(dir, id, target);
    });
    auto journal = co_await std::move(creating);
    if (!journal) {
      error = std::move(journal.error());
    } else {
      // The upload runs as a task of its own so that the ticks never
      // interrupt it.
      const kernel::CancellationToken done;
      auto outcome = std::make_shared<std::optional<files::Result<std::string>>>();
      const files::CopyScope scope{*journal, std::nullopt, {}};
      auto replacing =
          task.access.remote_files()
              ? upload_return(scope, task.access, task.path, task.source, task.revision, task.cancel, task.info)
              : files::replace_local_copy_task(scope, task.access, task.path, task.source, task.revision, task.cancel,
                                               task.info);
      auto run_copy = [](asio::awaitable<files::Result<std::string>> copy,
                         std::shared_ptr<std::optional<files::Result<std::string>>> out) -> asio::awaitable<void> {
        if (const auto fault = upload_fault.load()) fault();
        *out = co_await std::move(copy);
      };
      // However the upload ends, a throw among them, the return settles:
      // else it would tick forever, holding its slot, permit and gate.
      const auto executor = co_await asio::this_coro::executor;
      asio::co_spawn(executor, run_copy(std::move(replacing), outcome), [done, outcome](std::exception_ptr thrown) {
        if (thrown || !*outcome) *outcome = std::unexpected(protocol::Error("File return failed"));
        done.cancel();
      });
      for (;;) {
        publish(core);
        if (done.is_cancelled()) break;
        auto waiting = kernel::with_timeout(kTick, done.cancelled());
        (void)co_await std::move(waiting);
      }
      if (!**outcome) error = (*outcome)->error();
      auto finishing = kernel::with_timeout(kCleanupLimit, (*journal)->finish(task.access));
      auto finished = co_await std::move(finishing);
      if (!finished || !*finished)
        task.info->with([](TransferInfo& i) {
          i.progress.cleanup_warning = "Staging cleanup pending; ownership journal retained";
        });
    }
    guard.unlock();
    permit = kernel::Permit();
  }

  // The live state says queued or running until the final receipt is
  // written, so that a rotation never retires a namespace under a write.
  TransferInfo final = task.info->snapshot();
  settle(final, error, task.cancel.is_cancelled());
  auto writing = blocking::database([core = task.core, id = task.id, text = receipt_text(final, task.signature)] {
    return core->store().put_text(kReceiptKind, id, text);
  });
  auto written = co_await std::move(writing);
  if (!written) final.progress.cleanup_warning = "Receipt persistence failed: " + failure(written.error()).message;
  task.info->with([&](TransferInfo& i) { i = final; });
  publish(core);
}

}  // namespace

void fault_copy_return_uploads_for_testing(UploadFault fault) { upload_fault.store(fault); }

asio::awaitable<Answer> start_copy_return(Core& core, json params) {
  if (auto record = tarno::json::read<protocol::FileReturnStart>(params); !record)
    co_return refuse("invalid_input", std::move(record.error()));
  auto id_text = string(params, "id");
  if (!id_text) co_return std::unexpected(std::move(id_text.error()));
  const std::string id(*id_text);
  if (!protocol::operation_id_parts(id)) co_return refuse("invalid_input", "Invalid copy operation ID");
  auto target = string(params, "target");
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto path = string(params, "path");
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto source = string(params, "source");
  if (!source) co_return std::unexpected(std::move(source.error()));
  auto revision = string(params, "revision");
  if (!revision) co_return std::unexpected(std::move(revision.error()));
  const auto sized = [](std::string_view s) { return !s.empty() && s.size() <= kMaxPath; };
  if (!sized(*path) || !sized(*source) || !is_revision(*revision))
    co_return refuse("invalid_input", "Invalid copy path or revision");
  const std::string target_text(*target), path_text(*path), source_text(*source), revision_text(*revision);

  auto operation_gate = kernel::keyed_gate(core.request_gates(), "copy-id:" + id);
  auto operation_locking = operation_gate->lock();
  auto operation_guard = co_await std::move(operation_locking);

  // Members sorted, compact: equal inputs give equal signatures whatever
  // their order or spacing.
  const std::string signature = params.dump();
  auto reading =
      blocking::database([core = core.shared_from_this(), id] { return core->store().get<json>(kReceiptKind, id); });
  auto receipt = co_await std::move(reading);
  if (!receipt) co_return std::unexpected(failure(receipt.error()));
  if (*receipt) {
    const json& stored = (*receipt)->is_object() ? (*receipt)->value("signature", json()) : json();
    if (stored.is_string() && stored.get<std::string>() == signature) co_return json{{"id", id}};
    co_return refuse("invalid_input", "Operation ID already belongs to different input");
  }

  auto receipts_locking = core.copy_receipts_lock.lock();
  auto receipts_guard = co_await std::move(receipts_locking);
  auto epoch_reading = read_epoch(core);
  auto epoch = co_await std::move(epoch_reading);
  if (!epoch) co_return std::unexpected(std::move(epoch.error()));
  if (*epoch && !id.starts_with(std::string(protocol::kReturnPrefix) + **epoch + ":"))
    co_return refuse("result_expired",
                     "This copy operation namespace was retired; verify destination contents before creating a new "
                     "operation");

  auto computing = context_of(core, target_text);
  auto context = co_await std::move(computing);
  if (!context) co_return std::unexpected(std::move(context.error()));
  if (const auto& expected = params.value("expected_context", json()); expected.is_string() && expected != *context)
    co_return refuse("source_context_changed",
                     "Connection settings changed; preserve the local copy and refresh the source");
  auto resolving = file_access::access(core, target_text);
  auto access = co_await std::move(resolving);
  if (!access) co_return std::unexpected(std::move(access.error()));
  auto again_computing = context_of(core, target_text);
  auto again = co_await std::move(again_computing);
  if (!again) co_return std::unexpected(std::move(again.error()));
  if (*again != *context) co_return refuse("source_context_changed", "Connection changed");

  auto slot = core.transfer_queue->try_acquire();
  if (!slot) co_return refuse("resource_limit", "Transfer queue full");

  TransferInfo admission;
  admission.id = id;
  admission.target = target_text;
  admission.source = source_text;
  admission.destination = path_text;
  admission.direction = "upload";
  admission.state = "queued";
  auto inserting = blocking::database([core = core.shared_from_this(), id, text = receipt_text(admission, signature)] {
    return core->store().insert_bounded_text(kReceiptKind, id, text, kMaxReceipts);
  });
  auto inserted = co_await std::move(inserting);
  if (!inserted) co_return std::unexpected(failure(inserted.error()));
  if (!*inserted)
    co_return refuse("resource_limit", "Copy receipt capacity reached; export and rotate operation history explicitly");

  auto info = std::make_shared<LiveInfo>(std::move(admission));
  auto transfer = std::make_shared<transfers::Transfer>();
  transfer->info = info;
  transfer->cancel = core.cancel().child();
  core.transfers->insert(id, transfer);
  publish(core);
  core.tasks().spawn(
      run_return(ReturnTask{core.shared_from_this(), target_text, path_text, source_text, revision_text, id, signature,
                            std::move(*access), transfer->cancel, info, std::move(*slot)}));
  co_return json{{"id", id}};
}

asio::awaitable<Answer> copy_receipt_lifecycle(Core& core, std::string method, json params) {
  auto locking = core.copy_receipts_lock.lock();
  auto guard = co_await std::move(locking);
  auto epoch_reading = read_epoch(core);
  auto epoch = co_await std::move(epoch_reading);
  if (!epoch) co_return std::unexpected(std::move(epoch.error()));

  if (method != "files.return_copy.rotate") {
    std::string current;
    if (*epoch) {
      current = **epoch;
    } else {
      current = platform::uuid_v4_string();
      auto writing = blocking::database(
          [core = core.shared_from_this(), current] { return core->store().put(kEpochKind, "global", current); });
      if (auto written = co_await std::move(writing); !written) co_return std::unexpected(failure(written.error()));
    }
    co_return json{{"id", std::string(protocol::kReturnPrefix) + current + ":" + platform::uuid_v4_string()}};
  }

  const json& confirm = params.is_object() ? params.value("confirm_unknown", json()) : json();
  if (!(confirm.is_boolean() && confirm.get<bool>()))
    co_return refuse("confirmation_required", "Confirm that unknown copy results have been reviewed");
  for (const auto& transfer : core.transfers->all()) {
    const auto [id, state] = transfer->info->with([](TransferInfo& i) { return std::pair{i.id, i.state}; });
    if (id.starts_with(protocol::kReturnPrefix) && (state == "queued" || state == "running"))
      co_return refuse("busy", "Copy operations are still active");
  }
  const std::string fresh = platform::uuid_v4_string();
  auto rotating =
      blocking::database([core = core.shared_from_this(), fresh] { return core->store().rotate_copy_receipts(fresh); });
  if (auto rotated = co_await std::move(rotating); !rotated) co_return std::unexpected(failure(rotated.error()));
  core.transfers->erase_prefix(protocol::kReturnPrefix);
  publish(core);
  co_return json{{"epoch", fresh}};
}

asio::awaitable<Answer> copy_transfer_status(Core& core, json params) {
  auto id_text = string(params, "id");
  if (!id_text) co_return std::unexpected(std::move(id_text.error()));
  const std::string id(*id_text);
  if (const auto transfer = core.transfers->find(id)) co_return transfers::info_value(transfer->info->snapshot());
  auto reading =
      blocking::database([core = core.shared_from_this(), id] { return core->store().get<json>(kReceiptKind, id); });
  auto receipt = co_await std::move(reading);
  if (!receipt) co_return std::unexpected(failure(receipt.error()));
  if (!*receipt) co_return refuse("result_expired", "Transfer result is unavailable");
  json info = (*receipt)->is_object() ? (*receipt)->value("info", json()) : json();
  if (info.is_object()) {
    const json& state = info.value("state", json());
    if (state == "queued" || state == "running") {
      info["state"] = "unknown";
      info["error_code"] = "result_unknown";
      info["error"] = std::string(kPreviousRuntime);
    }
  }
  co_return info;
}

}  // namespace tarno::core::service::file_copies

namespace tarno::core::service::dispatch {

namespace {

namespace asio = boost::asio;

asio::awaitable<Result> return_copy_start(Call call) {
  auto starting = file_copies::start_copy_return(*call.core, std::move(call.params));
  co_return co_await std::move(starting);
}

asio::awaitable<Result> return_copy_lifecycle(Call call) {
  auto running = file_copies::copy_receipt_lifecycle(*call.core, call.method, std::move(call.params));
  co_return co_await std::move(running);
}

constexpr Method kMethods[] = {
    async_method<return_copy_start>("files.return_copy.start", Access::admin),
    async_method<return_copy_lifecycle>("files.return_copy.reserve", Access::admin),
    async_method<return_copy_lifecycle>("files.return_copy.rotate", Access::admin),
};

}  // namespace

std::span<const Method> copy_return_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
