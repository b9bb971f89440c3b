// Agents' APK installs: a start is made idempotent by the agent's request
// id, whose receipt names the job; the job runs as a tracked task that
// holds the device client, the staged artifact and a session slot.
#include "android/installer.hpp"
#include "keldaron/client/client.hpp"
#include "tarno/core/agent_files/agent_files.hpp"
#include "tarno/core/android/apk.hpp"
#include "tarno/core/android/errors.hpp"
#include "tarno/core/android/install_jobs.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/service/android.hpp"
#include "tarno/core/service/sessions.hpp"
#include "tarno/kernel/keyed_gate.hpp"
#include "tarno/platform/random.hpp"

namespace tarno::core::service::android {

namespace asio = boost::asio;
namespace ca = core::android;
namespace ci = core::android::install;

namespace {

// One answer for a job that is unknown and for one that belongs to another grant, so a caller
// cannot tell whether a foreign id exists.
RpcError expired() { return RpcError("result_expired", "The APK installation result is unavailable."); }

// Runs one admitted install to its end and records the outcome on the job. The parameters are
// taken by value, because the task outlives the request that spawned it.
asio::awaitable<void> run_job(std::shared_ptr<Core> core, JobPtr job, Client client,
                              std::shared_ptr<agent_files::AgentArtifact> artifact, std::vector<kernel::Permit> permits,
                              std::string path) {
  auto progress = [job](std::uint64_t bytes, std::uint64_t total) { job->progressed(bytes, total); };
  // The job's own cancel token goes in here; cancel_android_install fires the same one. The
  // outcome is recorded only after the install has returned, cancelled or not.
  auto installing =
      ci::run_install(core->tasks(), core->android, std::move(client), path, progress, job->cancel, ci::kCancelGrace);
  const auto run = co_await std::move(installing);
  const auto [state, code] = ci::outcome(run);
  job->finish(state, code);
  // The artifact and the slot go with this frame.
  (void)artifact;
  (void)permits;
}

// Finds a job for an agent. Ownership comes first, then the grant is authorised again for the
// job's own target, so having started a job is not enough to keep access to it.
std::expected<JobPtr, RpcError> lookup(Core& core, std::string_view id, const protocol::Grant& grant,
                                       std::string_view token) {
  JobPtr job = core.android ? core.android->android_installs.find(id) : nullptr;
  if (!job || job->owner != grant.id) return std::unexpected(expired());
  if (auto allowed = permissions::authorize(grant, token, job->target, ci::kCapability); !allowed)
    return std::unexpected(std::move(allowed.error()));
  return job;
}

}  // namespace

// Checks the input and the grant, then answers from a stored receipt or admits and spawns a new
// job. It returns the job's status without waiting for the install.
asio::awaitable<std::expected<json::Value, RpcError>> start_android_install(
    Core& core, protocol::Grant grant, std::string token, std::string target,
    std::shared_ptr<agent_files::AgentArtifact> artifact, json::Value params) {
  auto package_read = string(params, "package");
  if (!package_read) co_return std::unexpected(std::move(package_read.error()));
  const std::string package(*package_read);
  if (auto valid = ca::validate_package(package); !valid) co_return std::unexpected(std::move(valid.error()));
  auto path_read = string(params, "path");
  if (!path_read) co_return std::unexpected(std::move(path_read.error()));
  const std::string path(*path_read);
  auto request_read = string(params, "request_id");
  if (!request_read) co_return std::unexpected(std::move(request_read.error()));
  // The limit counts bytes, not characters, so an id with non-ASCII text reaches it sooner.
  if (request_read->empty() || request_read->size() > ci::kMaxRequestId)
    co_return std::unexpected(ca::invalid("Provide an installation request ID of 1 to 128 bytes."));
  if (!core.android) co_return std::unexpected(ca::not_connected());
  // Rebuilt from the bare id, so authorisation, fingerprint and job use one spelling of the target
  // whichever form came in.
  std::string job_target = "adb:";
  job_target += ca::device_id(target);
  // Comes before the receipt is read, so a caller without the capability learns nothing about
  // earlier requests.
  if (auto allowed = permissions::authorize(grant, token, job_target, ci::kCapability); !allowed)
    co_return std::unexpected(std::move(allowed.error()));

  // The kind depends on the grant, so two agents that both send the request id "1" do not meet
  // each other's receipts.
  const std::string kind = ci::receipt_kind(grant.id);
  const std::string receipt_id = permissions::hash_token(*request_read);
  // Ties the request id to the target, the path and the package. A retry must repeat all three.
  const std::string print = ci::fingerprint(job_target, path, package);
  auto shared = core.shared_from_this();

  // Serialises calls with the same grant and request id. Of two simultaneous retries, the second
  // waits until the first has stored its receipt, then finds it and returns the same job.
  auto gate = kernel::keyed_gate(core.request_gates(), kind + ":" + receipt_id);
  auto locking = gate->lock();
  auto guard = co_await std::move(locking);

  auto reading = blocking::database([shared, kind, receipt_id] { return shared->store().get_text(kind, receipt_id); });
  auto stored = co_await std::move(reading);
  if (!stored) co_return std::unexpected(failure(stored.error()));
  // A receipt means that this request was already accepted, so from here the call only reports and
  // does not install.
  if (*stored) {
    auto receipt = ci::parse_receipt(**stored);
    if (!receipt) co_return std::unexpected(failure(protocol::Error(receipt.error())));
    // For example, reusing an id with another package is a conflict, not a new install.
    if (receipt->fingerprint != print)
      co_return std::unexpected(
          RpcError("request_conflict", "The request ID belongs to a different APK installation."));
    // If the receipt names a job that is no longer registered, the answer is result_expired.
    // Running the install a second time would break the promise of the request id.
    auto job = lookup(core, receipt->id, grant, token);
    if (!job) co_return std::unexpected(std::move(job.error()));
    co_return (*job)->status();
  }

  // Looked up after the receipt, so a retry still gets its status when the device has disconnected
  // meanwhile.
  auto client = android_client(core, target);
  if (!client) co_return std::unexpected(std::move(client.error()));
  // Reads the package from the APK itself on a worker. The name in the request is only a claim
  // until the two agree.
  auto inspecting = blocking::run([path] { return ca::apk::package_name(path); });
  auto declared = co_await std::move(inspecting);
  if (!declared) co_return std::unexpected(ca::adb_error_text(declared.error().message()));
  if (*declared != package) co_return std::unexpected(ca::invalid("The APK package changed. Inspect the file again."));
  // Reserved before the receipt is written: if there is no free slot, the request id stays unused
  // and the same call can be repeated. On a later failure the permits go with this frame.
  auto permits = sessions::reserve_session(core, grant.id);
  if (!permits) co_return std::unexpected(std::move(permits.error()));

  auto& registry = core.android->android_installs;
  // The job gets a child of the core's cancel token, so cancelling one install leaves the others
  // running.
  auto job = std::make_shared<ci::InstallJob>(platform::uuid_v4_string(), job_target, package, grant.id,
                                              core.cancel().child(), registry.clock());
  // The receipt is written under the registry's lock, so a job is listed
  // only once its receipt is stored; a full kind gives up its oldest.
  auto admitting = blocking::database([shared, job, kind, receipt_id, text = ci::receipt_text(print, job->id)] {
    return shared->android->android_installs.admit(job, [&]() -> std::expected<void, RpcError> {
      // A false result means that the receipt found no room, which is different from a failed
      // write. Either one refuses the job, and nothing is spawned.
      auto inserted = shared->store().insert_receipt_text(kind, receipt_id, text, ci::kMaxReceipts, "$.id");
      if (!inserted) return std::unexpected(failure(inserted.error()));
      if (!*inserted)
        return std::unexpected(
            RpcError("resource_limit", "This integration's installation receipt limit has been reached."));
      return {};
    });
  });
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::unexpected(failure(admitted.error()));
  // Spawned only after admission, so an install does not run without a stored receipt. Client,
  // artifact and permits move into the task and stay held until it ends.
  core.tasks().spawn(run_job(shared, job, std::move(*client), std::move(artifact), std::move(*permits), path));
  co_return job->status();
}

std::expected<JobPtr, RpcError> android_install_job(Core& core, std::string_view id, const protocol::Grant& grant,
                                                    std::string_view token) {
  return lookup(core, id, grant, token);
}

// Lists the grant's own jobs. One whose target is no longer authorised is left out silently, where
// a lookup by id would return the error.
std::vector<JobPtr> android_install_jobs(Core& core, const protocol::Grant& grant, std::string_view token) {
  std::vector<JobPtr> out;
  if (!core.android) return out;
  for (auto& job : core.android->android_installs.owned_by(grant.id))
    if (permissions::authorize(grant, token, job->target, ci::kCapability)) out.push_back(std::move(job));
  return out;
}

// Only signals the cancellation. The returned status can still show the job as unfinished, because
// run_job records the end later.
std::expected<json::Value, RpcError> cancel_android_install(Core& core, std::string_view id,
                                                            const protocol::Grant& grant, std::string_view token) {
  auto job = lookup(core, id, grant, token);
  if (!job) return std::unexpected(std::move(job.error()));
  (*job)->cancel.cancel();
  return (*job)->status();
}

}  // namespace tarno::core::service::android
