#pragma once
// Core: the one service object of the daemon. Core::open builds it once from
// the data directory; every request of the control socket, the wire socket
// and the MCP listener ends in Core::call, and every long-lived piece of
// state hangs off it.
//
// Core itself stays small. It holds what every area uses (the store, the
// change-event hub, the metrics, the root cancellation token, the shared
// semaphores, gate maps and locks, the admin credential) and one state object
// per area, each declared in its area's own header. An area's operations are
// free functions of that area taking Core& (administration::administer,
// audit::write_audit, ...), declared beside its state.
//
// The admin credential is the content of `admin.token` in the data
// directory: two random v4 UUIDs in canonical form written one after the
// other (72 characters, no line end), mode 0600 in a 0700 directory. A file
// that is empty or holds anything else is replaced by a new token at open,
// so no content of the file can make a weak credential.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tarno/core/metrics/metrics.hpp"
#include "tarno/core/spinning_mutex.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/value.hpp"
#include "tarno/kernel/cancellation_token.hpp"
#include "tarno/kernel/mutex.hpp"
#include "tarno/kernel/rw_lock.hpp"
#include "tarno/kernel/semaphore.hpp"

namespace tarno::protocol {
struct RpcError;
class Error;
struct Grant;
}  // namespace tarno::protocol

namespace tarno::kernel {
class TaskTracker;
struct GateMap;
}  // namespace tarno::kernel

namespace tarno::core::service {
struct ConfigurationCache;
}  // namespace tarno::core::service

namespace tarno::core::storage {
class Store;
}

namespace tarno::core::events {
class ResourceEvents;
}

// The states of areas that open with the core; each area's header defines
// its type and its code fills the slot in Core::open.
namespace tarno::core::terminal {
class SessionRegistry;
}
namespace tarno::core::service::connections {
class Connections;
}
namespace tarno::core::operation_log {
class Journal;
}
namespace tarno::core::database {
class Sessions;
}
namespace tarno::core::service::listings {
class ListingCache;
}
namespace tarno::core::notifications {
class NotificationHub;
}
namespace tarno::core::service::mcp_http {
class StatusSlot;
}
namespace tarno::core::service::forwarding {
struct Forwarding;
}
namespace tarno::core::service::redis {
class Sessions;
}
namespace tarno::core::service::audit {
class Queue;
}
namespace tarno::core::service::monitoring {
class MonitorManager;
}
namespace tarno::core::service::workspaces {
class Workspace;
}
namespace tarno::core::logs {
class Logs;
}
namespace tarno::core::service::remote_tasks {
struct QuestionState;
}
namespace tarno::core::service::transfers {
class Transfers;
class Batches;
}  // namespace tarno::core::service::transfers
namespace tarno::core::agent_files {
class AgentFiles;
}
namespace tarno::core::android {
class AndroidDevices;
}

namespace tarno::core::service {

class Cloud;

class Core : public std::enable_shared_from_this<Core> {
  struct Passkey {};

 public:
  using Result = std::expected<json::Value, protocol::RpcError>;

  // Builds the service from the data directory, creating it (0700), the
  // admin token and the store as needed. Blocking: run it off the async
  // workers. `executor` runs the core's background tasks.
  static std::expected<std::shared_ptr<Core>, protocol::Error> open(const std::filesystem::path& data_dir,
                                                                    boost::asio::any_io_executor executor);

  Core(Passkey, std::filesystem::path data_dir, std::string admin_token, std::unique_ptr<storage::Store> store,
       std::size_t transfer_concurrency, boost::asio::any_io_executor executor);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // ---- The request path ----

  // The one entry of every request: refuses work while stopping, identifies
  // the caller, dispatches by method name and does the shared bookkeeping
  // (cloud wake-up, change event, audit of agent calls, metrics), then hands
  // the answer to `sink`. The token may be empty. The caller holds a
  // reference to the Core until the call has returned; work that can
  // outlive the call takes its own.
  //
  // The sink is given the answer once, as soon as it is final: for a method
  // whose handler runs on a blocking thread, on that thread as the job
  // ends, so that a caller on a socket can send it from there without
  // waiting for the hop back. It must therefore take the answer on any
  // thread, and also once the caller has stopped waiting. When the call
  // returns, the sink has been given the answer.
  //
  // With `text`, for a caller that only writes the answer out: a method
  // whose entry answers text gives a JSON string holding its result's
  // compact JSON text, and the sink's `text` says that it did.
  using AnswerSink = std::function<void(Result&& answer, bool text)>;
  boost::asio::awaitable<void> call(std::string token, std::string method, json::Value params, AnswerSink sink,
                                    bool text = false);
  // The same for a caller that takes the answer as the call's value.
  boost::asio::awaitable<Result> call(std::string token, std::string method, json::Value params);

  // Records, for an agent credential of a stored grant, that it was refused
  // at a desktop-only entry. Never fails.
  boost::asio::awaitable<void> record_desktop_denial(std::string token, std::string method);

  // ---- Access ----

  // Constant time for tokens of the admin token's length.
  bool admin_token_matches(std::string_view token) const;
  std::expected<void, protocol::RpcError> require_admin(std::string_view token) const;
  // None for the admin token; for an agent token the agent view of its
  // stored grant, or permission_denied (MCP disabled, unknown or revoked
  // token). Blocking: reads the store.
  std::expected<std::optional<protocol::Grant>, protocol::RpcError> grant(std::string_view token) const;
  // Whether the caller of `token` may use `capability` on `target`; `grant`
  // is what Core::grant gave for the same token.
  std::expected<void, protocol::RpcError> allowed(const std::optional<protocol::Grant>& grant, std::string_view token,
                                                  std::string_view target, std::string_view capability) const;

  // The stored settings with every missing top-level member of the defaults
  // filled in. Blocking: reads the store.
  std::expected<json::Value, protocol::Error> settings() const;
  // Whether the setting `mcp_enabled` is true. Blocking.
  std::expected<bool, protocol::Error> mcp_http_enabled() const;
  // The stored grants. Blocking, though a repeat without a configuration
  // change in between reads nothing.
  std::expected<std::shared_ptr<const std::vector<protocol::Grant>>, protocol::Error> stored_grants() const;
  // What the two above would answer without reading the store: empty when
  // the configuration changed since they last read it. Never blocks.
  std::shared_ptr<const json::Value> cached_settings() const;
  std::shared_ptr<const std::vector<protocol::Grant>> cached_grants() const;
  // What the core keeps of the configuration between calls.
  ConfigurationCache& configuration_cache() const { return *configuration_cache_; }

  // ---- What every area uses ----

  const std::filesystem::path& data_dir() const { return data_dir_; }
  storage::Store& store() const { return *store_; }
  // One replica transaction of cloud sync, the only way the replica and
  // the synced rows change together: through the log catalog, then one
  // change event when the configuration revision moved. Blocking.
  std::expected<bool, protocol::Error> apply_cloud(core::cloud::Replica& replica,
                                                   const core::cloud::SecretBytes<32>& key,
                                                   const storage::cloud::Step& step);
  // What the first workspace merge would involve, from a snapshot just
  // fetched and the local store. Blocking.
  std::expected<json::Value, protocol::Error> cloud_preview(const protocol::sync::Snapshot& snapshot) const;
  events::ResourceEvents& events() const { return *events_; }
  const std::shared_ptr<events::ResourceEvents>& shared_events() const { return events_; }
  const std::string& instance_id() const { return instance_id_; }
  kernel::TaskTracker& tasks() const { return *tasks_; }

  // Cancelled means stopping; it never returns to running.
  const kernel::CancellationToken& cancel() const { return cancel_; }
  bool stopping() const { return cancel_.is_cancelled(); }

  metrics::Metrics metrics;

  // Transfers that run at once, sized by the `concurrency` setting at open.
  const std::shared_ptr<kernel::Semaphore> transfer_permits;
  // Transfers admitted, queued or running.
  const std::shared_ptr<kernel::Semaphore> transfer_queue;
  // Reservations taken before a session or execution starts.
  const std::shared_ptr<kernel::Semaphore> session_permits;
  // Database commands that run at once.
  const std::shared_ptr<kernel::Semaphore> database_permits;

  // Per-key locks (kernel::keyed_gate): a connection being established, a
  // terminal or remote session being set up on a host.
  kernel::GateMap& connection_gates() const { return *connection_gates_; }
  kernel::GateMap& host_gates() const { return *host_gates_; }
  // One per client request id of the operations that keep receipts.
  kernel::GateMap& request_gates() const { return *request_gates_; }

  // Serializes the de-duplication bookkeeping of every caller's executions.
  kernel::Mutex dedupe_lock;
  // Serializes the admission of copy-returns with the reservation of their
  // ids and the rotation of their receipts.
  kernel::Mutex copy_receipts_lock;

  // When file access last started the background staging cleanup of a
  // target; a target gets another only 60 seconds later.
  struct AccessTimes {
    std::mutex mutex;
    std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> times;
  };
  AccessTimes access_times;

  // Held shared by every request and exclusively by configuration.restore.
  kernel::RwLock configuration_restore_lock;
  // Plain locks over no data, held for the whole of one blocking operation.
  std::mutex administration_lock;    // settings.update, configuration import
  std::mutex identities_lock;        // identities.save, .delete, .reconcile
  std::mutex grants_lock;            // grants.save, grants.delete
  SpinningMutex configuration_lock;  // host, group, proxy configuration and route resolution
  std::mutex redis_profiles_lock;    // Redis profile edits and the hosts they tunnel through
  // SQL profiles, saved queries, their keychain accounts, and a session's
  // final check of its profile.
  std::mutex database_profiles_lock;
  // Makes each call of the documents family one step for all the others.
  std::mutex documents_lock;

  // ---- Area states ----

  std::shared_ptr<terminal::SessionRegistry> sessions;
  // The SSH connection pool and the pending trust and challenge tables.
  std::shared_ptr<connections::Connections> connections;
  // The terminal recordings.
  std::shared_ptr<operation_log::Journal> operation_log;
  // The open SQL database sessions.
  std::shared_ptr<core::database::Sessions> database_sessions;
  // The directory snapshots that files.list pages through.
  std::shared_ptr<listings::ListingCache> listings;
  // The notification history; sessions hold it weakly.
  std::shared_ptr<notifications::NotificationHub> notifications;
  // The loopback MCP listener's status, which the daemon's MCP task reports.
  std::shared_ptr<mcp_http::StatusSlot> mcp_http;
  // Running tunnels and unconfirmed remote listeners.
  std::shared_ptr<forwarding::Forwarding> forwarding;
  // The open Redis sessions.
  std::shared_ptr<redis::Sessions> redis;
  // The system monitor's targets, their collectors and viewers.
  std::shared_ptr<monitoring::MonitorManager> monitors;
  // The desktop's workspace layout: its lock, cache and tab shell map.
  std::shared_ptr<workspaces::Workspace> workspace;
  // The Codex pane questions of each host, under the agent-question lock.
  std::shared_ptr<remote_tasks::QuestionState> mux_questions;
  // Every live transfer by id.
  std::shared_ptr<transfers::Transfers> transfers;
  // The desktop's transfer batches.
  std::shared_ptr<transfers::Batches> batches;
  // The log catalog and the open log sessions.
  std::shared_ptr<core::logs::Logs> logs;
  // Agent file tickets and staged artifacts.
  std::shared_ptr<agent_files::AgentFiles> agent_files;
  // The Android operation lock, the live device clients, the adb server.
  std::shared_ptr<core::android::AndroidDevices> android;
  // Audit records on their way to the store.
  const std::shared_ptr<audit::Queue> audit_queue;
  // The cloud account and sync state: its clients, locks and status word.
  std::shared_ptr<Cloud> cloud;

 private:
  const std::filesystem::path data_dir_;
  const std::string admin_token_;
  const std::string instance_id_;
  const std::unique_ptr<storage::Store> store_;
  const std::shared_ptr<events::ResourceEvents> events_;
  const kernel::CancellationToken cancel_;
  const std::unique_ptr<kernel::TaskTracker> tasks_;
  const std::unique_ptr<kernel::GateMap> connection_gates_;
  const std::unique_ptr<kernel::GateMap> host_gates_;
  const std::unique_ptr<kernel::GateMap> request_gates_;
  // Settings and grants as of a configuration revision: every agent call
  // reads both, and the audit write that follows it would otherwise make
  // the next read go back to the file.
  const std::unique_ptr<ConfigurationCache> configuration_cache_;
};

}  // namespace tarno::core::service
