#pragma once
// Sync items on the store's side: the local records of every synced kind
// turned into items (sealed where they carry secrets), the checks an item
// passes before it is used, and the rules that compare items, prepare
// incoming changes and pick the outgoing mutations. Everything here runs
// on a connection the caller already holds inside its own transaction.
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rows.hpp"
#include "../../storage/sqlite.hpp"
#include "tarno/core/cloud/envelope.hpp"
#include "tarno/core/cloud/item.hpp"
#include "tarno/core/cloud/replica.hpp"
#include "tarno/core/cloud/store.hpp"
#include "tarno/core/storage/known_hosts.hpp"
#include "tarno/protocol/host_profile.hpp"

namespace tarno::core::storage::cloud {

using core::cloud::Change;
using core::cloud::Envelope;
using core::cloud::Item;
using core::cloud::Key;
using core::cloud::Mutation;
using core::cloud::Replica;
using core::cloud::Uuid;

inline constexpr std::array<std::string_view, 4> SYNC_KINDS{"hosts", "groups", "identities", "known_hosts"};
inline constexpr std::array<std::string_view, 3> EXTENDED_KINDS{"redis_profiles", "database_profiles",
                                                                "remote_log_sources"};
inline constexpr std::string_view KNOWN_HOSTS_KIND = "known_hosts";
// The order of quota checks and change announcements.
inline constexpr std::array<std::string_view, 7> kSyncedKinds{
    "hosts", "groups", "identities", "known_hosts", "database_profiles", "redis_profiles", "remote_log_sources"};
inline constexpr std::string_view kProfileSecretsKind = "sync_profile_secrets";
inline constexpr std::string_view kPendingKind = "credential_pending";

// Never a record.
Uuid reserved_id();

// Wraps the English text of a cloud operation.
inline protocol::Error cloud_error(std::string message) { return protocol::Error(std::move(message)); }
protocol::Error condition(std::string_view rule);

bool portable_option(std::string_view name);
void filter_options(json::Value& object);
std::expected<protocol::HostProfile, Error> portable_host(const json::Value& value);
std::expected<json::Value, Error> group_options(const json::Value& value);
std::optional<std::string> present_value(const json::Value* value);

std::expected<void, Error> validate_item(const Uuid& id, const Item& item, const Key& key);
std::expected<known_hosts::Pin, Error> open_known_host(const Uuid& id, const Item& item, const Key& key);
std::expected<known_hosts::Pin, Error> known_host_from_value(const json::Value& value, const Key& key);
std::optional<Item> old_item(const Replica& replica, const Uuid& id);
bool same_item(const Uuid& id, const Key& key, const std::optional<Item>& a, const std::optional<Item>& b);
bool same_secret(const Uuid& id, const Key& key, const std::optional<Envelope>& a, const std::optional<Envelope>& b);
bool changed_target(const Item& a, const Item& b);
std::expected<std::optional<platform::SecretBuffer>, Error> sync_keychain_secret(std::string_view account);

// Local records that do not read or validate, with their category: no
// item, no mutation, incoming changes set aside, counted as blocked.
using HeldBack = std::map<Uuid, core::cloud::Category>;

// The host and group items a collection made, with the row text each came
// from, for the next collection on the same store to take over; the store
// owns them and they are used under its writer lock.
// Host and group rows (kind, local id) a transaction wrote or removed.
using TouchedRows = std::set<std::pair<std::string, std::string>, std::less<>>;

struct KeptItems {
  // Kind -> local id -> (row text, item id).
  using Texts = std::map<std::string, std::pair<std::string, Uuid>, std::less<>>;
  std::map<std::string, Texts, std::less<>> texts;
  Items items;
  // The host and group rows of the collection that were held back.
  HeldBack held;
  // Whether the collection read the hosts and the groups.
  bool hosts = false;
  bool groups = false;
  // Where the store stood when a replica transaction committed, and the
  // host and group rows it wrote. As long as the writer has made no change
  // since and no other connection has committed, these items with those
  // rows read again are the store's, and the next collection reads no other
  // row. Any collection that takes them clears it.
  struct Current {
    sqlite::WriteMark mark;
    bool hosts = false;
    bool groups = false;
    TouchedRows touched;
  };
  std::optional<Current> current;
};

// With `kept`, the items of unchanged host and group rows are taken out of
// it and the texts of the items made go back into it; `keep_items` then
// hands the collection back once it has been used.
std::expected<Items, Error> collect_items(sqlite::Connection& db, const Replica& replica, const Key& key,
                                          HeldBack* held_back = nullptr, KeptItems* kept = nullptr);
void keep_items(KeptItems& kept, Items items);
// Marks `kept` as the store's rows but for the `touched` ones, once the
// writer `db` has committed the transaction that wrote them.
std::expected<void, Error> mark_kept_current(sqlite::Connection& db, KeptItems& kept, TouchedRows touched);

// Each base entry of the replica as a transaction last stored it: the
// entry, its text (`"id":` and the value) and where the value begins.
struct KeptEntry {
  Change change;
  std::string text;
  std::size_t value_at = 0;
  std::string_view value() const { return std::string_view(text).substr(value_at); }
};
// The entries, by id, under the mark of the replica base they were taken
// from (0: none).
struct KeptBase {
  std::map<Uuid, KeptEntry> entries;
  std::uint64_t mark = 0;
};

struct Kept {
  KeptItems items;
  KeptBase base;
  // The replica text the last transaction stored, and its backfill mark.
  std::string replica;
  bool replica_backfilled = false;
  // Where the store stood once that transaction committed: while it still
  // stands there, the row holds that text.
  std::optional<sqlite::WriteMark> stored_at;
  // The replica of that text, handed back by the exchange that stored it
  // (Store::keep_replica), for the next exchange to take instead of reading
  // the row again.
  std::optional<Replica> last;
};
// The store's own, made on first use; under its writer lock.
Kept& kept(Store::Impl& store);
inline KeptItems& kept_items(Store::Impl& store) { return kept(store).items; }

// The text of one base entry's value as the replica's record writes it.
void base_value_text(std::string& out, const Change& change);
// Whether `kept` holds the entries of `base` as they are.
bool same_base(const core::cloud::ReplicaBase& base, const KeptBase& kept);
// The replica as stored; `kept` then holds this text's entries, copying
// only those whose text changed, under a new mark that the replica's base
// takes too.
std::string replica_text(Replica& replica, KeptBase& kept);
// The same into `out`, whose room is used again.
void replica_text(Replica& replica, KeptBase& kept, std::string& out);
// The replica's text made of the kept entries when its base carries their
// mark and no edit since; none otherwise.
std::optional<std::string> kept_replica_text(Replica& replica, const KeptBase& kept);

// ---- Change preparation ----

void mark_cloud_base(Replica& replica, const Change& change);
struct CloudChange {
  enum class Outcome { quarantined, deleted, item };
  Outcome outcome = Outcome::quarantined;
  std::optional<Item> item;
};
CloudChange read_cloud_change(Replica& replica, const Change& change, const std::optional<Item>& local, const Key& key);
// The changes by reference, so that a step hands on those it holds without
// copying them.
using ChangeRefs = std::vector<const Change*>;
std::expected<ItemWrites, Error> prepare_changes(Replica& replica, const Items& local, const ChangeRefs& changes,
                                                 const Key& key);
ItemWrites prepare_recovery(Replica& replica, const Items& local, const ChangeRefs& changes, const Key& key);
ChangeRefs refs_of(const std::vector<Change>& changes);
inline std::expected<ItemWrites, Error> prepare_changes(Replica& replica, const Items& local,
                                                        const std::vector<Change>& changes, const Key& key) {
  return prepare_changes(replica, local, refs_of(changes), key);
}
// (id, category) of every item whose local state differs from the base;
// `visit` returns false to stop.
void pending_changes(const Replica& replica, const Items& local,
                     const std::function<bool(const Uuid&, core::cloud::Category)>& visit);
std::expected<std::vector<Mutation>, Error> diff(const Replica& replica, const Items& local);
core::cloud::categories::Progress category_progress(const Replica& replica, const Items& local);
// What category_progress and diff give, from one pass.
struct Outgoing {
  core::cloud::categories::Progress progress;
  std::vector<Mutation> batch;
};
Outgoing outgoing(const Replica& replica, const Items& local);

inline constexpr std::size_t kBatchMutations = 16;
inline constexpr std::size_t kBatchBytes = 1'572'864;

}  // namespace tarno::core::storage::cloud
