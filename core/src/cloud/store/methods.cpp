// The store's cloud methods: the replica row, the vault key slot, synced
// secrets, counts, the conflict check of a connection, sign-out and reset.
#include <fstream>
#include <iterator>
#include <set>

#include "../../storage/known_hosts_internal.hpp"
#include "../../storage/rows.hpp"
#include "../../storage/store_impl.hpp"
#include "items.hpp"
#include "resources.hpp"
#include "tarno/core/cloud/vault.hpp"
#include "tarno/core/logs/logs.hpp"
#include "tarno/core/logs/portable.hpp"
#include "tarno/core/storage/paths.hpp"
#include "tarno/core/storage/secrets.hpp"
#include "tarno/json/parse.hpp"
#include "tarno/json/write.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/protocol/identity.hpp"

namespace tarno::core::storage {

namespace {

using core::cloud::Key;
using core::cloud::Replica;
using core::cloud::Uuid;

// A view into `id`, not a copy: the id has to live until the call that uses the view returns. A
// temporary id passed within the same full expression does.
ByteView aad(const Uuid& id) { return ByteView(id.bytes.data(), id.bytes.size()); }

// Also only a view, so the secret is not copied into an ordinary string; the buffer must outlive
// it.
std::string_view text_of(const platform::SecretBuffer& buffer) { return {buffer.data(), buffer.size()}; }

std::string unreadable_replica(std::string_view reason) {
  return "The stored sync record (kind sync_state, id replica) cannot be read: " + std::string(reason);
}

// Keeps two cases apart: an absent row gives an empty optional, while a row that fails to read
// gives an error that names the record and the reason.
std::expected<std::optional<Replica>, Error> replica_on(sqlite::Connection& db) {
  auto replica = cloud::read<Replica>(db, cloud::kReplicaKind, cloud::kReplicaId);
  if (!replica) return std::unexpected(Error(unreadable_replica(replica.error().message())));
  return replica;
}

// The replica row's bytes whatever their storage class, and why they do
// not read as a replica; none when the row is absent or reads.
struct DamagedRow {
  std::string bytes;
  std::string reason;
};

std::expected<std::optional<DamagedRow>, Error> damaged_row(sqlite::Connection& db) {
  // The type and a cast to BLOB are asked for together, so that the bytes can be had even from a
  // row that was not stored as text.
  auto stmt = db.prepare("SELECT typeof(data), CAST(data AS BLOB) FROM metadata WHERE kind=?1 AND id=?2");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind_text(1, cloud::kReplicaKind); !r) return std::unexpected(std::move(r.error()));
  if (auto r = stmt->bind_text(2, cloud::kReplicaId); !r) return std::unexpected(std::move(r.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<DamagedRow>{};
  auto type = stmt->text(0);
  if (!type) return std::unexpected(std::move(type.error()));
  // A NULL stays NULL through the cast; the default-made result then stands for empty bytes.
  auto bytes = stmt->type(1) == SQLITE_NULL ? std::expected<std::string_view, Error>() : stmt->blob(1);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Any other storage class counts as damage before the content is looked at: a BLOB row gives "it
  // holds a blob, not text" even if its bytes would parse as a replica.
  if (*type != "text") return DamagedRow{std::string(*bytes), "it holds a " + std::string(*type) + ", not text"};
  auto replica = json::read_text<Replica>(*bytes);
  if (replica) return std::optional<DamagedRow>{};
  return DamagedRow{std::string(*bytes), std::move(replica.error())};
}

// A copy the user can find beside the database, one per distinct content:
// a daemon that starts again on the same row reuses the first copy.
std::expected<std::filesystem::path, Error> copy_aside(const std::filesystem::path& dir, std::string_view bytes) {
  std::error_code ec;
  // With `ec` given, a directory that cannot be opened yields no entries instead of throwing, and
  // the code goes on to write a new copy.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (!cloud::damaged_copy(entry.path().filename().string())) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // What was read before an I/O error may be incomplete, so it is not compared; at worst a
    // second copy of the same content is written.
    if (in.bad()) continue;
    if (held == bytes) return entry.path();
  }
  const auto path = dir / (std::string(cloud::kDamagedCopyPrefix) + platform::uuid_v4_string() +
                           std::string(cloud::kDamagedCopySuffix));
  if (auto written = write_private_file(path, bytes); !written) return std::unexpected(Error::system(written.error()));
  return path;
}

// Version 0 is not held unsupported, whatever the format. From version 1 on, a missing format
// counts the same as one that is not supported.
bool vault_unsupported(const Replica& replica) {
  return replica.vault_version >= 1 && !(replica.vault.format && replica.vault.format->is_supported());
}

// The query must yield a row with an integer in its first column, as count(*) and EXISTS do
// without GROUP BY even over no rows. `kind` is bound to ?1, so a query without that placeholder
// passes none.
std::expected<std::uint64_t, Error> count_of(sqlite::Connection& db, std::string_view sql,
                                             std::optional<std::string_view> kind) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (kind)
    if (auto r = stmt->bind_text(1, *kind); !r) return std::unexpected(std::move(r.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  auto n = stmt->int64(0);
  if (!n) return std::unexpected(std::move(n.error()));
  return static_cast<std::uint64_t>(*n);
}

}  // namespace

std::expected<std::optional<Replica>, Error> Store::read_replica() const {
  auto db = impl_->write_db();
  return replica_on(*db);
}

namespace {

// Whether nothing has written since the last sync transaction stored
// `kept.replica`, so that the row still holds that text.
std::expected<bool, Error> stored_still(sqlite::Connection& db, const cloud::Kept& kept) {
  if (!kept.stored_at) return false;
  auto mark = db.write_mark();
  if (!mark) return std::unexpected(std::move(mark.error()));
  return *mark == *kept.stored_at;
}

}  // namespace

// The kept replica is moved out before anything is checked, so it is handed out at most once: a
// caller may edit what it gets, and a stale one does not linger. If the store has moved on since
// the replica was stored, the row is read instead.
std::expected<std::optional<Replica>, Error> Store::take_replica() {
  auto db = impl_->write_db();
  cloud::Kept& kept = cloud::kept(*impl_);
  std::optional<Replica> last = std::exchange(kept.last, std::nullopt);
  if (last) {
    auto still = stored_still(*db, kept);
    if (!still) return std::unexpected(std::move(still.error()));
    if (*still) return last;
  }
  return replica_on(*db);
}

void Store::keep_replica(Replica replica) {
  auto db = impl_->write_db();
  cloud::Kept& kept = cloud::kept(*impl_);
  kept.last.reset();
  // Keeping is only a shortcut, so an error while reading the mark is not reported: nothing is
  // kept, and the next take_replica reads the row.
  auto still = stored_still(*db, kept);
  if (!still || !*still) return;
  // Never stored: a replica read from the row has them so.
  replica.held_back.clear();
  replica.vault_locked = false;
  // Only the very replica whose text the row holds is kept.
  auto text = cloud::kept_replica_text(replica, kept.base);
  // The two tests complement each other: an edited base yields no text at all, and a change
  // elsewhere in the replica makes the text differ from the stored one.
  if (!text || *text != kept.replica) return;
  kept.last = std::move(replica);
}

// Tries the cheapest proof first: the write mark, then a comparison of the row's text, and only
// last a full parse of the replica.
std::expected<bool, Error> Store::stored_replica_backfilled() const {
  auto db = impl_->write_db();
  const cloud::Kept& kept = cloud::kept(*impl_);
  // Most often the row is still the text the last sync transaction stored,
  // whose mark is known without reading the whole replica again.
  auto still = stored_still(*db, kept);
  if (!still) return std::unexpected(std::move(still.error()));
  if (*still) return kept.replica_backfilled;
  auto text = cloud::read_text(*db, cloud::kReplicaKind, cloud::kReplicaId);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return false;
  // The mark also moves when some other row is written. If the replica's text is still the same,
  // the flag noted with it holds and no parse is needed. An empty kept text means there is nothing
  // to compare with.
  if (!kept.replica.empty() && **text == kept.replica) return kept.replica_backfilled;
  auto replica = replica_on(*db);
  if (!replica) return std::unexpected(std::move(replica.error()));
  return *replica && (*replica)->known_hosts_backfilled;
}

std::expected<void, Error> Store::write_replica(const Replica& replica) {
  std::string text;
  text.reserve(128);
  // The text is made before the writer is taken, so that the writer is not held during
  // serialization.
  json::write_to(text, replica);
  auto db = impl_->write_db();
  auto done = in_transaction(*db, [&]() -> std::expected<void, Error> {
    if (auto r = cloud::set_text(*db, cloud::kReplicaKind, cloud::kReplicaId, text); !r) return r;
    // Checked after the write but inside the transaction, so that the new text is what gets
    // measured and exceeding the quota fails the write as a whole.
    return check_quota(*db, cloud::kReplicaKind);
  });
  if (!done) return done;
  // Cleared only after success: the row now holds a freshly written replica, so the note about a
  // damaged one no longer applies.
  impl_->damaged_replica.reset();
  impl_->changed(cloud::kReplicaKind);
  return {};
}

std::expected<void, Error> Store::save_identity(const protocol::Identity& identity, bool drop_synced_secret) {
  auto db = impl_->write_db();
  auto done = in_transaction(*db, [&]() -> std::expected<void, Error> {
    if (auto r = cloud::set(*db, "identities", identity.id, identity); !r) return r;
    // While a sealed copy stays in place, managed_secret opens that copy and does not turn to the
    // keychain; a caller that has put a new secret there must therefore have the copy dropped.
    if (drop_synced_secret)
      if (auto r = rows::remove(*db, cloud::kSecretsKind, identity.id); !r) return r;
    if (auto r = rows::remove(*db, cloud::kPendingKind, identity.id); !r) return r;
    return check_quota(*db, "identities");
  });
  if (!done) return done;
  impl_->changed("identities");
  return {};
}

// The keychain comes first and the slot in memory second, so an error leaves the held key as it
// was. With `remember` false, an earlier remembered key is removed; otherwise active_cloud_key
// could still find it once the slot is empty.
std::expected<void, Error> Store::set_cloud_key(const Replica& replica, const Key& key, bool remember) {
  std::lock_guard slot(impl_->key_mutex);
  if (remember) {
    std::string text = core::cloud::encode_vault_key(key);
    auto put = secret_put(replica.key_id(), text);
    // Wiped before the result is looked at, so the encoded key does not stay in memory when the
    // keychain refuses it.
    platform::secure_wipe(text.data(), text.size());
    if (!put) return std::unexpected(secret_error(put.error()));
  } else if (auto removed = secret_remove(replica.key_id()); !removed) {
    return std::unexpected(secret_error(removed.error()));
  }
  impl_->clear_key();
  // The key is tied to its account; active_cloud_key ignores a held key whose account differs from
  // the replica's.
  impl_->key_account = replica.account.bytes;
  std::copy(key.bytes.begin(), key.bytes.end(), impl_->key_bytes.begin());
  impl_->key_held = true;
  return {};
}

std::expected<void, Error> Store::lock_cloud_key(const Replica& replica) {
  std::lock_guard slot(impl_->key_mutex);
  // If the keychain entry cannot be removed, the call returns before the slot is cleared: the
  // vault then stays open and the caller learns of it, rather than being locked in memory alone.
  if (auto removed = secret_remove(replica.key_id()); !removed) return std::unexpected(secret_error(removed.error()));
  impl_->clear_key();
  return {};
}

// Looks in three steps: it refuses an unsupported vault, then takes the key held in memory for
// this account, then the remembered one. A remembered key is not put into the slot, so the lookup
// repeats on the next call.
std::expected<Key, Error> Store::active_cloud_key(const Replica& replica) const {
  // A vault whose format this build no longer reads stays locked until the
  // user signs out or resets it.
  if (vault_unsupported(replica)) return std::unexpected(Error("Could not unlock the Tarno vault"));
  {
    std::lock_guard slot(impl_->key_mutex);
    if (impl_->key_held && impl_->key_account == replica.account.bytes) {
      Key key;
      std::copy(impl_->key_bytes.begin(), impl_->key_bytes.end(), key.bytes.begin());
      return key;
    }
  }
  auto remembered = replica.remembered_key();
  if (!remembered) return std::unexpected(Error(std::move(remembered.error())));
  return std::move(*remembered);
}

// Chooses between the sealed copy and the keychain. A sealed copy wins and needs both replica and
// key. Without one the keychain answers, but if the replica's base lists a secret for the
// identity, the vault must be unlocked first. An identity that is not synced works without any
// key.
std::expected<platform::SecretBuffer, Error> Store::managed_secret(std::string_view identity_id) const {
  auto db = impl_->write_db();
  auto sealed = cloud::read<core::cloud::Envelope>(*db, cloud::kSecretsKind, identity_id);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  const Uuid id = core::cloud::item_id("identities", identity_id);
  auto replica = replica_on(*db);
  if (!replica) return std::unexpected(std::move(replica.error()));
  const auto from_keychain = [&]() -> std::expected<platform::SecretBuffer, Error> {
    auto secret = secret_get(identity_id);
    if (!secret) return std::unexpected(secret_error(secret.error()));
    return std::move(*secret);
  };
  if (!*replica) {
    // Without a replica there is no account to find a key for. The error is returned rather than
    // the keychain's entry, which need not hold the same secret as the sealed copy.
    if (*sealed) return std::unexpected(Error("Missing local vault binding"));
    return from_keychain();
  }
  const auto base = cloud::old_item(**replica, id);
  if (!*sealed && !(base && base->secret)) return from_keychain();
  // Asked for even when the secret will come from the keychain: a synced secret is not given out
  // while the vault is locked.
  auto key = active_cloud_key(**replica);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*sealed) return from_keychain();
  // The item id is authenticated along with the secret, so an envelope sealed for one identity
  // does not open when it lies in another's row.
  auto opened = (*sealed)->open_with_aad(*key, aad(id));
  if (!opened) return std::unexpected(Error(std::move(opened.error())));
  return std::move(*opened);
}

std::expected<std::optional<platform::SecretBuffer>, Error> Store::profile_secret(std::string_view account) const {
  // A secret that came from the cloud stays sealed in the store.
  auto cached = cached_profile_secret(account);
  // A failure here, such as a locked vault, ends the call; the keychain is asked only when there
  // is no sealed copy, not when one cannot be opened.
  if (!cached) return std::unexpected(std::move(cached.error()));
  if (*cached) return cached;
  auto secret = secret_get(account);
  if (!secret) {
    // A profile without a secret is an ordinary answer, unlike a keychain that failed.
    if (secret.error().kind == platform::SecretErrorKind::not_found) return std::nullopt;
    return std::unexpected(secret_error(secret.error()));
  }
  return std::move(*secret);
}

std::expected<std::optional<platform::SecretBuffer>, Error> Store::cached_profile_secret(
    std::string_view account) const {
  auto db = impl_->write_db();
  auto cached = cloud::read<cloud::resources::CachedProfileSecret>(*db, cloud::kProfileSecretsKind, account);
  if (!cached) return std::unexpected(std::move(cached.error()));
  // Checked before the replica and key are fetched, so an account with no cached copy gets "none"
  // even when the vault is locked or no replica exists.
  if (!*cached) return std::optional<platform::SecretBuffer>{};
  auto replica = replica_on(*db);
  if (!replica) return std::unexpected(std::move(replica.error()));
  if (!*replica) return std::unexpected(Error("Missing local vault binding"));
  auto key = active_cloud_key(**replica);
  if (!key) return std::unexpected(std::move(key.error()));
  auto secret = cloud::resources::open_cached(**cached, *key);
  if (!secret) return std::unexpected(std::move(secret.error()));
  return std::optional<platform::SecretBuffer>(std::move(*secret));
}

std::expected<bool, Error> Store::has_synced_credentials() const {
  auto db = impl_->write_db();
  auto n = count_of(*db, "SELECT EXISTS(SELECT 1 FROM metadata WHERE kind IN ('sync_secrets','sync_profile_secrets'))",
                    std::nullopt);
  if (!n) return std::unexpected(std::move(n.error()));
  return *n != 0;
}

std::expected<std::uint64_t, Error> Store::synced_fingerprint_count() const {
  auto db = impl_->write_db();
  // json_extract gives NULL both for a missing field and for a JSON null, so records without a
  // fingerprint are left out.
  return count_of(*db, "SELECT count(*) FROM metadata WHERE kind=?1 AND json_extract(data,'$.fingerprint') IS NOT NULL",
                  "known_hosts");
}

// Kinds without rows are still listed, with 0. Known hosts are not part of the map;
// synced_fingerprint_count covers them. Without `extended` the map has the three basic kinds
// alone.
std::expected<std::map<std::string, std::uint64_t>, Error> Store::cloud_counts(bool extended) const {
  auto db = impl_->write_db();
  std::map<std::string, std::uint64_t> counts;
  for (std::string_view kind : {"hosts", "groups", "identities"}) {
    auto n = count_of(*db, "SELECT count(*) FROM metadata WHERE kind=?1", kind);
    if (!n) return std::unexpected(std::move(n.error()));
    counts[std::string(kind)] = *n;
  }
  if (!extended) return counts;
  auto databases = count_of(
      *db, "SELECT count(*) FROM metadata WHERE kind='database_profiles' AND json_extract(data,'$.engine') <> 'sqlite'",
      std::nullopt);
  if (!databases) return std::unexpected(std::move(databases.error()));
  counts["database_profiles"] = *databases;
  auto redis = count_of(*db, "SELECT count(*) FROM metadata WHERE kind='redis_profiles'", std::nullopt);
  if (!redis) return std::unexpected(std::move(redis.error()));
  counts["redis_profiles"] = *redis;
  // Log sources have no rows of their own but sit in one catalog record, so it is parsed and its
  // portable sources are counted. An absent catalog is passed on as no record.
  auto catalog = rows::get(*db, logs::kCatalogKind, logs::kCatalogId);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  std::optional<json::Value> record;
  if (*catalog) {
    auto value = json::parse(**catalog);
    if (!value) return std::unexpected(Error(std::move(value.error().message)));
    record = std::move(*value);
  }
  auto sources = logs::portable_remote_sources(record);
  if (!sources) return std::unexpected(std::move(sources.error()));
  counts["remote_log_sources"] = sources->size();
  return counts;
}

// True when the host, its group or its identity has an open conflict or is quarantined. One of the
// three is enough, since a connection draws on all of them. Without a replica nothing can be in
// conflict.
std::expected<bool, Error> Store::cloud_connection_conflict(const protocol::HostProfile& host) const {
  // On a reader: every connection and transfer start asks, and none of
  // them waits for a commit of the writer to reach the disk.
  auto db = impl_->read_db();
  auto replica = replica_on(*db);
  if (!replica) return std::unexpected(std::move(replica.error()));
  if (!*replica) return false;
  const auto blocked = [&](std::string_view kind, std::string_view id) {
    const auto category = protocol::sync::for_kind(kind);
    // A category that is not being synced does not block: a conflict left over from before it was
    // switched off must not stop connections.
    if (!category || !(*replica)->syncs_category(*category)) return false;
    const Uuid item = core::cloud::item_id(kind, id);
    return (*replica)->conflicts.contains(item) || (*replica)->quarantined.contains(item);
  };
  return blocked("hosts", host.id) || blocked("groups", host.group) ||
         (host.identity_id && blocked("identities", *host.identity_id));
}

std::expected<void, Error> Store::write_paused_fingerprints(const Replica& replica) {
  auto db = impl_->write_db();
  // The pins and the replica are written in one transaction, so that the stored sync state cannot
  // disagree with the pins kept on account of it.
  auto done = in_transaction(*db, [&]() -> std::expected<void, Error> {
    if (auto r = known_hosts::retain_shared_pins(*db, core::cloud::replica_view(replica)); !r) return r;
    return cloud::set(*db, cloud::kReplicaKind, cloud::kReplicaId, replica);
  });
  if (!done) return done;
  impl_->changed("known_hosts");
  return {};
}

// Turns synced secrets back into local ones. All identity envelopes are opened before the first
// keychain write, the rows are removed after the writes, and the key is forgotten last. A failure
// inside the transaction returns before the key slot is touched, so signing out can be tried
// again.
std::expected<void, Error> Store::detach_cloud(const Replica& replica, const Key* key) {
  {
    auto db = impl_->write_db();
    auto done = in_transaction(*db, [&]() -> std::expected<void, Error> {
      auto sealed = rows::of_kind(*db, cloud::kSecretsKind);
      if (!sealed) return std::unexpected(std::move(sealed.error()));
      std::vector<std::pair<std::string, platform::SecretBuffer>> secrets;
      for (const auto& [id, text] : *sealed) {
        auto envelope = json::read_text<core::cloud::Envelope>(text);
        if (!envelope) return std::unexpected(Error(std::move(envelope.error())));
        // Tested inside the loop, so this step demands a key only when there is at least one
        // sealed secret to open.
        if (key == nullptr) return std::unexpected(Error("Unlock the vault before signing out"));
        auto opened = envelope->open_with_aad(*key, aad(core::cloud::item_id("identities", id)));
        if (!opened) return std::unexpected(Error(std::move(opened.error())));
        secrets.emplace_back(id, std::move(*opened));
      }
      if (auto r = known_hosts::detach_shared_pins(*db, core::cloud::replica_view(replica)); !r) return r;
      if (auto r = cloud::resources::detach(*db, key); !r) return r;
      // Keychain writes are not undone by a rollback. The sealed rows are still there in that
      // case, and a further attempt writes the same entries again.
      for (const auto& [id, secret] : secrets)
        if (auto put = secret_put(id, text_of(secret)); !put) return std::unexpected(secret_error(put.error()));
      if (auto r = rows::remove_kind(*db, cloud::kSecretsKind); !r) return r;
      if (auto r = rows::remove(*db, "cloud_local", "signed_in"); !r) return r;
      return rows::remove(*db, cloud::kReplicaKind, cloud::kReplicaId);
    });
    if (!done) return done;
    impl_->damaged_replica.reset();
  }
  {
    // Reached only after the transaction succeeded and the writer's block has ended; the key had
    // to stay usable until the secrets were out of the store.
    std::lock_guard slot(impl_->key_mutex);
    impl_->clear_key();
  }
  (void)secret_remove(replica.key_id());
  (void)secret_remove(replica.token_id());
  impl_->changed("identities");
  return {};
}

// Drops the sync state but keeps each identity whose secret can still be had on this device. The
// candidates are the identities in the replica's base and those with a sealed secret; an identity
// in neither set is purely local and is not touched.
std::expected<void, Error> Store::finish_cloud_reset(const Replica& replica) {
  // A key at hand turns sealed copies into keychain entries first, so that
  // only identities whose one secret no key opens are dropped.
  std::optional<Key> key;
  if (auto active = active_cloud_key(replica)) key = std::move(*active);
  std::set<std::string> dropped;
  {
    auto db = impl_->write_db();
    auto done = in_transaction(*db, [&]() -> std::expected<void, Error> {
      std::set<std::string> ids;
      for (const auto& [id, change] : replica.base) {
        // A base entry without a value carries no item, so there is no local id to take from it.
        if (!change.value) continue;
        auto item = json::read<core::cloud::Item>(*change.value);
        if (item && item->kind == "identities") ids.insert(item->local_id);
      }
      auto sealed = rows::ids_of(*db, cloud::kSecretsKind);
      if (!sealed) return std::unexpected(std::move(sealed.error()));
      // Added to those from the base because a sealed row can exist without a base entry, above
      // all when the replica is damaged and its base is empty.
      ids.insert(sealed->begin(), sealed->end());
      for (const auto& id : ids) {
        auto envelope = cloud::read<core::cloud::Envelope>(*db, cloud::kSecretsKind, id);
        if (!envelope) return std::unexpected(std::move(envelope.error()));
        bool kept = false;
        // An envelope that does not open is not an error here, unlike in detach_cloud: `kept`
        // stays false and the identity is dropped, since a reset has to finish without the right
        // key too.
        if (*envelope && key) {
          if (auto opened = (*envelope)->open_with_aad(*key, aad(core::cloud::item_id("identities", id)))) {
            if (auto put = secret_put(id, text_of(*opened)); !put) return std::unexpected(secret_error(put.error()));
            kept = true;
          }
        }
        // The keychain is consulted only where no sealed copy exists. So an identity known from
        // the base whose secret is in the keychain stays, one with a sealed copy that did not open
        // goes, and one with no secret anywhere goes as well.
        if (!kept && !*envelope) {
          auto secret = cloud::sync_keychain_secret(id);
          if (!secret) return std::unexpected(std::move(secret.error()));
          kept = secret->has_value();
        }
        if (!kept) {
          // Only noted here: the keychain entry must outlive the transaction, because a rollback
          // brings the identity's row back but could not restore a deleted secret.
          dropped.insert(id);
          if (auto r = rows::remove(*db, "identities", id); !r) return r;
        }
        // The sealed copy goes in both cases: either its secret has just been moved to the
        // keychain, or no key opens it.
        if (auto r = rows::remove(*db, cloud::kSecretsKind, id); !r) return r;
        if (!kept)
          if (auto r = rows::remove(*db, cloud::kPendingKind, id); !r) return r;
      }
      if (auto r = rows::remove_kind(*db, "known_hosts"); !r) return r;
      if (auto r = cloud::resources::reset(*db); !r) return r;
      return rows::remove(*db, cloud::kReplicaKind, cloud::kReplicaId);
    });
    if (!done) return done;
    impl_->damaged_replica.reset();
    impl_->changed("identities");
  }
  {
    std::lock_guard slot(impl_->key_mutex);
    impl_->clear_key();
  }
  (void)secret_remove(replica.key_id());
  (void)secret_remove(replica.token_id());
  // Runs after the commit, and a failed removal is ignored: the identity's row is already gone, so
  // the reset still counts as done.
  for (const auto& id : dropped) (void)secret_remove(id);
  return {};
}

std::expected<void, Error> Store::reset_incompatible_vault() {
  // At start nothing is deleted: a vault this build cannot read stays
  // locked (active_cloud_key refuses it) until the user signs out or
  // resets, since its identities' secrets may exist nowhere else. A row
  // that does not read at all stays too, so that no service but sync is
  // held up by it.
  auto db = impl_->write_db();
  auto damaged = damaged_row(*db);
  if (!damaged) return std::unexpected(Error(unreadable_replica(damaged.error().message())));
  // The old note is dropped before the row is judged, so that it does not outlive a row that reads
  // again.
  impl_->damaged_replica.reset();
  if (!*damaged) return {};
  std::string message = unreadable_replica((*damaged)->reason) + ".";
  // An in-memory database has no directory to put a copy in, so its message leaves that sentence
  // out.
  if (impl_->path != ":memory:") {
    auto copy = copy_aside(impl_->path.parent_path(), (*damaged)->bytes);
    if (!copy)
      return std::unexpected(Error(unreadable_replica((*damaged)->reason) +
                                   ", and no copy of it could be written: " + copy.error().message()));
    message += " A copy of it is kept at " + copy->string() + ".";
  }
  // Set only once the copy exists. When it cannot be written, the call fails above and no note is
  // left that points to it.
  impl_->damaged_replica = message + " Reset sync to start it over.";
  return {};
}

std::optional<std::string> Store::damaged_replica() const {
  auto db = impl_->write_db();
  // Taken under the writer, as are the changes to this note elsewhere, and returned as a copy that
  // stays valid after the writer is released.
  return impl_->damaged_replica;
}

std::expected<void, Error> Store::reset_damaged_replica() {
  {
    // The writer is taken in a block of its own and let go at its end, because finish_cloud_reset
    // takes it again.
    auto db = impl_->write_db();
    auto damaged = damaged_row(*db);
    if (!damaged) return std::unexpected(std::move(damaged.error()));
    // A row that reads is refused, as the reset below passes an empty replica: the identities in
    // the real base and the account's key and token would be passed over.
    if (!*damaged) return std::unexpected(Error("The stored sync record reads; reset it with its workspace"));
  }
  // Nothing of the replica is known: no base, no account and so no key;
  // sealed secrets that only the lost vault opened go with the reset.
  return finish_cloud_reset(Replica{});
}

}  // namespace tarno::core::storage
