#pragma once
// Agents' APK installs as background jobs: the job records and their
// registry (kept in memory, pruned at every start), the request receipts
// that make a repeated start find its first job, and the entry points the
// agents' Android actions, mcp.wait and the inventory call.
//
// A job's owner is the agent's grant id, and its receipts live under
// "android_install:" + SHA-256 of that id: a rotated token never installs
// twice. A finished job stays at least 900 seconds; at 256 entries a start
// drops the job that finished first.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarno/json/record.hpp"
#include "tarno/json/value.hpp"
#include "tarno/kernel/cancellation_token.hpp"
#include "tarno/protocol/grant.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::agent_files {
struct AgentArtifact;
}

namespace tarno::core::android::install {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr std::chrono::seconds kRetention{900};
inline constexpr std::size_t kPruneAt = 256;
inline constexpr std::uint64_t kMaxReceipts = 10'000;
inline constexpr std::size_t kMaxRequestId = 128;
inline constexpr std::chrono::seconds kCancelGrace{5};
inline constexpr std::string_view kCapability = "android.apps.write";
inline constexpr std::string_view kReceiptKindPrefix = "android_install:";

struct Progress {
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::chrono::steady_clock::time_point> finished_at;
  std::uint64_t bytes = 0;
  std::optional<std::string_view> state;
  std::optional<std::string_view> error_code;
};

class InstallJob {
 public:
  InstallJob(std::string id, std::string target, std::string package, std::string owner,
             kernel::CancellationToken cancel, Clock clock);

  const std::string id;
  const std::string target;  // "adb:" + device id
  const std::string package;
  const std::string owner;  // the grant id; never reported
  const kernel::CancellationToken cancel;

  // {"bytes", "error_code", "id", "package", "state", "target", "total_bytes"}
  json::Value status() const;
  void finish(std::string_view state, std::optional<std::string_view> error_code);
  void progressed(std::uint64_t bytes, std::uint64_t total);
  Progress progress() const;
  // The reported state: the final one, else running or cancel_requested.
  std::string state() const;

 private:
  const Clock clock_;
  mutable std::mutex mutex_;
  Progress progress_;
};

using JobPtr = std::shared_ptr<InstallJob>;

// The registry: job id to job under one mutex never held across a wait.
class InstallJobs {
 public:
  InstallJobs();
  // Tests move time by hand.
  void set_clock(Clock clock);
  Clock clock() const;

  JobPtr find(std::string_view id) const;
  std::vector<JobPtr> owned_by(std::string_view owner) const;
  std::size_t size() const;

  // Under the registry's lock: prunes, then runs `store` (the receipt
  // write) and inserts the job only if it succeeds.
  template <class F>
  auto admit(JobPtr job, F&& store) -> decltype(store()) {
    std::lock_guard lock(mutex_);
    prune_locked();
    auto stored = store();
    if (stored) jobs_.emplace(job->id, std::move(job));
    return stored;
  }

 private:
  void prune_locked();
  mutable std::mutex mutex_;
  Clock clock_;
  std::map<std::string, JobPtr, std::less<>> jobs_;
};

// "android_install:" + SHA-256 hex of the grant id.
std::string receipt_kind(std::string_view grant_id);
// SHA-256 hex of the compact ["adb:…","path","package"].
std::string fingerprint(std::string_view target, std::string_view path, std::string_view package);
// {"fingerprint": …, "id": …}, compact.
std::string receipt_text(std::string_view fingerprint, std::string_view job_id);
// Read in either member order, unknown members ignored, a repeated one
// refused, or as the two-element array [fingerprint, id].
struct Receipt {
  std::string fingerprint;
  std::string id;
  friend constexpr auto json_record(json::tag<Receipt>) {
    return json::record<Receipt>("Receipt", json::field("fingerprint", &Receipt::fingerprint),
                                 json::field("id", &Receipt::id))
        .ignore_unknown()
        .check_members_on_text();
  }
};
std::expected<Receipt, std::string> parse_receipt(std::string_view text);

// For a test in process: called as each install begins (a job's or the
// desktop's); an exception it throws ends the install as one escaping the
// package library would. Null removes it.
using InstallFault = void (*)();
void set_install_fault_for_testing(InstallFault fault);

}  // namespace tarno::core::android::install

namespace tarno::core::service {
class Core;
}

namespace tarno::core::service::android {

using core::android::install::JobPtr;

// Starts (or finds again, by its request id) an agent's install of the APK
// at params "path" (the artifact's file, held until the job ends) on
// `target`, announcing params "package"; params "request_id" is 1 to 128
// bytes. Answers the job's status. The caller has checked the grant's
// android.apps.write on the target.
boost::asio::awaitable<std::expected<json::Value, protocol::RpcError>> start_android_install(
    Core& core, protocol::Grant grant, std::string token, std::string target,
    std::shared_ptr<agent_files::AgentArtifact> artifact, json::Value params);
// A job of this grant whose target the grant still allows under
// android.apps.write; result_expired when gone or another grant's.
std::expected<JobPtr, protocol::RpcError> android_install_job(Core& core, std::string_view id,
                                                              const protocol::Grant& grant, std::string_view token);
std::vector<JobPtr> android_install_jobs(Core& core, const protocol::Grant& grant, std::string_view token);
// Cancels the job's token and answers its status.
std::expected<json::Value, protocol::RpcError> cancel_android_install(Core& core, std::string_view id,
                                                                      const protocol::Grant& grant,
                                                                      std::string_view token);

}  // namespace tarno::core::service::android
