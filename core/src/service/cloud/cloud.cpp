// The "sync." method family: one prefix entry hands every name to
// cloud_rpc, which answers "sync.status" and "sync.activity" at once and
// runs every other command under the cloud command lock. Failures of the
// commands reach the caller as code "sync_error" with their message.
#include "tarno/core/service/cloud.hpp"

#include "account.hpp"
#include "commands.hpp"
#include "sync.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/cloud/categories.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/service/cloud_profile.hpp"
#include "tarno/core/cloud/store.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/codec.hpp"

#include "../../rpc/dispatch.hpp"

namespace tarno::core::service {

namespace asio = boost::asio;
using protocol::RpcError;

// Builds the shared state in the order its parts depend on: the account client first, so a failure
// leaves no half-built object, then the schedule, which starts from the new object's own clock.
std::expected<std::shared_ptr<Cloud>, std::string> Cloud::make() {
  auto builder = cloud::http::cloud_http_builder(std::chrono::seconds(8));
  if (!builder) return std::unexpected(std::move(builder.error().message));
  auto client = builder->build();
  if (!client) return std::unexpected(std::move(client.error().message));
  auto out = std::make_shared<Cloud>();
  out->account_client = std::move(*client);
  out->schedule = cloud::Schedule::starting(out->clock());
  return out;
}

std::string Cloud::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

void Cloud::set_status(std::string_view word) {
  std::lock_guard lock(status_mutex_);
  status_ = word;
}

// Four words name a state that a failed attempt must not cover up, and they stay. With
// reauth_required set, a later sync_failed is dropped; over synced it is written. Test and write
// share one lock, so no other word slips in between. set_status replaces them without this test.
void Cloud::set_failure_status(std::string_view word) {
  std::lock_guard lock(status_mutex_);
  if (status_ != "reset_required" && status_ != "device_removed" && status_ != "reauth_required" &&
      status_ != "recovery_required")
    status_ = word;
}

// Keeps one client for the current device identity. The headers are fixed when the client is
// built, so a changed device needs a new one, while an equal device gets the cached one. It reads
// the store on the calling thread, so a coroutine should run it in a blocking job, as identify
// does.
std::expected<std::shared_ptr<cloud::http::Client>, std::string> cloud_http(Core& core) {
  auto device = cloud::vantel::device(core.store());
  if (!device) return std::unexpected(std::move(device.error()));
  Cloud& state = *core.cloud;
  // Held through the build, so that two callers at once do not each build a client. A failed build
  // returns before the cache is touched and leaves the earlier client in place.
  std::lock_guard lock(state.device_mutex);
  if (state.device_client && state.device_client->first == *device) return state.device_client->second;
  auto builder = cloud::http::cloud_http_builder(std::chrono::seconds(10));
  if (!builder) return std::unexpected(std::move(builder.error().message));
  builder->default_headers = cloud::vantel::device_headers(*device);
  auto client = builder->build();
  if (!client) return std::unexpected(std::move(client.error().message));
  state.device_client.emplace(std::move(*device), *client);
  return std::move(*client);
}

namespace {

RpcError sync_error(std::string message) { return RpcError("sync_error", std::move(message)); }

// What the status answer reads from the store, in one job on the database
// pool: the replica, whether its key is at hand, whether sign-out needs the
// vault password, and the conflicts, identities and progress to show.
struct StatusFacts {
  std::optional<cloud::Replica> replica;
  bool key_present = false;
  bool synced_credentials = false;
  storage::cloud::Presentation presentation;
};

// An absent replica is an answer and leaves the other facts at their defaults; sync_status then
// looks for a pending sign-in instead. A read that fails is an error.
std::expected<StatusFacts, std::string> status_facts(const storage::Store& store) {
  StatusFacts facts;
  auto replica = store.read_replica();
  if (!replica) {
    // A row the start kept aside is told with its copy and the way out.
    if (auto damaged = store.damaged_replica()) return std::unexpected(std::move(*damaged));
    return std::unexpected(replica.error().message());
  }
  if (!*replica) return facts;
  cloud::Replica& r = **replica;
  // The key in memory counts as well as the remembered one.
  auto key = store.active_cloud_key(r);
  facts.key_present = key.has_value();
  // Without the key nothing beyond hosts and groups is shown as synced.
  r.vault_locked = !facts.key_present;
  auto synced = store.has_synced_credentials();
  if (!synced) return std::unexpected(synced.error().message());
  facts.synced_credentials = *synced;
  auto presented = store.cloud_presentation(r, key ? &*key : nullptr);
  if (!presented) return std::unexpected(presented.error().message());
  facts.presentation = std::move(*presented);
  // Moved last, because r refers into the value read above and the calls before this still use it.
  facts.replica = std::move(r);
  return facts;
}

// The status answer, outside the command lock and without the network.
asio::awaitable<CloudResult> sync_status(Core& core) {
  auto reading = blocking::database([self = core.shared_from_this()] { return status_facts(self->store()); });
  auto facts = co_await std::move(reading);
  if (!facts) co_return std::unexpected(sync_error(facts.error().message()));
  // No workspace is bound yet. A pending sign-in gives signed_in and needs_setup, none gives local
  // and needs_sign_in; in both cases the conflicts are empty and the vault is absent.
  if (!facts->replica) {
    auto pending = co_await account::pending_cloud_login(core);
    if (!pending) co_return std::unexpected(sync_error(std::move(pending.error())));
    if (!*pending)
      co_return json::Value{{"status", "local"},
                            {"conflicts", json::Value::array()},
                            {"vault", "absent"},
                            {"categories", cloud::categories::not_enrolled_categories("needs_sign_in")}};
    const auto& id = (*pending)->account.account_id;
    co_return json::Value{{"status", "signed_in"},
                          {"auth", "quillmark"},
                          {"conflicts", json::Value::array()},
                          {"account_id", id ? json::Value(id->text()) : json::Value()},
                          {"vault", "absent"},
                          {"categories", cloud::categories::not_enrolled_categories("needs_setup")}};
  }
  const cloud::Replica& r = *facts->replica;
  const bool key_present = facts->key_present;
  const bool needs_password = r.oauth && !key_present && facts->synced_credentials;
  storage::cloud::Presentation& shown = facts->presentation;
  std::string s = core.cloud->status();
  const bool running = core.cloud->running.load();
  // Facts stored in the replica outrank the word in memory. A remote sign-out comes before a
  // pending reset, and both come before paused.
  if (r.remote_signed_out) {
    s = "device_removed";
  } else if (r.reset_to) {
    s = "reset_required";
  } else {
    // Set when neither paused nor pending may replace the word. With OAuth, the word local and
    // tokens that do not load, the answer is reauth_required even on a paused replica; with tokens
    // that load, local goes on to paused or pending.
    bool skip = false;
    if (r.oauth) {
      if (s == "local") {
        auto loading = blocking::run([r] { return cloud::oauth::Tokens::load(r); });
        auto tokens = co_await std::move(loading);
        if (!tokens) {
          s = "reauth_required";
          skip = true;
        }
      } else if (s == "reauth_required") {
        skip = true;
      } else if (s == "waiting_network") {
        if (r.paused) s = "paused";
        skip = true;
      }
    }
    if (!skip) {
      if (r.paused)
        s = "paused";
      else if (s == "local")
        s = "pending";
    }
  }
  // Taken before the word is narrowed to locked or syncing below; running and the key go in as
  // separate arguments.
  json::Value categories = r.category_status(s, running, key_present, shown.categories);
  // Paused and the words that ask for an action keep their meaning; these four may still turn into
  // locked or syncing.
  if (s == "pending" || s == "waiting_network" || s == "sync_failed" || s == "synced") {
    using protocol::sync::Category;
    // An override stored for the category wins, even when it says off; the fallback counts when
    // there is none.
    auto on = [&](Category c, bool fallback) {
      auto it = r.overrides.find(c);
      return it != r.overrides.end() ? it->second : fallback;
    };
    // Tells whether a category that needs the vault is on. Credentials count unless overridden
    // off; the others also need the server's support. With credentials off and no support for the
    // rest, a missing key does not make the answer locked.
    const bool vault_backed = on(Category::credentials, true) ||
                              (r.known_hosts_supported && on(Category::host_fingerprints, r.known_hosts_enabled)) ||
                              (r.extended_sync_supported && (on(Category::databases, r.extended_sync_enabled) ||
                                                             on(Category::remote_logs, r.extended_sync_enabled)));
    // Tested before running, so a missing key shows even during an attempt.
    if (!key_present && vault_backed)
      s = "locked";
    else if (running)
      s = "syncing";
  }
  // The categories' own count, plus one for each quarantined record that maps to no category: 2
  // and 1 give 3. A quarantined record with a category adds nothing here.
  std::uint64_t blocked = cloud::categories::blocked_count(shown.categories);
  for (const auto& [id, version] : r.quarantined)
    if (!r.record_category(id, std::nullopt)) ++blocked;
  const auto& account_id = r.oauth ? r.oauth->account_id : std::nullopt;
  co_return json::Value{
      {"status", s},
      {"vault", r.vault_version == 0 ? "absent"
                : key_present        ? "unlocked"
                                     : "locked"},
      {"account_id", account_id ? json::Value(account_id->text()) : json::Value()},
      {"last_sync", r.last_sync ? json::Value(*r.last_sync) : json::Value()},
      {"paused", r.paused},
      {"auth", r.oauth ? "quillmark" : "test"},
      {"sign_out_requires_vault_password", needs_password},
      {"conflicts", json::Value(std::move(shown.conflicts))},
      {"pending_count", shown.pending_count},
      {"blocked_count", blocked},
      {"known_hosts_enabled", r.known_hosts_enabled},
      {"known_hosts_supported", r.known_hosts_supported},
      {"extended_sync_supported", r.extended_sync_supported},
      {"extended_sync_enabled", r.syncs_category(protocol::sync::Category::databases) ||
                                    r.syncs_category(protocol::sync::Category::remote_logs)},
      {"categories", std::move(categories)},
      {"identities", json::Value(std::move(shown.synced_identities))},
  };
}

// Runs outside the command lock, so a long command does not delay it. A missing or non-boolean
// foreground is refused as invalid_input, which cloud_rpc passes on unchanged; recovered is
// optional and anything but true counts as false.
CloudResult sync_activity(Core& core, const json::Value& params) {
  auto foreground = params.is_object() ? params.find("foreground") : params.end();
  if (!params.is_object() || foreground == params.end() || !foreground->is_boolean())
    return std::unexpected(RpcError("invalid_input", "Missing sync foreground state"));
  auto recovered = params.find("recovered");
  const bool is_recovered = recovered != params.end() && recovered->is_boolean() && recovered->get<bool>();
  bool wake = false;
  {
    std::lock_guard lock(core.cloud->schedule_mutex);
    wake = core.cloud->schedule.activity(core.cloud->clock(), foreground->get<bool>(), is_recovered);
  }
  // Notified after the schedule lock is released, so a woken waiter does not run into it.
  if (wake) core.cloud->wake.notify_one();
  return json::Value(true);
}

asio::awaitable<CloudResult> handle_cloud(Core& core, const std::string& method, const json::Value& params) {
  if (method == "sync.status") co_return co_await sync_status(core);
  if (cloud_sync::is_sync_command(method)) {
    auto running = cloud_sync::sync_command(core, method, params);
    co_return co_await std::move(running);
  }
  // An empty optional means that settle_cloud does not know the name, which ends in the
  // unknown-operation error.
  auto settling = commands::settle_cloud(core, method, params);
  if (auto settled = co_await std::move(settling)) co_return std::move(*settled);
  co_return std::unexpected(sync_error("Unknown sync operation"));
}

}  // namespace

asio::awaitable<CloudResult> cloud_rpc(Core& core, std::string method, json::Value params) {
  if (method == "sync.status") co_return co_await sync_status(core);
  if (method == "sync.activity") co_return sync_activity(core, params);
  auto locking = core.cloud->command_lock.lock();
  // The guard lives in the coroutine frame, so the lock is held across the awaits below until the
  // command has answered.
  auto guard = co_await std::move(locking);
  std::expected<json::Value, RpcError> out;
  if (method.starts_with("sync.profile.")) {
    // The profile's own codes reach the caller unchanged.
    auto running = cloud_profile(core, std::move(method), std::move(params));
    co_return co_await std::move(running);
  } else if (method.starts_with("sync.oauth.")) {
    auto running = account::cloud_oauth(core, std::move(params), method);
    out = co_await std::move(running);
  } else {
    auto running = handle_cloud(core, method, params);
    out = co_await std::move(running);
  }
  // Drops the code and keeps the message: a parameter error raised by a command also arrives as
  // sync_error.
  if (!out) co_return std::unexpected(sync_error(std::move(out.error().message)));
  co_return out;
}

}  // namespace tarno::core::service

namespace tarno::core::service::dispatch {

namespace {

asio::awaitable<Result> sync_call(Call call) {
  auto running = cloud_rpc(*call.core, std::move(call.method), std::move(call.params));
  co_return co_await std::move(running);
}

constexpr Method kMethods[] = {
    [] {
      Method m = async_method<sync_call>("sync.", Access::admin).locks(Lock::none, true);
      m.prefix = true;
      return m;
    }(),
};

}  // namespace

std::span<const Method> cloud_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
