// The sync commands that run attempts, bind the workspace or touch the
// vault: "sync.now", "sync.pause", "sync.resume", "sync.preview",
// "sync.enable", "sync.unlock", "sync.lock", "sync.change_password" and
// "sync.reset". They run under the command lock that cloud_rpc holds;
// their failures leave here as plain messages.
#include <chrono>

#include "account.hpp"
#include "sync.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/cloud/categories.hpp"
#include "tarno/core/cloud/device.hpp"
#include "tarno/core/cloud/envelope.hpp"
#include "tarno/core/cloud/exchange.hpp"
#include "tarno/core/cloud/steps.hpp"
#include "tarno/core/cloud/vault_ops.hpp"
#include "tarno/core/events/resource_events.hpp"
#include "tarno/core/rpc/area_hooks.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/storage/secrets.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/codec.hpp"

namespace tarno::core::service::cloud_sync {

namespace asio = boost::asio;
namespace http = cloud::http;
using cloud::Replica;
using protocol::RpcError;
using protocol::sync::Snapshot;

namespace {

constexpr auto kTicketLife = std::chrono::seconds(600);

RpcError error(std::string message) { return RpcError("sync_error", std::move(message)); }
RpcError error(const Failure& failure) { return error(failure.message); }

// Reads an optional switch leniently: a missing key, a value of another type or params that are no
// object count as false. A confirmation therefore has to be a real boolean true; a string with
// that word does not pass.
bool flag(const json::Value& params, std::string_view key) {
  if (!params.is_object()) return false;
  const auto it = params.find(key);
  return it != params.end() && it->is_boolean() && it->get<bool>();
}

std::expected<platform::SecretBuffer, RpcError> secret_param(const json::Value& params, std::string_view key) {
  auto text = service::string(params, key);
  if (!text) return std::unexpected(std::move(text.error()));
  return platform::SecretBuffer(*text);
}

// Runs a store job on the database pool and turns its failure into an RpcError, so callers deal
// with one error type. The job must return an expected; its value type becomes the result here,
// and void needs its own branch because there is no value to move out.
template <class F>
asio::awaitable<std::expected<typename blocking::detail::result_t<F>::value_type, RpcError>> on_store(F job) {
  auto running = blocking::database(std::move(job));
  auto done = co_await std::move(running);
  if (!done) co_return std::unexpected(error(done.error().message()));
  if constexpr (std::is_void_v<typename blocking::detail::result_t<F>::value_type>)
    co_return std::expected<void, RpcError>{};
  else
    co_return std::move(*done);
}

asio::awaitable<std::expected<std::optional<Replica>, RpcError>> read_replica(Core& core) {
  auto self = core.shared_from_this();
  auto reading = on_store([self] { return self->store().read_replica(); });
  co_return co_await std::move(reading);
}

asio::awaitable<std::expected<Replica, RpcError>> enabled_replica(Core& core) {
  auto reading = read_replica(core);
  auto replica = co_await std::move(reading);
  if (!replica) co_return std::unexpected(std::move(replica.error()));
  if (!*replica) co_return std::unexpected(error("Sync has not been enabled"));
  co_return std::move(**replica);
}

asio::awaitable<std::expected<void, RpcError>> write_replica(Core& core, Replica replica) {
  auto self = core.shared_from_this();
  auto writing = on_store([self, replica = std::move(replica)] { return self->store().write_replica(replica); });
  co_return co_await std::move(writing);
}

// ---- Attempts and run controls ----

asio::awaitable<CloudResult> sync_now(Core& core) {
  auto running = run_cloud(core);
  auto outcome = co_await std::move(running);
  if (!outcome) co_return std::unexpected(error(outcome.error()));
  co_return json::Value(true);
}

// Changes the one field in a freshly read replica and writes the row back whole; the command lock
// keeps other sync commands from writing in between. Resuming wakes the sync after the write has
// succeeded, so the run can find the new value.
asio::awaitable<CloudResult> set_paused(Core& core, bool paused) {
  auto reading = enabled_replica(core);
  auto replica = co_await std::move(reading);
  if (!replica) co_return std::unexpected(std::move(replica.error()));
  replica->paused = paused;
  auto writing = write_replica(core, std::move(*replica));
  if (auto written = co_await std::move(writing); !written) co_return std::unexpected(std::move(written.error()));
  if (!paused) wake_cloud(core);
  co_return json::Value(true);
}

// ---- Binding a workspace ----

struct Workspace {
  // Set for a ticket sign-in and empty for a url and token. Later steps go by it to choose how the
  // secret is stored, which space is addressed and whether a pending login must be cleared.
  std::optional<cloud::oauth::Enrollment> enrollment;
  std::shared_ptr<http::Client> client;
  cloud::Url service;
  platform::SecretBuffer bearer;
  // Empty when the caller made no selection, which differs from a selection of no categories: the
  // first leaves the extended pair to a separate confirmation, the second leaves it out.
  std::optional<std::set<cloud::Category>> selection;
  bool extended = false;
  cloud::Url base;
  Snapshot snapshot;
};

std::string text_of(const platform::SecretBuffer& secret) { return std::string(secret.data(), secret.size()); }

asio::awaitable<std::expected<Snapshot, RpcError>> download(const Workspace& w) {
  auto fetching = cloud::enrollment_snapshot(text_of(w.bearer), w.selection, w.client, w.base, w.extended);
  auto snapshot = co_await std::move(fetching);
  if (!snapshot) co_return std::unexpected(error(snapshot.error()));
  co_return std::move(*snapshot);
}

// Shared front half of preview and enable: settles who signs in, the client, the address and the
// selection, then downloads the snapshot. It refuses when a replica exists and writes none itself.
// Client, bearer, selection and base must be set before download uses them.
asio::awaitable<std::expected<Workspace, RpcError>> identify(Core& core, const json::Value& params, bool enabling) {
  auto reading = read_replica(core);
  auto existing = co_await std::move(reading);
  if (!existing) co_return std::unexpected(std::move(existing.error()));
  if (*existing) co_return std::unexpected(error("This workspace is already bound"));
  Workspace w;
  const auto ticket_it = params.is_object() ? params.find("ticket") : params.end();
  if (params.is_object() && ticket_it != params.end() && ticket_it->is_string()) {
    const auto ticket = cloud::Uuid::parse(ticket_it->get<std::string>());
    if (!ticket) co_return std::unexpected(error("Invalid ticket: not a UUID"));
    {
      // The enrollment is copied out inside this block, so the mutex is free again before the next
      // await; a lock_guard held across one could be released on another thread.
      std::lock_guard lock(core.cloud->sign_in_mutex);
      const auto& parked = core.cloud->sign_in.enrollment;
      // Ticket, age and token life must all fit; an age of 599 seconds passes and 600 does not. A
      // miss on one of them leaves the copy empty and leads to the same message, so the caller has
      // to sign in again.
      if (parked && parked->ticket == *ticket && std::chrono::steady_clock::now() - parked->created < kTicketLife &&
          !parked->tokens.expires_soon())
        w.enrollment = *parked;
    }
    if (!w.enrollment) co_return std::unexpected(error("The Tarno sign-in expired. Sign in again."));
    auto self = core.shared_from_this();
    auto making = blocking::database([self] { return cloud_http(*self); });
    auto client = co_await std::move(making);
    if (!client) co_return std::unexpected(error(client.error().message()));
    w.client = std::move(*client);
    auto service = cloud::oauth::service(w.enrollment->account.profile);
    if (!service) co_return std::unexpected(error(std::move(service.error())));
    w.service = std::move(*service);
    w.bearer = platform::SecretBuffer(w.enrollment->tokens.access);
  } else {
    auto url = service::string(params, "url");
    if (!url) co_return std::unexpected(std::move(url.error()));
    auto loopback = cloud::test_client(*url);
    if (!loopback) co_return std::unexpected(error(std::move(loopback.error())));
    auto token = secret_param(params, "token");
    if (!token) co_return std::unexpected(std::move(token.error()));
    w.client = std::move(loopback->first);
    w.service = std::move(loopback->second);
    w.bearer = std::move(*token);
  }
  auto selection = cloud::categories::selected_categories(params);
  if (!selection) co_return std::unexpected(error(std::move(selection.error())));
  w.selection = std::move(*selection);
  // Preview asks for the extended records too. Enable takes them from the selection when there is
  // one: databases alone gives true without a further flag, credentials alone gives false even if
  // confirm_extended_sync is set. That flag counts when no selection came.
  if (!enabling)
    w.extended = true;
  else if (!w.selection)
    w.extended = flag(params, "confirm_extended_sync");
  else
    w.extended =
        w.selection->contains(cloud::Category::databases) || w.selection->contains(cloud::Category::remote_logs);
  const std::optional<cloud::Uuid> space =
      w.enrollment ? w.enrollment->account.personal_space_id : std::optional<cloud::Uuid>();
  auto base = cloud::sync_base(w.service, space);
  if (!base) co_return std::unexpected(error(std::move(base.error())));
  w.base = std::move(*base);
  auto downloading = download(w);
  auto snapshot = co_await std::move(downloading);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  w.snapshot = std::move(*snapshot);
  co_return std::move(w);
}

asio::awaitable<CloudResult> sync_preview(Core& core, const json::Value& params) {
  auto identifying = identify(core, params, false);
  auto w = co_await std::move(identifying);
  if (!w) co_return std::unexpected(std::move(w.error()));
  auto self = core.shared_from_this();
  auto previewing = on_store([self, snapshot = w->snapshot] { return self->cloud_preview(snapshot); });
  co_return co_await std::move(previewing);
}

// The outcome of the removal is dropped: callers are already on a failure path and report the
// first error, not this one.
asio::awaitable<std::expected<void, RpcError>> remove_secret(std::string account) {
  auto removing = blocking::run([account = std::move(account)] { (void)storage::secret_remove(account); });
  co_await std::move(removing);
  co_return std::expected<void, RpcError>{};
}

// Goes from checks to the vault on the server, then to the secrets on this Mac and last to the
// merge. The upload waits for the confirmed merge and the password, and the key is stored here
// once the server holds a vault for it. If keeping the key or merging fails, the secrets stored
// here are taken back, but a vault already created on the server remains; a second try finds it
// and must open it with its password.
asio::awaitable<CloudResult> sync_enable(Core& core, const json::Value& params) {
  auto identifying = identify(core, params, true);
  auto w = co_await std::move(identifying);
  if (!w) co_return std::unexpected(std::move(w.error()));
  if (!cloud::categories::validate_selection(w->snapshot, w->selection))
    co_return std::unexpected(error("A selected sync category is unavailable"));
  auto self = core.shared_from_this();
  auto counting =
      on_store([self, extended = w->snapshot.extended_sync] { return self->store().cloud_counts(extended); });
  auto counts = co_await std::move(counting);
  if (!counts) co_return std::unexpected(std::move(counts.error()));
  std::uint64_t local = 0;
  for (const auto& [kind, n] : *counts) local += n;
  if (local > 0 && !flag(params, "confirm_merge"))
    co_return std::unexpected(error("Confirm the first workspace merge"));
  auto password = secret_param(params, "password");
  if (!password) co_return std::unexpected(std::move(password.error()));

  cloud::Key key;
  cloud::VaultEnvelope envelope;
  std::int64_t vault_version = 0;
  if (w->snapshot.vault_version) {
    auto fetching = cloud::fetch_vault(w->client, w->base, w->bearer);
    auto vault = co_await std::move(fetching);
    if (!vault) co_return std::unexpected(error(vault.error()));
    // Snapshot and vault come from two requests, so generation and epoch must agree before their
    // contents are combined. With the snapshot at epoch 4 and the vault at 5 the command stops
    // before the token or key is stored.
    if (vault->generation != w->snapshot.generation || vault->epoch != w->snapshot.epoch)
      co_return std::unexpected(error("The cloud workspace changed"));
    auto unlocking = cloud::unlock_vault(vault->generation, vault->envelope, std::move(*password));
    auto opened = co_await std::move(unlocking);
    if (!opened) co_return std::unexpected(error(opened.error()));
    key = *opened;
    envelope = std::move(vault->envelope);
    vault_version = vault->version;
  } else {
    auto fresh = cloud::random_bytes<32>();
    if (!fresh) co_return std::unexpected(error(std::move(fresh.error())));
    key = *fresh;
    // Checked before the new key is wrapped and sent, so a server that cannot hold this format is
    // not given a vault.
    if (w->snapshot.max_vault_format < protocol::sync::kVaultFormatVersion)
      co_return std::unexpected(error("The server does not support the current vault format"));
    // A new vault: no earlier version, under the snapshot's generation.
    auto wrapping = cloud::wrap_vault(w->snapshot.generation, cloud::VaultFormat{}, std::move(*password), key);
    auto wrapped = co_await std::move(wrapping);
    if (!wrapped) co_return std::unexpected(error(wrapped.error()));
    protocol::sync::UpdateVault update{w->snapshot.generation, w->snapshot.epoch, 0, std::move(*wrapped), {}, {}};
    auto updating = cloud::update_vault(w->client, w->base, w->bearer, std::move(update), key);
    auto stored = co_await std::move(updating);
    if (!stored) co_return std::unexpected(error(stored.error()));
    // Storing the vault can move the epoch, so the first snapshot may be out of date. The second
    // must carry the same generation and exactly the epoch the update answered: if that was 5 and
    // the download says 6, something else changed the workspace and the command stops.
    auto downloading = download(*w);
    auto again = co_await std::move(downloading);
    if (!again) co_return std::unexpected(std::move(again.error()));
    if (again->generation != w->snapshot.generation || again->epoch != stored->epoch)
      co_return std::unexpected(error("The cloud workspace changed"));
    w->snapshot = std::move(*again);
    envelope = std::move(stored->envelope);
    vault_version = stored->version;
  }

  Replica replica;
  replica.url = w->service.text();
  if (w->enrollment) replica.oauth = w->enrollment->account;
  replica.account = cloud::Uuid::random();
  replica.generation = w->snapshot.generation;
  replica.epoch = w->snapshot.epoch;
  replica.cursor = w->snapshot.cursor;
  replica.vault = std::move(envelope);
  replica.vault_version = vault_version;
  replica.known_hosts_supported = w->snapshot.known_hosts;
  replica.extended_sync_supported = w->snapshot.extended_sync;
  replica.extended_sync_enabled = w->snapshot.extended_sync && w->extended;
  replica.apply_category_selection(w->snapshot, w->selection);

  // The secret is saved before the key and the merge, so a workspace is not bound without the
  // means to reach it. A sign-in saves its token set, otherwise the bearer goes under token_id.
  auto saving =
      blocking::run([replica, enrollment = w->enrollment, token = w->bearer]() -> std::expected<void, std::string> {
        if (enrollment) return enrollment->tokens.save(replica);
        auto put = storage::secret_put(replica.token_id(), std::string_view(token.data(), token.size()));
        if (!put) return std::unexpected(storage::secret_error(put.error()).message());
        return {};
      });
  if (auto saved = co_await std::move(saving); !saved) co_return std::unexpected(error(saved.error().message()));
  // Remembering is the default here: only an explicit boolean false turns it off. sync.unlock
  // reads the same name through flag, where a missing value means no.
  const bool remember = !(params.is_object() && params.contains("remember") && params["remember"].is_boolean() &&
                          !params["remember"].get<bool>());
  auto keying =
      on_store([self, replica, key, remember] { return self->store().set_cloud_key(replica, key, remember); });
  if (auto kept = co_await std::move(keying); !kept) {
    auto removing = remove_secret(replica.token_id());
    co_await std::move(removing);
    co_return std::unexpected(std::move(kept.error()));
  }
  auto merging = apply(core, replica, key, cloud::first_merge_step(w->snapshot.changes, params, key));
  // Undoes the two secrets in turn, then reports the merge error; whether the cleanup worked is
  // not told.
  if (auto merged = co_await std::move(merging); !merged) {
    auto removing = remove_secret(replica.token_id());
    co_await std::move(removing);
    auto locking = on_store([self, replica] { return self->store().lock_cloud_key(replica); });
    co_await std::move(locking);
    co_return std::unexpected(error(merged.error()));
  }
  // Overwrites the word without the test in set_failure_status, so a device_removed left from an
  // earlier workspace does not outlive the new binding.
  core.cloud->set_status("pending");
  {
    std::lock_guard lock(core.cloud->sign_in_mutex);
    // Dropped after the merge, so a failed enable can be tried again with the same ticket while it
    // lasts. From here the ticket is spent.
    core.cloud->sign_in.enrollment.reset();
  }
  if (w->enrollment) {
    auto clearing = account::clear_pending_cloud_login(core);
    co_await std::move(clearing);
  }
  // The first attempt's outcome is not passed on: the workspace is bound either way, and the
  // answer says enabled.
  auto running = run_cloud(core);
  co_await std::move(running);
  co_return json::Value{{"enabled", true}};
}

// ---- The vault ----

asio::awaitable<CloudResult> vault_command(Core& core, const std::string& method, const json::Value& params) {
  // Serves lock, unlock and change_password; a method that is neither of the first two is treated
  // as a password change. Each needs a bound workspace, but locking is done before a connection is
  // tried and so works offline.
  auto reading = enabled_replica(core);
  auto replica = co_await std::move(reading);
  if (!replica) co_return std::unexpected(std::move(replica.error()));
  auto self = core.shared_from_this();
  if (method == "sync.lock") {
    auto locking = on_store([self, r = *replica] { return self->store().lock_cloud_key(r); });
    if (auto locked = co_await std::move(locking); !locked) co_return std::unexpected(std::move(locked.error()));
    co_return json::Value(true);
  }
  const bool unlocking = method == "sync.unlock";
  auto connecting = cloud_connection(core, *replica);
  auto connection = co_await std::move(connecting);
  std::optional<cloud::Url> base;
  if (connection) {
    const std::optional<cloud::Uuid> space = replica->oauth ? replica->oauth->personal_space_id : std::nullopt;
    if (auto joined = cloud::sync_base(connection->base, space)) base = std::move(*joined);
  }
  if (!connection || !base) {
    // With OAuth the envelope stored in the replica is enough to unlock, unless a reset is
    // pending. A replica without OAuth and a password change stop here.
    if (unlocking && replica->oauth) {
      if (replica->reset_to) co_return std::unexpected(error("The vault reset is pending"));
      auto opening = unlock_cached_vault(core, std::move(*replica), params);
      if (auto opened = co_await std::move(opening); !opened) co_return std::unexpected(error(opened.error()));
      co_return json::Value(true);
    }
    co_return std::unexpected(error("Cloud credentials are unavailable"));
  }
  auto fetching = cloud::fetch_vault(connection->client, *base, connection->token);
  auto fetched = co_await std::move(fetching);
  if (!fetched) {
    // Only an unlock may go on after a network failure; another kind of error ends both commands.
    // So past the unlock branch below fetched holds a value, and the password change reads it
    // without testing again.
    if (!unlocking || !fetched.error().network()) co_return std::unexpected(error(fetched.error()));
  } else {
    if (fetched->generation != replica->generation)
      co_return std::unexpected(error("This vault was reset on another Mac"));
    // The vault may not go back: with local version 3, a fetched 2 is refused and a fetched 3 or 4
    // goes on. The format is compared by the same rule. Accepting an older one could bring back an
    // envelope wrapped under an earlier password.
    if (fetched->version < replica->vault_version ||
        fetched->envelope.format_version() < replica->vault.format_version())
      co_return std::unexpected(error("The cloud vault is older than the local vault"));
  }
  auto password = secret_param(params, "password");
  if (!password) co_return std::unexpected(std::move(password.error()));
  const cloud::VaultEnvelope envelope = fetched ? fetched->envelope : replica->vault;
  auto opening = cloud::unlock_vault(replica->key_generation(), envelope, std::move(*password));
  auto key = co_await std::move(opening);
  if (!key) co_return std::unexpected(error(key.error()));
  if (unlocking) {
    // Reached when the password has opened the fetched envelope, so one that does not open is not
    // stored over the local one.
    if (fetched) {
      replica->vault = fetched->envelope;
      replica->vault_version = fetched->version;
      auto writing = write_replica(core, *replica);
      if (auto written = co_await std::move(writing); !written) co_return std::unexpected(std::move(written.error()));
    }
    auto installing = unlock_and_recheck(core, std::move(*replica), *key, flag(params, "remember"));
    if (auto installed = co_await std::move(installing); !installed)
      co_return std::unexpected(error(installed.error()));
    co_return json::Value(true);
  }
  // The current password must open the very key that is in use on this Mac. Without an active key,
  // or with a different one, the command stops before anything is sent.
  auto keying = on_store([self, r = *replica] { return self->store().active_cloud_key(r); });
  auto active = co_await std::move(keying);
  if (!active) co_return std::unexpected(std::move(active.error()));
  if (!(*active == *key)) co_return std::unexpected(error("The active vault changed"));
  auto new_password = secret_param(params, "new_password");
  if (!new_password) co_return std::unexpected(std::move(new_password.error()));
  if (!fetched->envelope.format) co_return std::unexpected(error("Unsupported Tarno vault format"));
  // The key stays the same and only its wrapping changes, so what is encrypted under it stays
  // readable with the new password.
  auto wrapping =
      cloud::wrap_vault(replica->key_generation(), *fetched->envelope.format, std::move(*new_password), *key);
  auto wrapped = co_await std::move(wrapping);
  if (!wrapped) co_return std::unexpected(error(wrapped.error()));
  protocol::sync::UpdateVault update{
      fetched->generation, fetched->epoch, fetched->version, std::move(*wrapped), {}, {}};
  auto updating = cloud::update_vault(connection->client, *base, connection->token, std::move(update), *key);
  auto stored = co_await std::move(updating);
  if (!stored) co_return std::unexpected(error(stored.error()));
  replica->vault = std::move(stored->envelope);
  replica->vault_version = stored->version;
  auto writing = write_replica(core, std::move(*replica));
  if (auto written = co_await std::move(writing); !written) co_return std::unexpected(std::move(written.error()));
  co_return json::Value(true);
}

// A replica row that does not read tells neither its workspace nor its
// token: sync can only start over on this Mac, its copy kept aside.
asio::awaitable<CloudResult> reset_damaged(Core& core, RpcError unread) {
  // Three outcomes: false when no row was kept aside, so the original read error goes back to the
  // caller; an error when the reset fails; true when it is done.
  auto resetting = blocking::database([self = core.shared_from_this()]() -> std::expected<bool, storage::Error> {
    if (!self->store().damaged_replica()) return false;
    if (auto done = self->store().reset_damaged_replica(); !done) return std::unexpected(std::move(done.error()));
    return true;
  });
  auto reset = co_await std::move(resetting);
  if (!reset) co_return std::unexpected(error(reset.error().message()));
  if (!*reset) co_return std::unexpected(std::move(unread));
  core.cloud->set_status("local");
  core.events().publish_resource(events::ResourceKind::configuration);
  co_return json::Value(true);
}

// Runs the reset in steps that can be repeated. The target id is stored first, then sent, and the
// local side is finished when the answer, or the workspace's new generation, shows that the reset
// took place. An interrupted call leaves reset_to in place and the next one picks up the same id.
// An unreadable replica goes to reset_damaged and needs neither token nor network.
asio::awaitable<CloudResult> sync_reset(Core& core, const json::Value& params) {
  if (!flag(params, "confirm")) co_return std::unexpected(error("Confirm the vault reset"));
  auto reading = read_replica(core);
  auto stored_replica = co_await std::move(reading);
  if (!stored_replica) {
    auto resetting = reset_damaged(core, std::move(stored_replica.error()));
    co_return co_await std::move(resetting);
  }
  if (!*stored_replica) co_return std::unexpected(error("Sync has not been enabled"));
  std::optional<Replica> replica = std::move(*stored_replica);
  if (replica->oauth) co_return std::unexpected(error("Reset requires recent authentication from Quillmark"));
  auto loading = blocking::run([id = replica->token_id()]() -> std::expected<platform::SecretBuffer, std::string> {
    auto secret = storage::secret_get(id);
    if (!secret) return std::unexpected(storage::secret_error(secret.error()).message());
    return std::move(*secret);
  });
  auto stored = co_await std::move(loading);
  if (!stored) co_return std::unexpected(error(stored.error().message()));
  // The token is asked for again and must equal the stored one byte for byte; a missing or
  // non-string value gives the same message as a wrong one.
  const auto given = params.is_object() ? params.find("token") : params.end();
  if (!params.is_object() || given == params.end() || !given->is_string() ||
      given->get_ref<const std::string&>() != std::string_view(stored->data(), stored->size()))
    co_return std::unexpected(error("Enter the workspace test token again"));
  auto loopback = cloud::test_client(replica->url);
  if (!loopback) co_return std::unexpected(error(std::move(loopback.error())));
  auto base = cloud::sync_base(loopback->second, std::nullopt);
  if (!base) co_return std::unexpected(error(std::move(base.error())));
  // An id left from an earlier try is kept. A new one is written before the request goes out, so
  // that if the answer is lost the retry names the same reset and not a second one.
  if (!replica->reset_to) {
    replica->reset_to = cloud::Uuid::random();
    auto writing = write_replica(core, *replica);
    if (auto written = co_await std::move(writing); !written) co_return std::unexpected(std::move(written.error()));
  }
  auto url = base->join("vault/reset");
  if (!url) co_return std::unexpected(error(std::move(url.error())));
  http::Request request;
  request.method = "POST";
  request.url = std::move(*url);
  request.headers.push_back({"Authorization", "Bearer " + text_of(*stored), true});
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = json::write(protocol::sync::VaultReset{replica->generation, replica->epoch, *replica->reset_to});
  auto sending = loopback->first->send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return std::unexpected(error(response.error()));
  bool done = false;
  // The server does not offer the reset, so the id is cleared; left in place it would keep the
  // status at reset_required.
  if (response->status == 404) {
    replica->reset_to.reset();
    auto writing = write_replica(core, *replica);
    if (auto written = co_await std::move(writing); !written) co_return std::unexpected(std::move(written.error()));
    co_return std::unexpected(error("This sync server does not support vault reset"));
  } else if (response->status == 410) {
    // A 410 is not taken as an answer by itself; the snapshot decides. A generation other than the
    // stored one counts as done. The same generation ends in an error: if the epoch has moved the
    // id is cleared and the next call draws a new one, if not it is kept for another try.
    auto fetching = cloud::snapshot(text_of(*stored), loopback->first, *base);
    auto snapshot = co_await std::move(fetching);
    if (!snapshot) co_return std::unexpected(error(snapshot.error()));
    if (snapshot->generation != replica->generation) {
      done = true;
    } else {
      if (snapshot->epoch != replica->epoch) {
        replica->reset_to.reset();
        auto writing = write_replica(core, *replica);
        if (auto written = co_await std::move(writing); !written) co_return std::unexpected(std::move(written.error()));
      }
      co_return std::unexpected(error("Could not verify the reset"));
    }
  } else if (response->status >= 400 && response->status <= 599) {
    co_return std::unexpected(error(http::status_error(response->status)));
  } else {
    auto answered = protocol::sync::read_body<cloud::Uuid>(response->body);
    if (!answered) co_return std::unexpected(error(std::move(answered.error())));
    // The server has to answer with the id that was sent; another id, like a body that does not
    // read, leaves the replica and its pending id as they are.
    if (*answered != *replica->reset_to) co_return std::unexpected(error("Could not verify the reset"));
    done = true;
  }
  (void)done;
  // Reached on two paths, the echoed id and the changed generation; on both the replica passed in
  // still carries reset_to.
  auto finishing =
      on_store([self = core.shared_from_this(), r = *replica] { return self->store().finish_cloud_reset(r); });
  if (auto finished = co_await std::move(finishing); !finished) co_return std::unexpected(std::move(finished.error()));
  core.cloud->set_status("local");
  core.events().publish_resource(events::ResourceKind::configuration);
  co_return json::Value(true);
}

}  // namespace

// Last step of both unlock paths, online and from the stored envelope. The key goes to the store
// first, and then the credential conflicts are rechecked with it. Failing to keep the key ends the
// unlock; the outcome of the recheck is not looked at. A paused replica is unlocked all the same
// but starts no sync.
asio::awaitable<Outcome> unlock_and_recheck(Core& core, Replica replica, cloud::Key key, bool remember) {
  auto self = core.shared_from_this();
  auto keying = blocking::database(
      [self, replica, key, remember] { return self->store().set_cloud_key(replica, key, remember); });
  if (auto kept = co_await std::move(keying); !kept)
    co_return std::unexpected(cloud::operation_error(kept.error().message()));
  replica.vault_locked = false;
  auto rechecking = recheck_credential_conflicts(core, replica, key);
  co_await std::move(rechecking);
  if (!replica.paused) wake_cloud(core);
  co_return Outcome{};
}

// Opens the envelope stored in the replica without asking the server, so a password changed
// elsewhere is not known here: the one that matches the local envelope is accepted. The envelope
// is read before the replica is moved into the last step.
asio::awaitable<Outcome> unlock_cached_vault(Core& core, Replica replica, const json::Value& params) {
  auto password = service::string(params, "password");
  if (!password) co_return std::unexpected(cloud::operation_error(password.error().message));
  auto opening = cloud::unlock_vault(replica.key_generation(), replica.vault, platform::SecretBuffer(*password));
  auto key = co_await std::move(opening);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto installing = unlock_and_recheck(core, std::move(replica), *key, flag(params, "remember"));
  co_return co_await std::move(installing);
}

// This list has to match sync_command. A name missing here goes to settle_cloud instead; a name
// added here without a branch there falls through to vault_command and is handled as a password
// change.
bool is_sync_command(const std::string& method) {
  static constexpr std::string_view kNames[] = {"sync.now",     "sync.pause",           "sync.resume",
                                                "sync.preview", "sync.enable",          "sync.unlock",
                                                "sync.lock",    "sync.change_password", "sync.reset"};
  return std::find(std::begin(kNames), std::end(kNames), method) != std::end(kNames);
}

asio::awaitable<CloudResult> sync_command(Core& core, const std::string& method, const json::Value& params) {
  if (method == "sync.now") co_return co_await sync_now(core);
  if (method == "sync.pause") co_return co_await set_paused(core, true);
  if (method == "sync.resume") co_return co_await set_paused(core, false);
  if (method == "sync.preview") co_return co_await sync_preview(core, params);
  if (method == "sync.enable") co_return co_await sync_enable(core, params);
  if (method == "sync.reset") co_return co_await sync_reset(core, params);
  co_return co_await vault_command(core, method, params);
}

}  // namespace tarno::core::service::cloud_sync
