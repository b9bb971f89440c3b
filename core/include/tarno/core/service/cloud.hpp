#pragma once
// The core's cloud state and the entry of the "sync." method family.
// Every sync command but "sync.status" and "sync.activity" runs under the
// command lock; the status word, the schedule, the sign-in state and the
// device client each have a short-held mutex of their own.
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tarno/core/cloud/device.hpp"
#include "tarno/core/cloud/http.hpp"
#include "tarno/core/cloud/oauth.hpp"
#include "tarno/core/cloud/schedule.hpp"
#include "tarno/json/value.hpp"
#include "tarno/platform/secret_buffer.hpp"
#include "tarno/kernel/mutex.hpp"
#include "tarno/kernel/notify.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::service {

class Core;

struct RecentDeviceReport {
  std::string name;
  cloud::Uuid device;
  std::chrono::steady_clock::time_point sent;
  cloud::Uuid refresh;
  bool sync = false;
};

class Cloud {
 public:
  // Fails when the account-service client cannot be built.
  static std::expected<std::shared_ptr<Cloud>, std::string> make();

  // 8 s, no device headers: sign-in, session checks, device report.
  std::shared_ptr<cloud::http::Client> account_client;
  kernel::Mutex command_lock;

  std::string status() const;
  void set_status(std::string_view word);
  // The word of a failed attempt, unless a word only the service can
  // change is stored.
  void set_failure_status(std::string_view word);

  // The schedule's clock; in-process tests replace it before the loop
  // starts.
  std::function<cloud::Schedule::Time()> clock = [] { return cloud::Schedule::Clock::now(); };
  std::mutex schedule_mutex;
  cloud::Schedule schedule;
  kernel::Notify wake;
  std::atomic<bool> running{false};
  std::atomic<bool> loop_started{false};

  std::mutex sign_in_mutex;
  cloud::oauth::State sign_in;

  std::mutex device_mutex;
  std::optional<std::pair<cloud::vantel::Device, std::shared_ptr<cloud::http::Client>>> device_client;

  std::mutex report_mutex;
  std::optional<RecentDeviceReport> recent_report;

 private:
  mutable std::mutex status_mutex_;
  std::string status_ = "local";
};

using CloudResult = std::expected<json::Value, protocol::RpcError>;

// The one entry of every "sync." method.
boost::asio::awaitable<CloudResult> cloud_rpc(Core& core, std::string method, json::Value params);

// The device client, rebuilt when the stored device changed. Blocking
// (reads the store).
std::expected<std::shared_ptr<cloud::http::Client>, std::string> cloud_http(Core& core);

// What a replica's requests to its sync service go with: the client, the
// base URL the paths resolve against and the bearer token.
struct CloudConnection {
  std::shared_ptr<cloud::http::Client> client;
  cloud::Url base;
  platform::SecretBuffer token;
};

// Refreshes tokens within 30 s of their expiry and checks once per token
// set that they still name the bound account; sets the status word to
// "reauth_required" when only a new sign-in can help.
boost::asio::awaitable<std::expected<CloudConnection, cloud::http::Error>> cloud_connection(Core& core,
                                                                                            cloud::Replica replica);

// The sync service reported this device removed: signs out on its own and
// marks the replica so that the next sign-in renews the device identity.
// Blocking (store and keychain); the revocation runs as a task of its own.
std::expected<void, std::string> sign_out_removed_device(Core& core, cloud::Replica replica);

}  // namespace tarno::core::service
