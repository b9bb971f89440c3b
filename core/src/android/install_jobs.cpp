// Install jobs: their records and registry, the receipts' keys, and the
// install itself raced against a cancellation.
#include "tarno/core/android/install_jobs.hpp"

#include <algorithm>
#include <atomic>

#include "android/installer.hpp"
#include "keldaron/client/client.hpp"
#include "keldaron/package/manager.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/json/write.hpp"
#include "tarno/kernel/task_scope.hpp"
#include "tarno/kernel/timeout.hpp"

namespace tarno::core::android::install {

namespace asio = boost::asio;

InstallJob::InstallJob(std::string id, std::string target, std::string package, std::string owner,
                       kernel::CancellationToken cancel, Clock clock)
    : id(std::move(id)),
      target(std::move(target)),
      package(std::move(package)),
      owner(std::move(owner)),
      cancel(std::move(cancel)),
      clock_(std::move(clock)) {}

std::string InstallJob::state() const {
  std::lock_guard lock(mutex_);
  if (progress_.state) return std::string(*progress_.state);
  return cancel.is_cancelled() ? "cancel_requested" : "running";
}

json::Value InstallJob::status() const {
  std::lock_guard lock(mutex_);
  json::Value out = json::Value::object();
  out["id"] = id;
  out["target"] = target;
  out["package"] = package;
  out["state"] = progress_.state ? std::string(*progress_.state)
                                 : std::string(cancel.is_cancelled() ? "cancel_requested" : "running");
  out["bytes"] = progress_.bytes;
  out["total_bytes"] = progress_.total_bytes ? json::Value(*progress_.total_bytes) : json::Value(nullptr);
  out["error_code"] = progress_.error_code ? json::Value(std::string(*progress_.error_code)) : json::Value(nullptr);
  return out;
}

void InstallJob::finish(std::string_view state, std::optional<std::string_view> error_code) {
  std::lock_guard lock(mutex_);
  progress_.state = state;
  progress_.error_code = error_code;
  progress_.finished_at = clock_();
}

void InstallJob::progressed(std::uint64_t bytes, std::uint64_t total) {
  std::lock_guard lock(mutex_);
  progress_.bytes = bytes;
  progress_.total_bytes = total;
}

Progress InstallJob::progress() const {
  std::lock_guard lock(mutex_);
  return progress_;
}

InstallJobs::InstallJobs() : clock_([] { return std::chrono::steady_clock::now(); }) {}

void InstallJobs::set_clock(Clock clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

Clock InstallJobs::clock() const {
  std::lock_guard lock(mutex_);
  return clock_;
}

JobPtr InstallJobs::find(std::string_view id) const {
  std::lock_guard lock(mutex_);
  const auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : it->second;
}

std::vector<JobPtr> InstallJobs::owned_by(std::string_view owner) const {
  std::lock_guard lock(mutex_);
  std::vector<JobPtr> out;
  for (const auto& [id, job] : jobs_)
    if (job->owner == owner) out.push_back(job);
  return out;
}

std::size_t InstallJobs::size() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

void InstallJobs::prune_locked() {
  const auto now = clock_();
  std::erase_if(jobs_, [&](const auto& entry) {
    const auto finished = entry.second->progress().finished_at;
    return finished && now - *finished >= kRetention;
  });
  if (jobs_.size() < kPruneAt) return;
  // The map is in id order, so the first of equal instants has the smaller id.
  auto oldest = jobs_.end();
  std::optional<std::chrono::steady_clock::time_point> earliest;
  for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
    const auto finished = it->second->progress().finished_at;
    if (finished && (!earliest || *finished < *earliest)) {
      earliest = finished;
      oldest = it;
    }
  }
  if (oldest != jobs_.end()) jobs_.erase(oldest);
}

std::string receipt_kind(std::string_view grant_id) {
  std::string kind(kReceiptKindPrefix);
  kind += permissions::hash_token(grant_id);
  return kind;
}

std::string fingerprint(std::string_view target, std::string_view path, std::string_view package) {
  json::Value triple = json::Value::array({std::string(target), std::string(path), std::string(package)});
  return permissions::hash_token(json::write(triple));
}

std::string receipt_text(std::string_view fingerprint, std::string_view job_id) {
  return json::write(Receipt{std::string(fingerprint), std::string(job_id)});
}

std::expected<Receipt, std::string> parse_receipt(std::string_view text) { return json::read_text<Receipt>(text); }

namespace {

std::atomic<InstallFault> install_fault{nullptr};

struct Shared {
  std::optional<std::expected<void, keldaron::package::PackageError>> result;
  kernel::CancellationToken done;
};

}  // namespace

asio::awaitable<InstallRun> run_install(kernel::TaskTracker& tasks, std::shared_ptr<AndroidDevices> devices,
                                        Client client, std::filesystem::path apk,
                                        std::function<void(std::uint64_t, std::uint64_t)> progress,
                                        kernel::CancellationToken watch, std::chrono::steady_clock::duration grace) {
  auto shared = std::make_shared<Shared>();
  const kernel::CancellationToken wake = watch.child();
  const kernel::CancellationToken give_up;
  const keldaron::sync::model::TransferCancellation transfer;
  auto body = [](std::shared_ptr<Shared> shared, Client client, std::filesystem::path apk,
                 keldaron::sync::model::TransferCancellation transfer,
                 std::function<void(std::uint64_t, std::uint64_t)> progress) -> asio::awaitable<void> {
    const keldaron::package::PackageManager manager(*client);
    if (const auto fault = install_fault.load()) fault();
    auto installing = manager.install_split_apks({std::move(apk)}, true, false, transfer, std::move(progress));
    shared->result = co_await std::move(installing);
  };
  auto task = [](std::shared_ptr<Shared> shared, std::shared_ptr<AndroidDevices> devices,
                 kernel::CancellationToken give_up, kernel::CancellationToken wake,
                 asio::awaitable<void> install) -> asio::awaitable<void> {
    auto supervised = kernel::run_supervised(give_up, std::move(install));
    co_await std::move(supervised);
    shared->done.cancel();
    wake.cancel();
    if (devices) --devices->installs_running;
  };
  if (devices) ++devices->installs_running;
  tasks.spawn(task(shared, devices, give_up, wake,
                   body(shared, std::move(client), std::move(apk), transfer, std::move(progress))));

  auto waking = wake.cancelled_quietly();
  co_await std::move(waking);
  if (shared->done.is_cancelled()) co_return InstallRun{std::move(shared->result), false};
  transfer.cancel();
  auto winding = kernel::with_timeout(grace, shared->done.cancelled());
  auto wound = co_await std::move(winding);
  if (!wound) {
    give_up.cancel();
    co_return InstallRun{std::nullopt, true};
  }
  co_return InstallRun{std::move(shared->result), true};
}

void set_install_fault_for_testing(InstallFault fault) { install_fault.store(fault); }

std::pair<std::string_view, std::optional<std::string_view>> outcome(const InstallRun& run) {
  using keldaron::package::PackageError;
  if (!run.result) return {"outcome_unknown", "result_unknown"};
  if (*run.result) return {"completed", std::nullopt};
  const PackageError& error = run.result->error();
  if (error.is<PackageError::UnreadableApk>() || error.is<PackageError::NoApks>() ||
      error.is<PackageError::AggregateSizeTooLarge>() || error.is<PackageError::ShellV2Required>())
    return {"failed", "android_install_invalid"};
  if (error.is<PackageError::CommandFailed>()) return {"failed", "android_install_rejected"};
  if (error.is<PackageError::Canceled>()) return {"cancelled", std::nullopt};
  return {"outcome_unknown", "result_unknown"};
}

}  // namespace tarno::core::android::install
