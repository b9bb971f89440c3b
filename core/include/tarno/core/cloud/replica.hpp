#pragma once
// The replica: this Mac's copy of the state of the cloud workspace it
// syncs with, stored as one JSON row (kind "sync_state", id "replica") and
// read, changed and written back whole by every sync step.
//
// Stored form: the keys in the declared order below, the preference keys
// flattened between `extended_sync_enabled` and `vault_generation`. Keys
// this record does not know are skipped when read and not written back.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarno/core/cloud/categories.hpp"
#include "tarno/core/cloud/item.hpp"
#include "tarno/core/cloud/replica_base.hpp"
#include "tarno/core/storage/known_hosts.hpp"

namespace tarno::core::cloud {

using protocol::sync::Category;
using protocol::sync::Snapshot;
using protocol::sync::VaultEnvelope;

namespace oauth {

// The OAuth client settings an account signed in with.
struct Profile {
  std::string issuer;
  std::string resource;
  std::string client_id;
  std::string redirect_uri;

  friend bool operator==(const Profile&, const Profile&) = default;
  friend constexpr auto json_record(json::tag<Profile>) {
    return json::record<Profile>(
               "Profile", json::field("issuer", &Profile::issuer), json::field("resource", &Profile::resource),
               json::field("client_id", &Profile::client_id), json::field("redirect_uri", &Profile::redirect_uri))
        .ignore_unknown();
  }
};

// The cloud account a replica is bound to.
struct Account {
  Profile profile;
  std::string subject;
  std::optional<Uuid> account_id;
  std::optional<Uuid> personal_space_id;

  friend bool operator==(const Account&, const Account&) = default;
  friend constexpr auto json_record(json::tag<Account>) {
    return json::record<Account>("Account", json::field("profile", &Account::profile),
                                 json::field("subject", &Account::subject),
                                 json::field("account_id", &Account::account_id),
                                 json::field("personal_space_id", &Account::personal_space_id))
        .ignore_unknown();
  }
};

}  // namespace oauth

struct PendingConflict {
  Change remote;

  friend bool operator==(const PendingConflict&, const PendingConflict&) = default;
  friend constexpr auto json_record(json::tag<PendingConflict>) {
    return json::record<PendingConflict>("PendingConflict", json::field("remote", &PendingConflict::remote))
        .ignore_unknown();
  }
};

enum class ConflictChoice { local, remote };

constexpr auto json_enum(json::tag<ConflictChoice>) {
  return json::enumeration<ConflictChoice>("ConflictChoice",
                                           {{ConflictChoice::local, "local"}, {ConflictChoice::remote, "remote"}});
}

struct ConflictSelection {
  Uuid id;
  std::optional<std::int64_t> version;

  friend constexpr auto json_record(json::tag<ConflictSelection>) {
    return json::record<ConflictSelection>("ConflictSelection", json::field("id", &ConflictSelection::id),
                                           json::field("version", &ConflictSelection::version))
        .ignore_unknown();
  }
};

struct ConflictBatch {
  std::vector<ConflictSelection> conflicts;
  ConflictChoice choice = ConflictChoice::local;

  friend constexpr auto json_record(json::tag<ConflictBatch>) {
    return json::record<ConflictBatch>("ConflictBatch", json::field("conflicts", &ConflictBatch::conflicts),
                                       json::field("choice", &ConflictBatch::choice))
        .ignore_unknown();
  }
};

// The replica holds its category preferences as a base so that their keys
// sit in its own object, as the stored form has them.
struct Replica : categories::Preferences {
  std::string url;
  std::optional<oauth::Account> oauth;
  Uuid account;
  Uuid generation;
  Uuid epoch;
  std::int64_t cursor = -1;
  VaultEnvelope vault;
  std::int64_t vault_version = 0;
  bool paused = false;
  bool remote_signed_out = false;
  bool known_hosts_enabled = false;
  bool known_hosts_supported = false;
  bool known_hosts_backfilled = false;
  bool extended_sync_supported = false;
  bool extended_sync_enabled = false;
  std::optional<Uuid> vault_generation;
  std::optional<std::uint64_t> last_sync;
  std::optional<Uuid> reset_to;
  ReplicaBase base;
  std::map<Uuid, PendingConflict> conflicts;
  std::map<Uuid, std::int64_t> quarantined;
  std::vector<Mutation> pending;
  // Local records the running replica transaction found unreadable or
  // invalid; never stored.
  std::map<Uuid, Category> held_back;

  categories::Preferences& preferences() { return *this; }
  const categories::Preferences& preferences() const { return *this; }

  bool category_enabled(Category c) const;
  bool syncs_category(Category c) const;
  std::optional<Category> record_category(const Uuid& id, const std::optional<json::Value>& value) const;
  bool allows_change(const Change& change, const std::optional<Item>& local) const;
  bool set_category(Category c, bool enabled);
  void apply_category_selection(const Snapshot& snapshot, const std::optional<std::set<Category>>& selection);
  void record_category_success(std::uint64_t now, const categories::Progress& progress);
  std::int64_t observed_head() const;
  // x-tarno-sync-categories, x-tarno-known-hosts, x-tarno-extended-sync, in that order.
  std::vector<std::pair<std::string, std::string>> category_headers() const;
  json::Value category_status(std::string_view status, bool running, bool unlocked,
                              const categories::Progress& progress) const;
  std::string credential_id(std::string_view kind) const;
  std::string token_id() const { return credential_id("token"); }
  std::string key_id() const { return credential_id("key"); }
  // The vault key remembered in the keychain.
  Result<Key> remembered_key() const;
  // The generation the vault key is bound to.
  const Uuid& key_generation() const { return vault_generation ? *vault_generation : generation; }

  friend constexpr auto json_record(json::tag<Replica>) {
    using P = categories::Preferences;
    return json::record<Replica>(
               "Replica", json::field("url", &Replica::url), json::field("oauth", &Replica::oauth),
               json::field("account", &Replica::account), json::field("generation", &Replica::generation),
               json::field("epoch", &Replica::epoch), json::field("cursor", &Replica::cursor),
               json::field("vault", &Replica::vault), json::field("vault_version", &Replica::vault_version),
               json::field("paused", &Replica::paused),
               json::field("remote_signed_out", &Replica::remote_signed_out).or_default(false),
               json::field("known_hosts_enabled", &Replica::known_hosts_enabled).or_default(false),
               json::field("known_hosts_supported", &Replica::known_hosts_supported).or_default(false),
               json::field("known_hosts_backfilled", &Replica::known_hosts_backfilled).or_default(false),
               json::field("extended_sync_supported", &Replica::extended_sync_supported).or_default(false),
               json::field("extended_sync_enabled", &Replica::extended_sync_enabled).or_default(false),
               json::field("overrides", &P::overrides).or_default(),
               json::field("last_category_sync", &P::last_category_sync).or_default(),
               json::field("quarantined_categories", &P::quarantined_categories).or_default(),
               json::field("vault_catch_up", &P::vault_catch_up).or_default(false),
               json::field("vault_generation", &Replica::vault_generation),
               json::field("last_sync", &Replica::last_sync), json::field("reset_to", &Replica::reset_to),
               json::field("base", &Replica::base), json::field("conflicts", &Replica::conflicts),
               json::field("quarantined", &Replica::quarantined).or_default(),
               json::field("pending", &Replica::pending))
        .ignore_unknown()
        .without_array_form()
        .check_members_on_text();
  }
};

// Whether the mutation concerns a database, Redis or remote-log record,
// looking through `base` for a deletion.
bool is_extended_mutation(const Mutation& mutation, const Replica& replica);

// The commit request of the pending mutations: its cursor is the highest
// position the replica has seen, not only its own cursor.
protocol::sync::Commit commit_of(const Replica& replica);

// What the known-hosts store reads of the replica.
storage::known_hosts::ReplicaView replica_view(const Replica& replica);

}  // namespace tarno::core::cloud
