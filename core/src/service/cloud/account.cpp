// The cloud account's commands: sign-in (begin, finish), sign-out, the
// bound profile; the pending sign-in record and the device report.
#include "account.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tarno/core/blocking.hpp"
#include "tarno/core/cloud/vault.hpp"
#include "tarno/core/events/resource_events.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/cloud/store.hpp"
#include "tarno/core/storage/secrets.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/codec.hpp"
#include "tarno/kernel/task_tracker.hpp"
#include "tarno/platform/secret_buffer.hpp"
#include "tarno/version.hpp"

namespace tarno::core::service::account {

namespace asio = boost::asio;
namespace oauth = cloud::oauth;
using cloud::Replica;
using protocol::RpcError;

namespace {

constexpr std::string_view kLocalKind = "cloud_local";
constexpr std::string_view kSignedIn = "signed_in";
constexpr std::string_view kAccountProfile = "account_profile";
constexpr auto kEnrollmentLife = std::chrono::seconds(600);

RpcError error(std::string message) { return RpcError("sync_error", std::move(message)); }

// Drops both halves of a sign-in, the flow waiting for its callback and the enrollment waiting for
// its ticket, under one lock, so no other holder of the mutex sees only one of them gone.
void reset_sign_in(Core& core) {
  std::lock_guard lock(core.cloud->sign_in_mutex);
  core.cloud->sign_in.flow.reset();
  core.cloud->sign_in.enrollment.reset();
}

asio::awaitable<std::expected<void, std::string>> clear_account_profile(Core& core) {
  auto removing = blocking::database([&core] { return core.store().remove(kLocalKind, kAccountProfile); });
  auto removed = co_await std::move(removing);
  if (!removed) co_return std::unexpected(removed.error().message());
  co_return std::expected<void, std::string>{};
}

// Talks to the secret storage directly and can block, so the coroutines here call it from inside a
// worker job.
std::expected<void, std::string> remove_secret(const std::string& account) {
  auto removed = storage::secret_remove(account);
  if (!removed) return std::unexpected(storage::secret_error(removed.error()).message());
  return {};
}

// ---- begin ----

asio::awaitable<CloudResult> begin(Core& core, const json::Value& params, const std::optional<Replica>& replica) {
  // The device step gets its own copy of params and comes first; if it fails, the profile is not
  // looked at.
  auto naming = blocking::database([&core, params] { return cloud::vantel::name_device(core.store(), params); });
  if (auto named = co_await std::move(naming); !named) co_return std::unexpected(error(named.error().message()));
  auto member = params.is_object() ? params.find("profile") : params.end();
  auto profile =
      member == params.end() ? json::read<oauth::Profile>(json::Value()) : json::read<oauth::Profile>(*member);
  // A missing field, or params that are not an object, replaces whatever reading an empty value
  // gave, so the caller is told which field is absent.
  if (member == params.end()) profile = std::unexpected(std::string("missing field `profile`"));
  if (!profile) co_return std::unexpected(error(std::move(profile.error())));
  // A workspace with a replica can sign in only with the profile it is already bound to, and a
  // replica without an account is refused too. Without a replica any readable profile may start a
  // flow.
  if (replica && (!replica->oauth || replica->oauth->profile != *profile))
    co_return std::unexpected(error("This workspace is bound to a different service"));
  auto flow = oauth::Flow::begin(*profile);
  if (!flow) co_return std::unexpected(error(std::move(flow.error().message)));
  const std::string url = flow->second.text();
  {
    // The last begin wins: a new flow replaces the one before it, so a callback for an earlier URL
    // no longer has its flow. An enrollment left from an earlier finish goes as well, and its
    // ticket with it.
    std::lock_guard lock(core.cloud->sign_in_mutex);
    core.cloud->sign_in.flow = std::move(flow->first);
    core.cloud->sign_in.enrollment.reset();
  }
  co_return json::Value{{"url", url}};
}

// ---- finish ----

asio::awaitable<CloudResult> finish(Core& core, const json::Value& params, std::optional<Replica> replica) {
  std::optional<oauth::Flow> flow;
  {
    std::lock_guard lock(core.cloud->sign_in_mutex);
    // The flow is taken out under the lock, so two concurrent finishes cannot both use it. It is
    // used up even if the callback is missing or the exchange fails, and the user must then begin
    // again.
    flow = std::move(core.cloud->sign_in.flow);
    // Moving from an optional leaves it engaged, so without this reset the next finish would find
    // a hollow flow instead of none.
    core.cloud->sign_in.flow.reset();
  }
  if (!flow) co_return std::unexpected(error("Tarno sign-in expired"));
  auto callback = service::string(params, "callback");
  if (!callback) co_return std::unexpected(error(std::move(callback.error().message)));
  auto finishing = oauth::finish(*core.cloud->account_client, std::move(*flow), std::string(*callback));
  auto signed_in = co_await std::move(finishing);
  if (!signed_in) co_return std::unexpected(error(std::move(signed_in.error().message)));
  oauth::Enrollment enrollment{std::move(signed_in->first), std::move(signed_in->second),
                               std::chrono::steady_clock::now(), cloud::Uuid::random()};
  // With a replica this is a reconnect: the account must be the bound one, the tokens and replica
  // are saved, and syncing is woken. Without one, nothing is bound yet, and the caller gets a
  // preview and a ticket instead.
  if (replica) {
    if (!replica->oauth) co_return std::unexpected(error("This workspace is bound to a different account"));
    const auto& bound = *replica->oauth;
    const auto& fresh = enrollment.account;
    // The subject must always match, while the two ids are compared only where the bound account
    // has them. For example, a binding without `account_id` accepts any fresh value; the fresh
    // account is then written to the replica, so an id it carries is enforced at the next
    // reconnect.
    if (bound.subject != fresh.subject || (bound.account_id && bound.account_id != fresh.account_id) ||
        (bound.personal_space_id && bound.personal_space_id != fresh.personal_space_id))
      co_return std::unexpected(error("This workspace is bound to a different account"));
    // After a remote sign-out the device is renewed first. If that fails, the function returns
    // before the flag is cleared or anything is saved, so the next attempt tries the renewal
    // again.
    if (replica->remote_signed_out) {
      auto renewing = blocking::database([&core] { return cloud::vantel::renew_device(core.store()); });
      if (auto renewed = co_await std::move(renewing); !renewed)
        co_return std::unexpected(error(renewed.error().message()));
    }
    replica->remote_signed_out = false;
    replica->oauth = enrollment.account;
    // The token save is awaited before the replica is written, so the record with its sign-out
    // flag cleared is not stored ahead of that step.
    auto saving = blocking::run([r = *replica, t = enrollment.tokens] { return t.save(r); });
    if (auto saved = co_await std::move(saving); !saved) co_return std::unexpected(error(saved.error().message()));
    auto writing = blocking::database([&core, r = *replica] { return storage::cloud::write_replica(core.store(), r); });
    if (auto written = co_await std::move(writing); !written)
      co_return std::unexpected(error(written.error().message()));
    // The status is set before the wake, so whoever is woken already finds "pending".
    core.cloud->set_status("pending");
    core.cloud->wake.notify_one();
    report_cloud_device(core, enrollment.account, enrollment.tokens, false);
    co_return json::Value{{"reconnected", true}};
  }
  auto service_url = oauth::service(enrollment.account.profile);
  if (!service_url) co_return std::unexpected(error(std::move(service_url.error())));
  // The sync address is built from the service and the account's personal space, so the preview
  // below is made from that space's snapshot.
  auto base = cloud::sync_base(*service_url, enrollment.account.personal_space_id);
  if (!base) co_return std::unexpected(error(std::move(base.error())));
  auto making = blocking::database([&core] { return cloud_http(core); });
  auto client = co_await std::move(making);
  if (!client) co_return std::unexpected(error(client.error().message()));
  auto fetching = cloud::snapshot(enrollment.tokens.access, *client, *base);
  auto snapshot = co_await std::move(fetching);
  if (!snapshot) co_return std::unexpected(error(std::move(snapshot.error().message)));
  auto previewing = blocking::database([&core, s = std::move(*snapshot)] { return core.cloud_preview(s); });
  auto answer = co_await std::move(previewing);
  if (!answer) co_return std::unexpected(error(answer.error().message()));
  (*answer)["ticket"] = enrollment.ticket.text();
  // Has to come before the move below, which empties the enrollment this reads from.
  report_cloud_device(core, enrollment.account, enrollment.tokens, false);
  {
    std::lock_guard lock(core.cloud->sign_in_mutex);
    // Stored only once the preview has succeeded, and before the answer leaves, so the ticket the
    // caller receives already has its enrollment behind it. A failure on the way leaves no
    // enrollment from this finish.
    core.cloud->sign_in.enrollment = std::move(enrollment);
  }
  co_return std::move(*answer);
}

// ---- sign-out ----

asio::awaitable<CloudResult> sign_out(Core& core, const json::Value& params, std::optional<Replica> replica) {
  // Only the JSON boolean true sets a flag; 1 or "true" reads as false, so a loosely typed
  // `confirm` does not confirm.
  auto flag = [&](std::string_view name) {
    if (!params.is_object()) return false;
    auto it = params.find(name);
    return it != params.end() && it->is_boolean() && it->get<bool>();
  };
  const bool detach = flag("detach");
  // Only detaching needs the confirmation; a plain sign-out leaves the workspace bound and goes
  // ahead without it.
  if (detach && !flag("confirm")) co_return std::unexpected(error("Confirm signing out and keeping local data"));
  // Without a replica there may still be a stored login that was never bound. It is cleared
  // locally first and revoked at the service last, using the copy read here.
  if (!replica) {
    auto reading = pending_cloud_login(core);
    auto pending = co_await std::move(reading);
    if (!pending) co_return std::unexpected(error(std::move(pending.error())));
    if (!*pending) co_return std::unexpected(error("No Tarno session"));
    auto clearing = clear_pending_cloud_login(core);
    if (auto cleared = co_await std::move(clearing); !cleared) co_return std::unexpected(error(cleared.error()));
    if (auto cleared = co_await clear_account_profile(core); !cleared)
      co_return std::unexpected(error(cleared.error()));
    reset_sign_in(core);
    auto revoking =
        oauth::revoke_session(*core.cloud->account_client, (*pending)->account.profile, std::move((*pending)->tokens));
    co_await std::move(revoking);
    co_return json::Value(true);
  }
  if (!replica->oauth) co_return std::unexpected(error("No Tarno account"));
  // The tokens are loaded before anything is removed, because revoking at the end needs them. A
  // failed load does not stop the sign-out; it only means that nothing is revoked.
  auto loading = blocking::run([r = *replica] { return oauth::Tokens::load(r); });
  auto loaded = co_await std::move(loading);
  std::optional<oauth::Tokens> tokens;
  if (loaded) tokens = std::move(*loaded);
  if (detach) {
    auto asking = blocking::database([&core] { return core.store().has_synced_credentials(); });
    auto synced = co_await std::move(asking);
    if (!synced) co_return std::unexpected(error(synced.error().message()));
    std::optional<cloud::Key> key;
    // A key is needed only when synced credentials exist. The stored active key is tried first,
    // and the vault password is asked for only if that gives none, so a detach without synced
    // credentials needs no password.
    if (*synced) {
      auto finding = blocking::database([&core, r = *replica] { return core.store().active_cloud_key(r); });
      if (auto active = co_await std::move(finding)) {
        key = std::move(*active);
      } else {
        auto password = service::string(params, "vault_password");
        if (!password) co_return std::unexpected(error(std::move(password.error().message)));
        // Key derivation is slow and memory-hungry: a blocking worker runs it.
        auto opening = blocking::run(
            [vault = replica->vault, generation = replica->key_generation(), text = std::string(*password)]() mutable {
              auto opened = cloud::open_vault(vault, text, generation);
              // The lambda is `mutable` so that it can overwrite its own copy of the password as
              // soon as the vault has been tried, whether or not it opened.
              platform::secure_wipe(text.data(), text.size());
              return opened;
            });
        auto opened = co_await std::move(opening);
        if (!opened) co_return std::unexpected(error(opened.error().message()));
        key = std::move(*opened);
      }
    }
    // The key moves into the job, so the pointer given to detach_cloud stays valid for the whole
    // call. Null means there were no synced credentials to bring over.
    auto detaching = blocking::database(
        [&core, r = *replica, k = std::move(key)] { return core.store().detach_cloud(r, k ? &*k : nullptr); });
    auto detached = co_await std::move(detaching);
    if (!detached) co_return std::unexpected(error(detached.error().message()));
    // The result is dropped on purpose: the workspace is already detached here, and a leftover
    // login secret should not turn that into an error.
    auto forgetting = blocking::run([id = pending_cloud_login_id(core)] { (void)storage::secret_remove(id); });
    co_await std::move(forgetting);
    reset_sign_in(core);
    core.cloud->set_status("local");
    core.events().publish_resource(events::ResourceKind::configuration);
  } else {
    // A plain sign-out leaves the replica record as it is and targets only the token secret. The
    // workspace stays bound, which is why the status asks for a new sign-in and finish later takes
    // its reconnect path.
    auto removing = blocking::run([id = replica->token_id()] { return remove_secret(id); });
    if (auto removed = co_await std::move(removing); !removed)
      co_return std::unexpected(error(removed.error().message()));
    core.cloud->set_status("reauth_required");
  }
  if (auto cleared = co_await clear_account_profile(core); !cleared) co_return std::unexpected(error(cleared.error()));
  // Revoking comes last because it depends on the service. By now the local sign-out is done, and
  // what the revocation gives back is not used, so the answer is still true.
  if (tokens) {
    auto revoking = oauth::revoke_session(*core.cloud->account_client, replica->oauth->profile, std::move(*tokens));
    co_await std::move(revoking);
  }
  co_return json::Value(true);
}

asio::awaitable<CloudResult> bound_profile(Core& core, const std::optional<Replica>& replica) {
  auto profile_value = [](const oauth::Profile& p) {
    return json::Value{
        {"issuer", p.issuer}, {"resource", p.resource}, {"client_id", p.client_id}, {"redirect_uri", p.redirect_uri}};
  };
  // A replica takes precedence over a stored login, even when it has no account; the answer is
  // then a null profile, not an error. A missing login gives the same null, and only a login that
  // cannot be read is reported as a failure.
  if (replica) {
    if (!replica->oauth) co_return json::Value{{"profile", nullptr}};
    co_return json::Value{{"profile", profile_value(replica->oauth->profile)}};
  }
  auto reading = pending_cloud_login(core);
  auto pending = co_await std::move(reading);
  if (!pending) co_return std::unexpected(error(std::move(pending.error())));
  if (!*pending) co_return json::Value{{"profile", nullptr}};
  co_return json::Value{{"profile", profile_value((*pending)->account.profile)}};
}

}  // namespace

// The id is derived from the data directory, so reading, saving and clearing the login must all go
// through this function to reach the same secret.
std::string pending_cloud_login_id(const Core& core) { return oauth::pending_cloud_login_id(core.data_dir().native()); }

// Tells three cases apart: an error, no login (an empty optional), and a login rebuilt from the
// stored pair.
asio::awaitable<Pending> pending_cloud_login(Core& core) {
  auto reading = blocking::database([&core]() -> Pending {
    // The marker in the store decides whether a login exists; without it the secret storage is not
    // asked, even if a secret is still there.
    auto marker = core.store().get_text(kLocalKind, kSignedIn);
    if (!marker) return std::unexpected(marker.error().message());
    if (!*marker) return std::optional<oauth::Enrollment>();
    auto secret = storage::secret_get(pending_cloud_login_id(core));
    // A secret that cannot be fetched counts as no login, while one that is fetched but cannot be
    // parsed is an error.
    if (!secret) return std::optional<oauth::Enrollment>();
    auto pair = oauth::read_login_pair(secret->view());
    if (!pair) return std::unexpected(std::move(pair.error()));
    // The time and ticket are made anew on each read, so this ticket does not match the one finish
    // handed out and must not be compared with it.
    return std::optional<oauth::Enrollment>(oauth::Enrollment{std::move(pair->first), std::move(pair->second),
                                                              std::chrono::steady_clock::now(), cloud::Uuid::random()});
  });
  auto out = co_await std::move(reading);
  if (!out) co_return std::unexpected(out.error().message());
  co_return std::move(*out);
}

asio::awaitable<std::expected<void, std::string>> clear_pending_cloud_login(Core& core) {
  auto clearing = blocking::database([&core]() -> std::expected<void, std::string> {
    // The marker goes first: once it is gone, pending_cloud_login reports no login even if the
    // secret outlives this call. If the marker cannot be removed, the secret is left too, and the
    // pair stays usable.
    if (auto removed = core.store().remove(kLocalKind, kSignedIn); !removed)
      return std::unexpected(removed.error().message());
    return remove_secret(pending_cloud_login_id(core));
  });
  auto cleared = co_await std::move(clearing);
  if (!cleared) co_return std::unexpected(cleared.error().message());
  co_return std::expected<void, std::string>{};
}

// Takes the enrollment by value and gives it back, unchanged if its tokens are not about to
// expire. Callers must go on with the returned one, since a refresh replaces the tokens.
asio::awaitable<std::expected<oauth::Enrollment, cloud::http::Error>> refresh_pending_cloud_login(
    Core& core, oauth::Enrollment enrollment) {
  if (!enrollment.tokens.expires_soon()) co_return std::move(enrollment);
  auto refreshing = oauth::refresh(*core.cloud->account_client, enrollment.account.profile, enrollment.tokens);
  auto fresh = co_await std::move(refreshing);
  if (!fresh) {
    // A 400 or 401 is taken as the service refusing these tokens for good, so the stored login is
    // cleared. Other failures, such as a timeout or a 503, keep it for a later try. In both cases
    // the caller gets the refresh error, not the result of the clearing.
    if (fresh.error().kind == cloud::http::ErrorKind::status &&
        (fresh.error().status == 400 || fresh.error().status == 401)) {
      auto clearing = clear_pending_cloud_login(core);
      (void)co_await std::move(clearing);
    }
    co_return std::unexpected(std::move(fresh.error()));
  }
  // The fresh tokens are checked against the known account before they replace the old ones, so a
  // mismatch leaves both the enrollment and the stored pair as they were.
  auto checking = oauth::verify(*core.cloud->account_client, enrollment.account, *fresh);
  auto same = co_await std::move(checking);
  if (!same) co_return std::unexpected(std::move(same.error()));
  if (!*same) co_return std::unexpected(oauth::failure("Tarno account changed"));
  enrollment.tokens = std::move(*fresh);
  // The pair is serialized as the lambda is built, so this must follow the assignment above or the
  // old tokens would be written back.
  auto saving = blocking::run(
      [id = pending_cloud_login_id(core),
       text = oauth::write_login_pair(enrollment.account, enrollment.tokens)]() -> std::expected<void, std::string> {
        return [&] {
          auto stored = storage::secret_put(id, text.view());
          if (!stored)
            return std::expected<void, std::string>(std::unexpected(storage::secret_error(stored.error()).message()));
          return std::expected<void, std::string>{};
        }();
      });
  if (auto saved = co_await std::move(saving); !saved)
    co_return std::unexpected(oauth::failure(saved.error().message()));
  co_return std::move(enrollment);
}

// Each unmet condition returns silently, so sign-in and sync do not depend on the report. The
// request carries the access token, and the checks limit it to verified tokens of the hosted
// account service used with the hosted sync service.
void report_cloud_device(Core& core, const oauth::Account& account, const oauth::Tokens& tokens, bool sync) {
  const auto& hosted = oauth::service_addresses();
  if (!tokens.verified || hosted.account_service.empty() || hosted.report_url.empty()) return;
  // The "#" closes the match: a subject whose service address merely begins with the hosted one
  // does not pass.
  if (!account.subject.starts_with(hosted.account_service + "#")) return;
  auto service_url = oauth::service(account.profile);
  if (!service_url || service_url->text() != hosted.sync_service) return;
  auto device = cloud::vantel::device(core.store());
  if (!device) return;
  auto refresh = tokens.refresh_id();
  if (!refresh) return;
  auto report_url = cloud::Url::parse(hosted.report_url);
  if (!report_url) return;
  {
    std::lock_guard lock(core.cloud->report_mutex);
    const auto now = std::chrono::steady_clock::now();
    auto& recent = core.cloud->recent_report;
    // Skips a repeat only if device, name, refresh id and sync flag are all equal and less than
    // 300 seconds have passed: at 299 seconds it is dropped, at 300 it is sent, and a renamed
    // device is reported at once. Only the latest report is remembered, so alternating sync flags
    // are each sent.
    if (recent && recent->device == device->id && recent->name == device->name && recent->refresh == *refresh &&
        recent->sync == sync && now - recent->sent < std::chrono::seconds(300))
      return;
    // Recorded before sending, while the lock is held, so two concurrent calls cannot both send
    // the same report. A send that fails still counts and holds back repeats for the same period.
    recent = RecentDeviceReport{device->name, device->id, now, *refresh, sync};
  }
  cloud::http::Request request;
  request.method = "POST";
  request.url = *report_url;
  request.timeout = std::chrono::seconds(4);
  request.headers.push_back({"Authorization", "Bearer " + tokens.access, true});
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = json::Value{
      {"refreshId", refresh->text()},
      {"deviceId", device->id.text()},
      {"name", device->name},
      {"version", kTarnodVersion},
      {"sync", sync}}.dump();
  auto client = core.cloud->account_client;
  // The lambda captures nothing and takes its data as parameters, because parameters are kept in
  // the coroutine frame while captures would die with the temporary lambda. The task outlives this
  // function, and its response is ignored.
  core.tasks().spawn(
      [](std::shared_ptr<cloud::http::Client> client, cloud::http::Request request) -> asio::awaitable<void> {
        auto sending = client->send(std::move(request));
        (void)co_await std::move(sending);
      }(std::move(client), std::move(request)));
}

// The replica is read afresh for each command and a failed read ends it before the method is
// looked at. finish gets its own copy because it edits the record before saving it.
asio::awaitable<CloudResult> cloud_oauth(Core& core, json::Value params, const std::string& method) {
  auto reading = blocking::database([&core] { return storage::cloud::read_replica(core.store()); });
  auto replica = co_await std::move(reading);
  if (!replica) co_return std::unexpected(error(replica.error().message()));
  if (method == "sync.oauth.begin") co_return co_await begin(core, params, *replica);
  if (method == "sync.oauth.finish") co_return co_await finish(core, params, std::move(*replica));
  if (method == "sync.oauth.sign_out") co_return co_await sign_out(core, params, std::move(*replica));
  if (method == "sync.oauth.bound_profile") co_return co_await bound_profile(core, *replica);
  co_return std::unexpected(error("Unknown Tarno sign-in command"));
}

}  // namespace tarno::core::service::account
