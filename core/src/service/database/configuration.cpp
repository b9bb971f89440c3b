// The saved SQL configuration: connection profiles, the keychain accounts of
// their passwords, and the named queries filed under each profile. Every
// operation runs on the blocking pool and holds the core's database profile
// lock for its whole length, so a session that is being opened never sees a
// profile, its keychain item or the cleanup queue half changed.
#include "internal.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "rpc/dispatch.hpp"
#include "tarno/core/database/session.hpp"
#include "tarno/core/files/access.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/service/mcp_profiles.hpp"
#include "tarno/core/storage/enrollment.hpp"
#include "tarno/core/storage/secrets.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/json.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/protocol/host_profile.hpp"
#include "tarno/protocol/text.hpp"

namespace tarno::core::service::database {
namespace {

using json::Value;
using protocol::RpcError;
using protocol::database::kCredentialPrefix;
using protocol::database::SavedDatabaseQuery;
using Core = service::Core;

constexpr std::string_view kProfiles = "database_profiles";
constexpr std::string_view kQueries = "database_saved_queries";
// Each entry uses the account name as both key and value, so queueing an account twice leaves one
// entry.
constexpr std::string_view kCleanup = "database_secret_cleanup";
constexpr std::size_t kMaxPasswordBytes = 4096;
constexpr std::size_t kMaxQueryNameBytes = 200;

std::unexpected<RpcError> fail(std::string_view code, std::string_view message) {
  return std::unexpected(RpcError(std::string(code), std::string(message)));
}

// Call it only with a result that holds an error; `T` is there just to accept any kind of store
// result.
template <class T>
std::unexpected<RpcError> store_failed(const std::expected<T, protocol::Error>& result) {
  return std::unexpected(failure(result.error()));
}

// Queues a keychain account for deletion; the cleanup deletes it once no
// stored profile names it.
std::expected<void, RpcError> mark_secret(Core& core, const std::optional<std::string>& account) {
  // No account, or one without the credential prefix, counts as success with nothing queued, so
  // callers can pass a profile's `credential_id` unchecked.
  if (!account || !account->starts_with(kCredentialPrefix)) return {};
  auto put = core.store().put(kCleanup, *account, Value(*account));
  if (!put) return store_failed(put);
  return {};
}

// A query filed under another profile gives the same error as one that does not exist, so an id
// works only together with its own profile.
std::expected<SavedDatabaseQuery, RpcError> saved(Core& core, std::string_view profile_id, std::string_view id) {
  auto query = core.store().get<SavedDatabaseQuery>(kQueries, id);
  if (!query) return store_failed(query);
  if (!*query || (*query)->profile_id != profile_id)
    return fail("database_query_missing", "The saved query was not found in this connection.");
  return std::move(**query);
}

// Only a profile whose sessions see other connection settings loses them;
// a new name or group leaves them open.
void reconcile_sessions(Core& core, const DatabaseProfile& saved_profile) {
  for (const auto& session : core.database_sessions->all()) {
    if (session->route.profile.id != saved_profile.id) continue;
    // Each session carries the profile as it was when routed. With name and group taken over from
    // the saved one, any difference left is a connection setting. A new password counts too,
    // because it changes `credential_id`.
    DatabaseProfile copy = session->route.profile;
    copy.name = saved_profile.name;
    copy.group = saved_profile.group;
    if (copy != saved_profile) session->cancel.cancel();
  }
}

bool profile_in_use(Core& core, std::string_view id) {
  for (const auto& session : core.database_sessions->all())
    if (session->route.profile.id == id) return true;
  return false;
}

// The form in which grants name a profile: id "a1" becomes "database:a1". Enrollment and the
// permission checks must build it the same way, or a new profile would not match its own grant.
std::string target_of(std::string_view id) { return "database:" + std::string(id); }

// An agent's edit or delete: the stored profile within the grant, and the
// revision the agent read still the stored one.
std::expected<void, RpcError> check_agent_edit(const DatabaseProfile& stored, const Value& params, const Agent& agent) {
  // The capability is checked first, then whether the profile's location is open to agents, and
  // only then the revision.
  if (auto ok = permissions::authorize(agent.grant, agent.token, target_of(stored.id), "profiles.manage"); !ok)
    return ok;
  if (auto ok = check_database_location(stored, agent.grant); !ok) return ok;
  return mcp_profiles::check_revision(params, stored);
}

// An agent's save, before anything is written: a new profile needs the
// management capability itself, an edit the stored profile within reach.
std::expected<void, RpcError> check_agent_save(Core& core, const Value& params, const Agent& agent) {
  const Value& id = dispatch::member(dispatch::member(params, "profile"), "id");
  // An id that is absent, empty or not a string means a new profile. There is no stored one to
  // check, only the capability in the grant.
  if (!id.is_string() || id.get_ref<const std::string&>().empty()) {
    if (!permissions::has_capability(agent.grant, "profiles.manage"))
      return fail("permission_denied", "Connection profile management requires its own grant.");
    return {};
  }
  auto stored = stored_profile(core, id.get_ref<const std::string&>());
  if (!stored) return std::unexpected(std::move(stored.error()));
  return check_agent_edit(*stored, params, agent);
}

// Creates or updates a profile and its password; `agent` is null for the desktop. Accounts are
// queued for deletion before the profile is written, and the write decides which account is in
// use. The cleanup at the end then deletes the ones no profile names, so a stop at any step leaves
// the queue able to finish the work.
Core::Result save_profile(Core& core, const Value& params, const Agent* agent = nullptr) {
  if (agent)
    if (auto ok = check_agent_save(core, params, *agent); !ok) return std::unexpected(std::move(ok.error()));
  // Works off what earlier saves and deletes left queued. If the stored lists cannot be read, the
  // save ends here with nothing changed.
  if (auto cleaned = clean_secrets(core); !cleaned) return std::unexpected(std::move(cleaned.error()));
  auto draft = profile_draft(core, params);
  if (!draft) return std::unexpected(std::move(draft.error()));
  DatabaseProfile profile = std::move(*draft);
  // `check_agent_save` looked only at the stored profile. This checks the place the edit would
  // move it to, and for a new profile it is the only check of the location.
  if (agent)
    if (auto ok = check_database_location(profile, agent->grant); !ok) return std::unexpected(std::move(ok.error()));
  // Assigned after `profile_draft`, which looks up any non-empty id in the store and would refuse
  // a new one.
  if (profile.id.empty()) profile.id = platform::uuid_v4_string();

  // A profile without a server keeps no password, so one left from an earlier form of it is queued
  // and dropped.
  if (!profile.server()) {
    if (auto marked = mark_secret(core, profile.credential_id); !marked) return std::unexpected(marked.error());
    profile.credential_id.reset();
  } else {
    auto password = request_password(params);
    if (!password) return std::unexpected(std::move(password.error()));
    // Three cases: no password in the request keeps the stored one, an empty text removes it, and
    // any other text replaces it.
    if (password->has_value()) {
      if (auto marked = mark_secret(core, profile.credential_id); !marked) return std::unexpected(marked.error());
      profile.credential_id.reset();
      if (!(*password)->empty()) {
        // A new password gets a new account and never overwrites the old item. If the profile
        // write fails, the stored profile still names its old account, and that password still
        // works.
        const std::string account = std::string(kCredentialPrefix) + platform::uuid_v4_string();
        // Queued before the Keychain item exists, so an item whose profile never gets stored is
        // still found by the cleanup. Once a stored profile names the account, the cleanup only
        // takes it off the queue.
        if (auto marked = mark_secret(core, account); !marked) return std::unexpected(marked.error());
        if (!storage::secret_put(account, **password)) {
          (void)clean_secrets(core);
          return fail("database_credential", "Could not save the database password in Keychain.");
        }
        profile.credential_id = account;
      }
    } else if (profile.credential_id) {
      // A saved password never follows the profile to another server or
      // user: an edit of the destination without a new password drops it.
      auto stored = core.store().get<DatabaseProfile>(kProfiles, profile.id);
      if (!stored) return store_failed(stored);
      if (*stored && (*stored)->destination() != profile.destination()) {
        if (auto marked = mark_secret(core, profile.credential_id); !marked) return std::unexpected(marked.error());
        profile.credential_id.reset();
      }
    }
  }

  // An agent's new profile joins its grant in the same write.
  auto put = agent ? storage::save_enrolled_target(core.store(), kProfiles, profile.id, target_of(profile.id), profile,
                                                   agent->grant, "profiles.manage")
                   : core.store().put(kProfiles, profile.id, profile);
  (void)clean_secrets(core);
  // The error is returned after the cleanup on purpose: when the write failed, no profile names
  // the new account and its item is removed at once. A failed cleanup is ignored, since its
  // entries stay queued for the next run.
  if (!put) return store_failed(put);
  // Comes after a successful write, so a save that fails closes no session.
  reconcile_sessions(core, profile);
  if (agent) return mcp_profiles::public_profile(profile);
  return json::to_value(profile);
}

// For an agent, the permission, location and revision checks come before the test for open
// sessions. The desktop goes straight to that test.
Core::Result delete_profile(Core& core, const Value& params, const Agent* agent = nullptr) {
  auto id = service::string(params, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  if (agent) {
    auto stored = stored_profile(core, *id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (auto ok = check_agent_edit(*stored, params, *agent); !ok) return std::unexpected(std::move(ok.error()));
  }
  if (profile_in_use(core, *id))
    return fail("database_profile_active", "Close the active database workspace before deleting this connection.");
  auto profile = stored_profile(core, *id);
  if (!profile) return std::unexpected(std::move(profile.error()));
  // Queued while the profile still names the account; after the delete nothing would lead to the
  // Keychain item. If the delete fails, the account is still in use and the cleanup leaves it
  // alone.
  if (auto marked = mark_secret(core, profile->credential_id); !marked) return std::unexpected(marked.error());
  if (auto removed = core.store().delete_database_profile(*id); !removed) return store_failed(removed);
  (void)clean_secrets(core);
  return Value(true);
}

Core::Result list_profiles(Core& core) {
  auto profiles = core.store().list<DatabaseProfile>(kProfiles);
  if (!profiles) return store_failed(profiles);
  Value out = Value::array();
  for (const auto& profile : *profiles) out.push_back(json::to_value(profile));
  return out;
}

Core::Result list_saved(Core& core, const Value& params) {
  auto profile_id = service::string(params, "profile_id");
  if (!profile_id) return std::unexpected(std::move(profile_id.error()));
  // Makes an unknown profile an error rather than an empty list.
  if (auto profile = stored_profile(core, *profile_id); !profile) return std::unexpected(std::move(profile.error()));
  // Reads the queries of all profiles and keeps those of this one, so the cost grows with the
  // whole collection.
  auto all = core.store().list<SavedDatabaseQuery>(kQueries);
  if (!all) return store_failed(all);
  std::vector<SavedDatabaseQuery> mine;
  for (auto& query : *all)
    if (query.profile_id == *profile_id) mine.push_back(std::move(query));
  // Equal names are ordered by id. That fixed order matters to `agent_saved_list`, which pages
  // through this list by position.
  std::sort(mine.begin(), mine.end(), [](const SavedDatabaseQuery& a, const SavedDatabaseQuery& b) {
    // Unicode lower case, so that É sorts with é and not before every
    // lower-case letter.
    const auto fa = tarno::core::files::lower_case(a.name), fb = tarno::core::files::lower_case(b.name);
    return fa != fb ? fa < fb : a.id < b.id;
  });
  Value out = Value::array();
  for (const auto& query : mine) out.push_back(json::to_value(query));
  return out;
}

// Creates a query, or replaces the stored one whole when `id` is given; all input is checked
// before the write.
Core::Result save_saved(Core& core, const Value& params) {
  auto profile_id = service::string(params, "profile_id");
  if (!profile_id) return std::unexpected(std::move(profile_id.error()));
  auto profile = stored_profile(core, *profile_id);
  if (!profile) return std::unexpected(std::move(profile.error()));
  auto name = service::string(params, "name");
  if (!name) return std::unexpected(std::move(name.error()));
  // Trimmed before the checks, so a name of blanks alone counts as empty and surrounding blanks do
  // not use up the 200 bytes.
  const std::string trimmed(protocol::text::trim(*name));
  auto sql = service::string(params, "sql");
  if (!sql) return std::unexpected(std::move(sql.error()));
  if (auto checked = protocol::database::sql_text(*sql); !checked) return std::unexpected(checked.error());
  if (trimmed.empty() || trimmed.size() > kMaxQueryNameBytes || protocol::text::has_control_character(trimmed))
    return fail("database_query_name", "Enter a query name of up to 200 bytes.");
  // The database name is copied from the profile at this moment. A later change to the profile
  // reaches the query only when it is saved again.
  SavedDatabaseQuery query{.id = {},
                           .profile_id = std::string(*profile_id),
                           .name = trimmed,
                           .sql = std::string(*sql),
                           .database = profile->database};
  const Value& id = dispatch::member(params, "id");
  // A given id must belong to an existing query of this profile; callers cannot choose the id of a
  // new one.
  if (id.is_string() && !id.get_ref<const std::string&>().empty()) {
    auto existing = saved(core, *profile_id, id.get_ref<const std::string&>());
    if (!existing) return std::unexpected(std::move(existing.error()));
    query.id = existing->id;
  } else {
    query.id = platform::uuid_v4_string();
  }
  if (auto put = core.store().put(kQueries, query.id, query); !put) return store_failed(put);
  return json::to_value(query);
}

Core::Result delete_saved(Core& core, const Value& params) {
  auto id = service::string(params, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto profile_id = service::string(params, "profile_id");
  if (!profile_id) return std::unexpected(std::move(profile_id.error()));
  // The removal below goes by id alone, so this lookup is what ties the query to the given
  // profile.
  auto query = saved(core, *profile_id, *id);
  if (!query) return std::unexpected(std::move(query.error()));
  if (auto removed = core.store().remove(kQueries, *id); !removed) return store_failed(removed);
  return Value(true);
}

// Carries the size of the SQL in bytes in place of its text; `agent_saved_get` returns the text
// itself.
Value saved_summary(const SavedDatabaseQuery& query) {
  return Value{{"id", query.id},
               {"profile_id", query.profile_id},
               {"name", query.name},
               {"database", query.database},
               {"sql_bytes", query.sql.size()}};
}

// The profile `profile_id` names, with `capability` on it for the agent.
std::expected<DatabaseProfile, RpcError> agent_profile(Core& core, const Value& params, std::string_view member,
                                                       const Agent& agent, std::string_view capability) {
  auto id = service::string(params, member);
  if (!id) return std::unexpected(std::move(id.error()));
  auto profile = stored_profile(core, *id);
  if (!profile) return std::unexpected(std::move(profile.error()));
  // Covers both the capability on this profile and its location, so callers need no location check
  // of their own.
  if (auto ok = allow_database_profile(*profile, agent.grant, agent.token, capability); !ok)
    return std::unexpected(std::move(ok.error()));
  return profile;
}

// The most summaries in one page for an agent.
constexpr std::size_t kSavedPage = 10;

// Checks the agent's read access first, then cuts a page from the same sorted list the desktop
// gets.
Core::Result agent_saved_list(Core& core, const Value& params, const Agent& agent) {
  auto profile = agent_profile(core, params, "profile_id", agent, "database.read");
  if (!profile) return std::unexpected(std::move(profile.error()));
  auto listed = list_saved(core, params);
  if (!listed) return listed;
  const Value& member = dispatch::member(params, "offset");
  // An offset that is missing, negative or not an integer starts from the beginning instead of
  // failing.
  const std::uint64_t offset = member.is_number_unsigned() ? member.get<std::uint64_t>() : 0;
  Value items = Value::array();
  std::uint64_t index = offset;
  // `index` moves over every entry but `items` counts only the readable ones, so an unreadable
  // entry is passed over without shortening the page. With 23 readable queries, offset 0 gives ten
  // items and next offset 10; offset 20 gives three.
  for (; index < listed->size() && items.size() < kSavedPage; ++index) {
    auto query = json::read<SavedDatabaseQuery>((*listed)[index]);
    if (query) items.push_back(saved_summary(*query));
  }
  // A null `next_offset` marks the end, also when the given offset already lies past the list.
  return Value{{"items", std::move(items)}, {"next_offset", index < listed->size() ? Value(index) : Value()}};
}

Core::Result agent_saved_get(Core& core, const Value& params, const Agent& agent) {
  auto profile = agent_profile(core, params, "profile_id", agent, "database.read");
  if (!profile) return std::unexpected(std::move(profile.error()));
  auto id = service::string(params, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  // Uses the id of the profile just authorized, so a query of another profile cannot be read
  // through this one.
  auto query = saved(core, profile->id, *id);
  if (!query) return std::unexpected(std::move(query.error()));
  return json::to_value(*query);
}

}  // namespace

// Turns an absent profile into an error, so callers that get a value always have a real profile.
std::expected<DatabaseProfile, RpcError> stored_profile(Core& core, std::string_view id) {
  auto profile = core.store().get<DatabaseProfile>(kProfiles, id);
  if (!profile) return store_failed(profile);
  if (!*profile) return fail("database_profile_missing", "The database connection profile was not found.");
  return std::move(**profile);
}

// Builds a profile from the request that is valid and refers only to things that exist, but writes
// nothing.
std::expected<DatabaseProfile, RpcError> profile_draft(Core& core, const Value& params) {
  const Value& member = dispatch::member(params, "profile");
  auto read = json::read<DatabaseProfile>(member);
  if (!read) return fail("database_profile", "Invalid database connection configuration.");
  DatabaseProfile profile = std::move(*read);
  if (auto valid = profile.validate(); !valid) return std::unexpected(std::move(valid.error()));
  // The SSH host must be stored at this point, so a profile is not saved with a route through an
  // unknown host.
  if (profile.ssh_host_id) {
    auto host = core.store().get<protocol::HostProfile>("hosts", *profile.ssh_host_id);
    if (!host) return store_failed(host);
    if (!*host) return std::unexpected(RpcError::localized("operation_failed", "core.host.not.found.52f25cbe"));
  }
  // Whatever account the request names is discarded. Only the stored profile's account is taken
  // over, so a request cannot attach a Keychain item of its choice.
  profile.credential_id.reset();
  // A non-empty id has to name a stored profile; a new one is sent with an empty id.
  if (!profile.id.empty()) {
    auto stored = stored_profile(core, profile.id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    profile.credential_id = stored->credential_id;
  }
  return profile;
}

std::expected<std::optional<std::string>, RpcError> request_password(const Value& params) {
  const Value& member = dispatch::member(params, "password");
  // Returns success with an empty optional, meaning that no password was sent. This differs from
  // an empty text, which `save_profile` takes as an order to remove the password.
  if (!member.is_string()) return std::nullopt;
  const auto& text = member.get_ref<const std::string&>();
  // The limit is in bytes: 4096 pass, 4097 are refused. An empty text passes.
  if (text.size() > kMaxPasswordBytes || text.find('\0') != std::string::npos)
    return fail("database_credential", "The database password is invalid.");
  return text;
}

// Deletes the queued accounts that no stored profile names. Success means only that both lists
// could be read; a removal that fails is left in the queue and not reported.
std::expected<void, RpcError> clean_secrets(Core& core) {
  auto& store = core.store();
  auto profiles = store.list<DatabaseProfile>(kProfiles);
  // Must stop here: without the profiles, `in_use` would be empty and every queued account would
  // be deleted, those in use included.
  if (!profiles) return store_failed(profiles);
  auto queued = store.list<Value>(kCleanup);
  if (!queued) return store_failed(queued);
  std::set<std::string, std::less<>> in_use;
  for (const auto& profile : *profiles)
    if (profile.credential_id) in_use.insert(*profile.credential_id);
  for (const auto& entry : *queued) {
    if (!entry.is_string()) continue;
    const auto& account = entry.get_ref<const std::string&>();
    // Keeps the deletion to accounts with the credential prefix; other entries stay in the queue
    // untouched.
    if (!account.starts_with(kCredentialPrefix)) continue;
    // An account in use keeps its Keychain item and loses only its queue entry, as happens after
    // each save with a new password.
    if (!in_use.contains(account)) {
      // The queue entry is removed last, so a failure in either removal keeps it and a later run
      // tries again.
      if (!storage::secret_remove(account)) continue;
      if (!store.remove("sync_profile_secrets", account)) continue;
    }
    (void)store.remove(kCleanup, account);
  }
  return {};
}

Core::Result configuration(Core& core, std::string_view method, const Value& params) {
  // Taken once for the whole operation. The helpers called from here take no lock themselves and
  // rely on this one between their reads and writes.
  std::lock_guard lock(core.database_profiles_lock);
  if (method == "database.profile.list") return list_profiles(core);
  if (method == "database.profile.save") return save_profile(core, params);
  if (method == "database.profile.delete") return delete_profile(core, params);
  if (method == "database.saved.list") return list_saved(core, params);
  if (method == "database.saved.save") return save_saved(core, params);
  if (method == "database.saved.delete") return delete_saved(core, params);
  return fail("method_not_found", "Unknown database operation.");
}

// The agent's counterpart of `configuration`, under the same lock. Each branch checks the grant
// before it changes anything, and answers that concern a profile give its public form.
Core::Result agent_configuration(Core& core, std::string_view method, const Value& params, const Agent& agent) {
  std::lock_guard lock(core.database_profiles_lock);
  if (method == "database.profile.get") {
    auto profile = agent_profile(core, params, "id", agent, "profiles.manage");
    if (!profile) return std::unexpected(std::move(profile.error()));
    if (auto ok = check_database_location(*profile, agent.grant); !ok) return std::unexpected(std::move(ok.error()));
    return mcp_profiles::public_profile(*profile);
  }
  if (method == "database.profile.save") return save_profile(core, params, &agent);
  if (method == "database.profile.delete") return delete_profile(core, params, &agent);
  if (method == "database.saved.list") return agent_saved_list(core, params, agent);
  if (method == "database.saved.get") return agent_saved_get(core, params, agent);
  if (method == "database.saved.save" || method == "database.saved.delete") {
    // Writing a profile's queries also needs reading them.
    auto profile = agent_profile(core, params, "profile_id", agent, "database.read");
    if (!profile) return std::unexpected(std::move(profile.error()));
    // `agent_profile` has already settled reading and the location; this adds the right to write,
    // which deleting needs as well.
    if (auto ok = permissions::authorize(agent.grant, agent.token, target_of(profile->id), "database.write"); !ok)
      return std::unexpected(std::move(ok.error()));
    if (method == "database.saved.delete") return delete_saved(core, params);
    // `save_saved` reads `profile_id` from the same params as the check above, so the profile
    // written to is the one that was authorized.
    auto query = save_saved(core, params);
    if (!query) return query;
    auto read = json::read<SavedDatabaseQuery>(*query);
    // The query is already stored by now, so this error concerns only the answer.
    if (!read) return fail("operation_failed", "The saved query could not be read back.");
    // Answers with the summary, so the SQL just sent is not returned in full.
    return saved_summary(*read);
  }
  return fail("unknown_action", "Unknown database action.");
}

std::expected<void, RpcError> check_database_location(const DatabaseProfile& profile, const protocol::Grant& grant) {
  if (auto route = mcp_profiles::allow_profile_route(profile.ssh_host_id, grant); !route) return route;
  // Refused whatever the grant contains, so no agent call that passes through here reaches a
  // SQLite profile.
  if (profile.engine == protocol::database::DatabaseEngine::sqlite)
    return fail("permission_denied", "Local SQLite is available in the desktop workspace.");
  return {};
}

std::expected<void, RpcError> allow_database_profile(const DatabaseProfile& profile, const protocol::Grant& grant,
                                                     std::string_view token, std::string_view capability) {
  // The capability comes first, so an agent without it gets that refusal and not one about the
  // location.
  if (auto ok = permissions::authorize(grant, token, target_of(profile.id), capability); !ok) return ok;
  return check_database_location(profile, grant);
}

}  // namespace tarno::core::service::database
