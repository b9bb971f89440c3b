#pragma once
// The configuration store `tarno.sqlite`: every saved object of the daemon is
// one compact JSON document in the table `metadata(kind, id, data)`, beside a
// few tables of their own (document drafts, the host search index,
// favorites).
//
// One read-write connection serves every write behind the writer lock, a
// plain mutex that is not re-entrant: no store operation may be started by
// code that already runs inside one. Reads take one of four read-only
// connections (none for ":memory:", where reads use the writer), so under
// write-ahead logging they never wait for a write. Each connection keeps its
// own prepared statements.
//
// Every operation is synchronous and blocking; async code reaches the store
// only through the blocking pool. All of them may be called from any thread.
//
// Errors are `protocol::Error` values carrying the SQLite or JSON reader's
// text, a localized message (the collection limit) or an RpcError (group and
// draft refusals), so that the service layer can map them in one place.
#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarno/core/storage/drafts.hpp"
#include "tarno/core/storage/groups.hpp"
#include "tarno/json/codec.hpp"
#include "tarno/platform/secret_buffer.hpp"
#include "tarno/protocol/error.hpp"

namespace tarno::protocol::sync {
struct Uuid;
struct Snapshot;
}  // namespace tarno::protocol::sync

namespace tarno::core::cloud {
struct Item;
struct Replica;
template <std::size_t N>
struct SecretBytes;
}  // namespace tarno::core::cloud

namespace tarno::protocol {
struct HostProfile;
struct Identity;
}  // namespace tarno::protocol

namespace tarno::core::storage {

using protocol::Error;

namespace cloud {
struct Presentation;
// The local items of one replica transaction, by item id.
using Items = std::map<protocol::sync::Uuid, core::cloud::Item>;
// What a sync step asks of the store, in order: the item to write, or none
// to remove the record known under the id.
using ItemWrites = std::vector<std::pair<protocol::sync::Uuid, std::optional<core::cloud::Item>>>;
using Step = std::function<std::expected<ItemWrites, Error>(core::cloud::Replica&, const Items&)>;
}  // namespace cloud

namespace groups::tree {
struct TreeEdit;
}

// The record without content (JSON null), whose presence alone counts.
struct Marker {
  friend bool operator==(Marker, Marker) = default;
};

class Store {
 public:
  // Opens or creates the database at `path` and brings its schema to the
  // current version (see store.cpp for the steps). Refuses a file that is
  // not a readable SQLite database or has a newer schema, leaving it as it is.
  static std::expected<Store, Error> open(const std::filesystem::path& path);

  Store(Store&& other) noexcept;
  Store& operator=(Store&& other) noexcept;
  ~Store();

  // ---- Typed records ----

  // The record (kind, id) read as T; nullopt when there is no such row.
  template <class T>
  std::expected<std::optional<T>, Error> get(std::string_view kind, std::string_view id) const;
  // Every record of the kind in ascending byte order of id; one record that
  // does not read as T fails the whole listing.
  template <class T>
  std::expected<std::vector<T>, Error> list(std::string_view kind) const;
  // At most `limit` records of the kind in descending id order, after the
  // first `offset` of that order.
  template <class T>
  std::expected<std::vector<T>, Error> recent(std::string_view kind, std::uint64_t limit, std::uint64_t offset) const;

  // Inserts or replaces (kind, id) in one transaction within the kind's
  // collection limit; a configuration kind then moves the revision by one.
  template <class T>
  std::expected<void, Error> put(std::string_view kind, std::string_view id, const T& value);
  // Stores the list in order in one transaction (a later id replaces an
  // earlier one), with one limit check and one revision step.
  template <class T>
  std::expected<void, Error> put_many(std::string_view kind, std::span<const std::pair<std::string, T>> items);
  template <class T>
  std::expected<void, Error> put_many(std::string_view kind, const std::vector<std::pair<std::string, T>>& items) {
    return put_many<T>(kind, std::span<const std::pair<std::string, T>>(items));
  }
  // Adds (kind, id) only while the kind holds fewer than `max` rows; false
  // when it is full. An existing (kind, id) is an error and stays unchanged.
  template <class T>
  std::expected<bool, Error> insert_bounded(std::string_view kind, std::string_view id, const T& value,
                                            std::uint64_t max);

  // The same on JSON text that the caller wrote compactly.
  std::expected<std::optional<std::string>, Error> get_text(std::string_view kind, std::string_view id) const;
  // Every (id, text) of the kind in ascending byte order of id.
  std::expected<std::vector<std::pair<std::string, std::string>>, Error> entries_text(std::string_view kind) const;
  std::expected<void, Error> put_text(std::string_view kind, std::string_view id, std::string_view json);
  // put_text committed at NORMAL, as a log append is: it survives a crash
  // of the daemon, and a power cut may lose it. For a write whose loss
  // leaves the state a crash just before it would, such as a receipt's
  // confirmation after its reservation.
  std::expected<void, Error> put_text_relaxed(std::string_view kind, std::string_view id, std::string_view json);
  std::expected<void, Error> put_many_text(std::string_view kind,
                                           std::span<const std::pair<std::string, std::string>> items);
  std::expected<bool, Error> insert_bounded_text(std::string_view kind, std::string_view id, std::string_view json,
                                                 std::uint64_t max);
  // insert_bounded for receipts whose outcome, once known, may be given up:
  // a full kind first loses its oldest rows (in the order they were added)
  // whose member at the JSON path `settled` ("$.key") is set and neither
  // null nor false, as many as make room. False when the rows left are all unsettled. An
  // empty `settled` gives up nothing.
  std::expected<bool, Error> insert_receipt_text(std::string_view kind, std::string_view id, std::string_view json,
                                                 std::uint64_t max, std::string_view settled);

  // Deletes (kind, id); an absent row is no error. An identity's sealed
  // synced secret goes with it.
  std::expected<void, Error> remove(std::string_view kind, std::string_view id);
  std::expected<std::uint64_t, Error> count(std::string_view kind) const;
  // Execution de-duplication receipts: kind `dedupe` and every `dedupe:…`.
  std::expected<std::uint64_t, Error> dedupe_count() const;
  // Keeps only the `keep` records of the kind with the greatest ids.
  std::expected<void, Error> trim(std::string_view kind, std::uint64_t keep);
  // Stores (id, text) records of a bounded log and trims the kind to `keep`
  // in the same transaction, committed without waiting for the disk: they
  // survive a crash of the process, not necessarily a power cut.
  std::expected<void, Error> append_log_texts(std::string_view kind,
                                              std::span<const std::pair<std::string, std::string>> records,
                                              std::uint64_t keep);
  std::expected<void, Error> clear_kind(std::string_view kind);
  // Retires every copy-return receipt and makes `epoch` the copy epoch
  // (kind "copy_epoch", id "global", a JSON string), in one transaction.
  std::expected<void, Error> rotate_copy_receipts(std::string_view epoch);

  // One change of a batch: a compact JSON text stored at (kind, id), or the
  // removal of (kind, id) with what `remove` takes along.
  struct Change {
    enum class Op { put, remove };
    Op op;
    std::string kind;
    std::string id;
    std::string json;

    template <class T>
    static Change put(std::string_view kind, std::string_view id, const T& value) {
      return {Op::put, std::string(kind), std::string(id), json::write(value)};
    }
    static Change remove(std::string_view kind, std::string_view id) {
      return {Op::remove, std::string(kind), std::string(id), {}};
    }
  };
  // Applies the changes in order in one transaction, within the collection
  // limits of every kind written; nothing stays when one of them fails.
  std::expected<void, Error> apply(std::span<const Change> changes);

  // ---- Database profiles ----

  // The profile and every saved query filed under it, in one transaction.
  std::expected<void, Error> delete_database_profile(std::string_view id);

  // ---- Cloud sync ----
  //
  // Blocking on SQLite and the keychain, all of them; defined in core/src/cloud/store/.

  // One sync step and the rows it changes in one writer transaction: the
  // local items are collected, the step runs on the replica, its writes are
  // applied, the quotas checked and the replica stored, or nothing stays.
  // Whether a remote log source was written or removed.
  std::expected<bool, Error> update_replica(core::cloud::Replica& replica, const core::cloud::SecretBytes<32>& key,
                                            const cloud::Step& step);
  std::expected<std::optional<core::cloud::Replica>, Error> read_replica() const;
  // The replica as read_replica reads it, taken over from keep_replica when
  // nothing has written since the transaction that stored it.
  std::expected<std::optional<core::cloud::Replica>, Error> take_replica();
  // Keeps the replica the last replica transaction stored for take_replica;
  // any other replica, or one changed since, is not kept.
  void keep_replica(core::cloud::Replica replica);
  // Whether the stored replica carries the known-hosts backfill mark (false
  // without a row); read as read_replica reads it, and fails as it fails.
  std::expected<bool, Error> stored_replica_backfilled() const;
  std::expected<void, Error> write_replica(const core::cloud::Replica& replica);
  std::expected<void, Error> save_identity(const protocol::Identity& identity, bool drop_synced_secret);
  std::expected<void, Error> set_cloud_key(const core::cloud::Replica& replica, const core::cloud::SecretBytes<32>& key,
                                           bool remember);
  std::expected<void, Error> lock_cloud_key(const core::cloud::Replica& replica);
  std::expected<core::cloud::SecretBytes<32>, Error> active_cloud_key(const core::cloud::Replica& replica) const;
  // The secret text of an identity: its sealed synced copy opened under the
  // vault key, else its keychain item.
  std::expected<platform::SecretBuffer, Error> managed_secret(std::string_view identity_id) const;
  // The sealed copy of a profile secret that came from the cloud; none
  // when the account has none.
  std::expected<std::optional<platform::SecretBuffer>, Error> cached_profile_secret(std::string_view account) const;
  // The password of a database or Redis profile's keychain account, its
  // sealed synced copy first; none when neither exists.
  std::expected<std::optional<platform::SecretBuffer>, Error> profile_secret(std::string_view account) const;
  std::expected<bool, Error> has_synced_credentials() const;
  std::expected<std::uint64_t, Error> synced_fingerprint_count() const;
  std::expected<std::map<std::string, std::uint64_t>, Error> cloud_counts(bool extended) const;
  // Whether the host, its group or its identity waits on a sync conflict
  // or is held back.
  std::expected<bool, Error> cloud_connection_conflict(const protocol::HostProfile& host) const;
  std::expected<void, Error> write_paused_fingerprints(const core::cloud::Replica& replica);
  // Once per replica: moves the shareable local host pins into the shared
  // ones and sets `known_hosts_backfilled`, in one transaction; nothing when
  // host fingerprints do not sync or the vault key is unavailable.
  std::expected<void, Error> backfill_known_hosts(core::cloud::Replica& replica);
  // Settles the host-key conflict of item `id` by the fingerprint the user
  // verified: the matching pin stays, the conflict goes, in one transaction.
  std::expected<void, Error> resolve_known_host(core::cloud::Replica& replica, const core::cloud::SecretBytes<32>& key,
                                                const protocol::sync::Uuid& id, std::string_view fingerprint,
                                                std::optional<std::int64_t> version);
  std::expected<void, Error> detach_cloud(const core::cloud::Replica& replica, const core::cloud::SecretBytes<32>* key);
  std::expected<void, Error> finish_cloud_reset(const core::cloud::Replica& replica);
  // Once at start. A replica row that does not read is copied byte for
  // byte to a file beside the database and left in place; sync then
  // reports it (damaged_replica) until a reset or a new replica replaces it.
  std::expected<void, Error> reset_incompatible_vault();
  // What is wrong with the stored replica row and where its copy is; none
  // while the row reads or is absent.
  std::optional<std::string> damaged_replica() const;
  // The local half of a vault reset for a replica row that does not read:
  // the same as finish_cloud_reset with nothing known of the replica.
  std::expected<void, Error> reset_damaged_replica();
  // Without a key, the replica must sync no category that needs one.
  std::expected<cloud::Presentation, Error> cloud_presentation(const core::cloud::Replica& replica,
                                                               const core::cloud::SecretBytes<32>* key) const;

  // ---- Configuration revision ----

  // Moves the revision by one for a configuration kind; nothing otherwise.
  void changed(std::string_view kind);
  // 1 after open; only ever grows, and only in memory.
  std::uint64_t configuration_revision() const;

  // ---- Groups ----

  // Member groups and group record ids (not the empty id, not the order
  // row), in byte order, each once.
  std::expected<std::vector<std::string>, Error> group_names(groups::Scope scope) const;
  // The order row: folder name to the ordered names of its items; empty
  // when there is none.
  std::expected<std::map<std::string, std::vector<std::string>>, Error> group_order(groups::Scope scope) const;
  // Creates (no old name), renames or deletes (empty new name) a group and
  // moves its members, in one transaction.
  std::expected<void, Error> change_group(groups::Scope scope, std::optional<std::string_view> old_name,
                                          std::string_view new_name);
  // Applies one tree edit, or answers the inheritance preview the edit must
  // confirm first; `settings` gives the global fallbacks of the options.
  std::expected<json::Value, Error> edit_group_tree(groups::Scope scope, const groups::tree::TreeEdit& edit,
                                                    const json::Value& settings);

  // ---- Document drafts ----

  std::expected<std::optional<DocumentDraft>, Error> document_get(std::string_view id) const;
  // What a write needs of a stored draft, without its edited text: the
  // version, and the baseline when `with_baseline`.
  std::expected<std::optional<DraftHead>, Error> document_head(std::string_view id, bool with_baseline) const;
  // Stores the draft when the stored version (0 when none) equals
  // `expected_version`, within the draft limits; refusals and database
  // failures are finished RpcErrors.
  std::expected<void, protocol::RpcError> document_put(const DocumentDraft& draft, std::uint64_t expected_version);
  // {"id", "target", "path", "version"} of every draft, by id.
  std::expected<std::vector<json::Value>, Error> document_list() const;
  // Deletes the draft when its version is `version`; whether a row went.
  std::expected<bool, Error> document_delete(std::string_view id, std::uint64_t version);

  const std::filesystem::path& path() const;

  // The store's own code (schema, groups, drafts, and the later portable,
  // search and favorites parts) works on the connections through this.
  class Impl;
  Impl& impl() const { return *impl_; }

 private:
  using RowSink = bool (*)(void* context, std::string_view text, std::string& error);
  std::expected<bool, Error> get_rows(std::string_view kind, std::string_view id, RowSink sink, void* context) const;
  std::expected<void, Error> list_rows(std::string_view kind, RowSink sink, void* context) const;
  std::expected<void, Error> recent_rows(std::string_view kind, std::uint64_t limit, std::uint64_t offset, RowSink sink,
                                         void* context) const;

  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A database failure as the RpcError of draft operations (code storage_error).
protocol::RpcError storage_rpc(const Error& error);

// ---- Typed operations ----

namespace detail {

template <class T>
bool decode_into(void* context, std::string_view text, std::string& error) {
  auto value = json::read_text<T>(text);
  if (!value) {
    error = std::move(value.error());
    return false;
  }
  auto& out = *static_cast<std::optional<T>*>(context);
  out.emplace(std::move(*value));
  return true;
}

template <class T>
bool decode_append(void* context, std::string_view text, std::string& error) {
  auto value = json::read_text<T>(text);
  if (!value) {
    error = std::move(value.error());
    return false;
  }
  static_cast<std::vector<T>*>(context)->push_back(std::move(*value));
  return true;
}

}  // namespace detail

template <class T>
std::expected<std::optional<T>, Error> Store::get(std::string_view kind, std::string_view id) const {
  std::optional<T> out;
  auto found = get_rows(kind, id, &detail::decode_into<T>, &out);
  if (!found) return std::unexpected(std::move(found.error()));
  return out;
}

template <class T>
std::expected<std::vector<T>, Error> Store::list(std::string_view kind) const {
  std::vector<T> out;
  if (auto done = list_rows(kind, &detail::decode_append<T>, &out); !done)
    return std::unexpected(std::move(done.error()));
  return out;
}

template <class T>
std::expected<std::vector<T>, Error> Store::recent(std::string_view kind, std::uint64_t limit,
                                                   std::uint64_t offset) const {
  std::vector<T> out;
  if (auto done = recent_rows(kind, limit, offset, &detail::decode_append<T>, &out); !done)
    return std::unexpected(std::move(done.error()));
  return out;
}

template <class T>
std::expected<void, Error> Store::put(std::string_view kind, std::string_view id, const T& value) {
  return put_text(kind, id, json::write(value));
}

template <class T>
std::expected<void, Error> Store::put_many(std::string_view kind, std::span<const std::pair<std::string, T>> items) {
  std::vector<std::pair<std::string, std::string>> texts;
  texts.reserve(items.size());
  for (const auto& [id, value] : items) texts.emplace_back(id, json::write(value));
  return put_many_text(kind, texts);
}

template <class T>
std::expected<bool, Error> Store::insert_bounded(std::string_view kind, std::string_view id, const T& value,
                                                 std::uint64_t max) {
  return insert_bounded_text(kind, id, json::write(value), max);
}

}  // namespace tarno::core::storage

namespace tarno::json {

// The content-free record: exactly JSON null.
template <>
struct Codec<core::storage::Marker> {
  using type = core::storage::Marker;
  static bool read(const Value& v, type&, std::string& error) {
    if (v.is_null()) return true;
    return detail::fail(error, texts::invalid_type(v, "unit"));
  }
  static void write(std::string& out, const type&) { out += "null"; }
  static Value to_value(const type&) { return Value(nullptr); }
  static Value schema(SchemaGenerator&) { return Value{{"type", "null"}}; }
};

}  // namespace tarno::json
