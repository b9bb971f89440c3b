// Saved Redis profiles: redis.profile.list, .save and .delete, the profile
// read from a request, the keychain credentials, their journalled clean-up
// and the route preparation step. Every keychain item is written under a
// fresh account and journalled before it exists; an account a change or
// delete leaves behind is journalled too, and the clean-up deletes the
// items no saved profile names any more, so an interruption anywhere
// leaves at most journal rows that the next pass resolves.
#include <openssl/crypto.h>

#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "rpc/dispatch.hpp"
#include "tarno/core/redis/errors.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/service/connections.hpp"
#include "tarno/core/service/mcp_profiles.hpp"
#include "tarno/core/service/redis.hpp"
#include "tarno/core/storage/enrollment.hpp"
#include "tarno/core/storage/secrets.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/core/terminal/registry.hpp"
#include "tarno/json/record.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/protocol/text.hpp"

namespace tarno::core::service::redis {
namespace {

using core::redis::credentials_error;
using core::redis::problem;
using json::Value;
using protocol::redis::RedisAuth;

// Profile rows are keyed by profile id and journal rows by keychain account. clean_redis_secrets
// compares the two collections to decide which keychain items may go.
constexpr std::string_view kProfiles = "redis_profiles";
constexpr std::string_view kJournal = "redis_secret_cleanup";

// Guards both redis_credentials and the clean-up, so a stored row naming an account without this
// prefix is neither read nor deleted here.
bool redis_account(std::string_view account) { return account.size() >= 6 && account.starts_with("redis:"); }

// A non-empty string parameter, or none.
std::optional<std::string> secret_param(const Value& params, std::string_view key) {
  // An empty string counts as not given, so redis_configuration keeps the stored secret when a
  // form sends "". A stored password is dropped by setting auth to none, not by sending an empty
  // one.
  const Value& value = dispatch::member(params, key);
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) return std::nullopt;
  return value.get<std::string>();
}

// Whatever json::read objected to is replaced by the one invalid_profile error, so the caller
// doesn't learn which field was at fault.
std::expected<RedisProfile, RpcError> read_profile(const Value& value) {
  auto profile = json::read<RedisProfile>(value);
  if (!profile) return std::unexpected(protocol::redis::invalid_profile());
  return std::move(*profile);
}

// The grant target of a profile: id "42" gives "redis:42". Permission checks and the enrolment in
// save must build it the same way, or an agent could not reach the profile it has just created.
// Keychain accounts share the prefix but carry their own random id.
std::string target_of(std::string_view id) { return "redis:" + std::string(id); }

std::expected<void, RpcError> route_inside(const RedisProfile& profile, const protocol::Grant& grant) {
  if (!mcp_profiles::allow_profile_route(profile.ssh_host_id, grant))
    return std::unexpected(RpcError("permission_denied", "The Redis SSH route is outside this grant."));
  return {};
}

// What an agent must hold for any profile command, and for one on the
// saved profile `stored`: profiles.manage on its target and its SSH route.
std::expected<void, RpcError> agent_manages(const Agent& agent) {
  if (!permissions::has_capability(agent.grant, "profiles.manage"))
    return std::unexpected(RpcError("permission_denied", "Connection profile management requires its own grant."));
  return {};
}
// Takes the profile as saved, not as requested, so an agent can't pass the route check by sending
// a different SSH host for a profile it may not touch.
std::expected<void, RpcError> agent_reaches(const RedisProfile& stored, const Agent& agent) {
  if (auto ok = permissions::authorize(agent.grant, agent.token, target_of(stored.id), "profiles.manage"); !ok)
    return ok;
  return route_inside(stored, agent.grant);
}

// Runs under redis_profiles_lock, taken by redis_profile_command. Every check comes before the
// first journal row, and the order after that is fixed: journal the accounts, write the keychain
// item, store the profile, clean up.
Answer save(Core& core, const Value& params, const Agent* agent) {
  if (auto cleaned = clean_redis_secrets(core); !cleaned) return std::unexpected(std::move(cleaned.error()));
  auto configured = redis_configuration(core, params);
  if (!configured) return std::unexpected(std::move(configured.error()));
  // These names refer into `configured`, so later edits to `profile` change that object and are
  // what gets stored.
  auto& [profile, credentials, changed] = *configured;
  if (agent) {
    // An edit must pass for the saved profile here and for the requested route below, so an agent
    // can neither take over a profile outside its grant nor move one there. A new profile has an
    // empty id and only its requested route is checked.
    if (!profile.id.empty()) {
      auto stored = redis_profile(core, profile.id);
      if (!stored) return std::unexpected(std::move(stored.error()));
      if (auto ok = agent_reaches(*stored, *agent); !ok) return std::unexpected(std::move(ok.error()));
      if (auto ok = mcp_profiles::check_revision(params, *stored); !ok) return std::unexpected(std::move(ok.error()));
    }
    if (auto ok = route_inside(profile, agent->grant); !ok) return std::unexpected(std::move(ok.error()));
  }

  // redis_configuration sets credential_id only from the saved row, so a value here means the id
  // is not empty and a saved profile exists.
  if (profile.credential_id) {
    auto stored = redis_profile(core, profile.id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // Stored secrets never follow a profile to a new destination silently.
    if (!stored->same_endpoint(profile)) {
      // Asks the request, not `credentials`, which already holds the stored secrets merged in.
      // With a new address and no "password" parameter, credentials.password would still be filled
      // with the old one, and only this test notices.
      const bool password_given = secret_param(params, "password").has_value();
      const bool key_given = secret_param(params, "client_key_pem").has_value();
      if ((profile.auth != RedisAuth::none && !password_given) || (profile.client_cert_pem && !key_given))
        return std::unexpected(RpcError("credential_update_required",
                                        "Changing a credential's destination requires a replacement credential or "
                                        "clearing the saved credential."));
    }
  }
  // A trial build whose result is dropped: a certificate and key that build_tls rejects end the
  // save before anything is journalled or written.
  if (profile.client_cert_pem && credentials.client_key_pem) {
    if (auto checked = core::redis::build_tls(profile, credentials); !checked)
      return std::unexpected(std::move(checked.error()));
  }
  // Copied now because credential_id is reset below.
  const std::optional<std::string> old_account = profile.credential_id;
  // Assigned only after the checks above, which take an empty id to mean a new profile, and before
  // the store call, which needs it as key and target.
  if (profile.id.empty()) profile.id = platform::uuid_v4_string();
  // With unchanged secrets the profile keeps its present account and the keychain is not touched.
  if (changed) {
    // Journalled while the saved profile still names it. If the save stops after this, the
    // clean-up finds the account in use, keeps the item and only drops the row.
    if (old_account)
      if (auto marked = mark_redis_cleanup(core, *old_account); !marked)
        return std::unexpected(std::move(marked.error()));
    profile.credential_id.reset();
    // With no secrets left, no item is written and the profile is stored without an account.
    if (!credentials.empty()) {
      // A new account instead of overwriting the old item: until the profile is stored, the saved
      // row still points at the old account, whose secret must stay intact if a later step fails.
      const std::string account = "redis:" + platform::uuid_v4_string();
      if (auto marked = mark_redis_cleanup(core, account); !marked) return std::unexpected(std::move(marked.error()));
      std::string text = core::redis::write_credentials(credentials);
      auto written = storage::secret_put(account, text);
      // Wipes the serialized secrets whether or not the write succeeded. OPENSSL_cleanse is used
      // because a compiler may drop a plain memset on memory that is not read again.
      OPENSSL_cleanse(text.data(), text.size());
      if (!written) {
        (void)clean_redis_secrets(core);
        return std::unexpected(credentials_error());
      }
      profile.credential_id = account;
    }
  }
  // An agent's new profile joins its grant in the same write.
  auto stored = agent ? storage::save_enrolled_target(core.store(), kProfiles, profile.id, target_of(profile.id),
                                                      profile, agent->grant, "profiles.manage")
                      : core.store().put(kProfiles, profile.id, profile);
  (void)clean_redis_secrets(core);
  // Tested only after the clean-up, which is needed either way: after a successful store it
  // removes the old item, after a failed one the new item that no profile names.
  if (!stored) return std::unexpected(failure(stored.error()));
  if (agent) return mcp_profiles::public_profile(profile);
  return json::to_value(profile);
}

Answer remove(Core& core, const Value& params, const Agent* agent) {
  auto id = service::string(params, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  const std::string profile_id(*id);
  if (agent) {
    auto stored = redis_profile(core, profile_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (auto ok = agent_reaches(*stored, *agent); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = mcp_profiles::check_revision(params, *stored); !ok) return std::unexpected(std::move(ok.error()));
  }
  // Open sessions block the delete unless the request sets "disconnect". The same list is used
  // below to stop them.
  const auto open = sessions(core).of_profile(profile_id);
  if (!open.empty() && !dispatch::flag_param(params, "disconnect"))
    return std::unexpected(problem("redis_profile_active", "core.redis.profile_active"));
  // For a user this is the first look at the row, so an unknown id ends here as
  // redis_profile_missing.
  auto profile = redis_profile(core, profile_id);
  if (!profile) return std::unexpected(std::move(profile.error()));
  // Must precede the removal: once the row is gone, nothing else records which keychain item
  // belonged to it.
  if (profile->credential_id)
    if (auto marked = mark_redis_cleanup(core, *profile->credential_id); !marked)
      return std::unexpected(std::move(marked.error()));
  if (auto removed = core.store().remove(kProfiles, profile_id); !removed)
    return std::unexpected(failure(removed.error()));
  // Sessions are stopped only once the row is removed, so a failed delete leaves them running. One
  // that has ended since the list was taken is no longer found and is skipped.
  for (const auto& session_id : open)
    if (auto session = core.sessions->find(session_id)) stop_redis(core, session_id, session);
  (void)clean_redis_secrets(core);
  return Value(true);
}

}  // namespace

// Store failure, missing row and unreadable row each become an error, so a caller that gets a
// value has a fully parsed profile.
std::expected<RedisProfile, RpcError> redis_profile(Core& core, std::string_view id) {
  auto stored = core.store().get<Value>(kProfiles, id);
  if (!stored) return std::unexpected(failure(stored.error()));
  if (!*stored) return std::unexpected(problem("redis_profile_missing", "core.redis.profile_missing"));
  auto profile = json::read<RedisProfile>(**stored);
  if (!profile) return std::unexpected(failure(protocol::Error(profile.error())));
  return std::move(*profile);
}

std::expected<Credentials, RpcError> redis_credentials(Core& core, const RedisProfile& profile) {
  if (!profile.credential_id) return Credentials{};
  if (!redis_account(*profile.credential_id)) return std::unexpected(credentials_error());
  auto secret = core.store().profile_secret(*profile.credential_id);
  if (!secret) return std::unexpected(credentials_error());
  // An account with nothing stored under it yields empty credentials, not an error, so such a
  // profile can still be opened for editing and given a new password.
  if (!*secret) return Credentials{};
  auto credentials = core::redis::read_credentials((*secret)->view());
  if (!credentials) return std::unexpected(credentials_error());
  return std::move(*credentials);
}

// Merges the request with the saved secrets. `changed` tells save whether the keychain item must
// be replaced; nothing is written here, so prepare_route can use it for an unsaved profile too.
std::expected<Configuration, RpcError> redis_configuration(Core& core, const Value& params) {
  auto read = read_profile(dispatch::member(params, "profile"));
  if (!read) return std::unexpected(std::move(read.error()));
  Configuration configuration{std::move(*read), {}, false};
  RedisProfile& profile = configuration.profile;
  // Trimmed before validate, so the text that was checked is the text that is stored and used.
  profile.address = std::string(protocol::text::trim(profile.address));
  profile.name = std::string(protocol::text::trim(profile.name));
  if (auto valid = profile.validate(); !valid) return std::unexpected(std::move(valid.error()));
  // Only existence matters here: the host is looked up and dropped, and an unknown id fails the
  // request.
  if (profile.ssh_host_id)
    if (auto host = connections::host(core, *profile.ssh_host_id); !host)
      return std::unexpected(std::move(host.error()));
  // The client never chooses the keychain account.
  profile.credential_id.reset();
  if (!profile.id.empty()) {
    auto stored = redis_profile(core, profile.id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    profile.credential_id = stored->credential_id;
  }
  // Loaded first so that a secret the request leaves out keeps its stored value.
  auto credentials = redis_credentials(core, profile);
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  Credentials& secrets = configuration.credentials = std::move(*credentials);
  if (auto password = secret_param(params, "password")) {
    if (password->size() > core::redis::kMaxPasswordBytes) return std::unexpected(credentials_error());
    secrets.password = std::move(*password);
    // Set without comparing, so sending the same password again still moves the secret to a fresh
    // account.
    configuration.changed = true;
  }
  if (auto key = secret_param(params, "client_key_pem")) {
    if (key->size() > protocol::redis::kMaxPemBytes) return std::unexpected(credentials_error());
    secrets.client_key_pem = std::move(*key);
    configuration.changed = true;
  }
  // Runs after the parameters are merged, so it also discards a password sent along with auth
  // none. For example, a stored password and auth none give changed = true and no password, and
  // save then drops the old account.
  if (profile.auth == RedisAuth::none) {
    if (secrets.password) configuration.changed = true;
    secrets.password.reset();
    profile.username.clear();
  }
  if (!profile.tls) {
    profile.ca_pem.reset();
    profile.client_cert_pem.reset();
  }
  // Must follow the merge and the block above: a private key is kept only while TLS is on and a
  // client certificate remains. Removing the certificate therefore removes its key as well.
  if (!profile.tls || !profile.client_cert_pem) {
    if (secrets.client_key_pem) configuration.changed = true;
    secrets.client_key_pem.reset();
  }
  return configuration;
}

// Needs redis.read on the profile's target, not profiles.manage, plus an SSH route inside the
// grant.
std::expected<void, RpcError> allow_redis_profile(const RedisProfile& profile, const protocol::Grant& grant,
                                                  std::string_view token) {
  if (auto ok = permissions::authorize(grant, token, target_of(profile.id), "redis.read"); !ok) return ok;
  return route_inside(profile, grant);
}

Answer redis_profile_command(Core& core, std::string_view method, const Value& params, const Agent* agent) {
  // Held for the whole command. Save writes a keychain item before the profile that names it, and
  // a clean-up running in between would take the item for unused and delete it. The helpers below
  // don't lock, so they rely on this.
  std::lock_guard lock(core.redis_profiles_lock);
  if (agent) {
    if (auto ok = agent_manages(*agent); !ok) return std::unexpected(std::move(ok.error()));
    if (method == "redis.profile.get") {
      auto id = service::string(params, "id");
      if (!id) return std::unexpected(std::move(id.error()));
      auto profile = redis_profile(core, *id);
      if (!profile) return std::unexpected(std::move(profile.error()));
      if (auto ok = agent_reaches(*profile, *agent); !ok) return std::unexpected(std::move(ok.error()));
      return mcp_profiles::public_profile(*profile);
    }
    if (method == "redis.profile.save") return save(core, params, agent);
    if (method == "redis.profile.delete") return remove(core, params, agent);
    // An agent asking for redis.profile.list ends here, since listing is offered only on the user
    // path below. In turn redis.profile.get is answered only for agents.
    return std::unexpected(RpcError("unknown_action", "Unknown Redis action."));
  }
  if (method == "redis.profile.list") {
    auto profiles = core.store().list<Value>(kProfiles);
    if (!profiles) return std::unexpected(failure(profiles.error()));
    return Value(std::move(*profiles));
  }
  if (method == "redis.profile.save") return save(core, params, nullptr);
  if (method == "redis.profile.delete") return remove(core, params, nullptr);
  return std::unexpected(problem("method_not_found", "core.redis.invalid_request"));
}

std::expected<void, RpcError> mark_redis_cleanup(Core& core, const std::string& account) {
  // The account is the key and is also repeated in the row, because the clean-up lists values and
  // reads it from there.
  if (auto put = core.store().put(kJournal, account, Value{{"account", account}}); !put)
    return std::unexpected(failure(put.error()));
  return {};
}

// Fails only when the profiles or the journal can't be listed, before anything is deleted. Trouble
// with a single item is not reported; its row stays for the next pass.
std::expected<void, RpcError> clean_redis_secrets(Core& core) {
  auto& store = core.store();
  auto profiles = store.list<Value>(kProfiles);
  if (!profiles) return std::unexpected(failure(profiles.error()));
  auto journal = store.list<Value>(kJournal);
  if (!journal) return std::unexpected(failure(journal.error()));
  std::unordered_set<std::string> in_use;
  // Reads the raw JSON instead of parsing a RedisProfile, so a profile row that no longer parses
  // still protects its keychain item.
  for (const auto& profile : *profiles) {
    const auto& credential = dispatch::member(profile, "credential_id");
    if (credential.is_string()) in_use.insert(credential.get<std::string>());
  }
  // Example: a password change journals old account A and new account B. If the profile was
  // stored, it names B, so A's item is deleted and both rows go. If the store failed, it still
  // names A, so B's item is deleted instead.
  for (const auto& row : *journal) {
    const auto& member = dispatch::member(row, "account");
    if (!member.is_string() || !redis_account(member.get_ref<const std::string&>())) continue;
    const auto& account = member.get_ref<const std::string&>();
    // An account in use skips the deletions and loses only its journal row, as there is nothing
    // left to resolve for it.
    if (!in_use.contains(account)) {
      // A failed deletion jumps past the journal removal at the end of the loop, so the row
      // survives and the item is tried again.
      if (!storage::secret_remove(account)) continue;
      if (!store.remove("sync_profile_secrets", account)) continue;
    }
    (void)store.remove(kJournal, account);
  }
  return {};
}

std::expected<Prepared, RpcError> prepare_route(Core& core, const Value& params, bool inline_allowed) {
  // Profile and secret are read under one lock; otherwise a save in between could delete the
  // keychain item the profile just read still names.
  std::lock_guard lock(core.redis_profiles_lock);
  Prepared prepared;
  const Value& unsaved = dispatch::member(params, "profile");
  // When inline profiles are not allowed, a "profile" in the request is ignored and "profile_id"
  // decides.
  if (inline_allowed && unsaved.is_object()) {
    auto configured = redis_configuration(core, params);
    if (!configured) return std::unexpected(std::move(configured.error()));
    if (!configured->profile.id.empty()) {
      // An edited copy of a saved profile keeps its stored secrets only for
      // the saved destination: a password must not be sent to an address
      // the user has not confirmed it for.
      auto stored = redis_profile(core, configured->profile.id);
      if (!stored) return std::unexpected(std::move(stored.error()));
      if (!stored->same_endpoint(configured->profile)) {
        // Where save refuses the request, this drops the stored secret and carries on without it.
        // A secret given in this request is kept, which is why the parameters are asked and not
        // the merged credentials.
        if (!secret_param(params, "password")) configured->credentials.password.reset();
        if (!secret_param(params, "client_key_pem")) configured->credentials.client_key_pem.reset();
      }
    }
    prepared.profile = std::move(configured->profile);
    prepared.credentials = std::move(configured->credentials);
  } else {
    auto id = service::string(params, "profile_id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto profile = redis_profile(core, *id);
    if (!profile) return std::unexpected(std::move(profile.error()));
    auto credentials = redis_credentials(core, *profile);
    if (!credentials) return std::unexpected(std::move(credentials.error()));
    // Moved only now, because redis_credentials above still needs the profile's account.
    prepared.profile = std::move(*profile);
    prepared.credentials = std::move(*credentials);
  }
  // Both branches meet here, so saved and unsaved profiles get the same TLS check, and a failure
  // ends the preparation before a route is handed out.
  auto tls = core::redis::build_tls(prepared.profile, prepared.credentials);
  if (!tls) return std::unexpected(std::move(tls.error()));
  prepared.tls = std::move(*tls);
  return prepared;
}

}  // namespace tarno::core::service::redis
