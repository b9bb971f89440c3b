// Protected resources: sealed whole, opened and checked, applied, and their
// cached credentials dropped or handed to the keychain.
#include "resources.hpp"

#include "../../storage/rows.hpp"
#include "tarno/core/logs/logs.hpp"
#include "tarno/core/logs/portable.hpp"
#include "tarno/core/storage/record_transaction.hpp"
#include "tarno/core/storage/secrets.hpp"
#include "tarno/json/parse.hpp"
#include "tarno/json/write.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/protocol/database.hpp"
#include "tarno/protocol/redis.hpp"

namespace tarno::core::storage::cloud::resources {

namespace {

// The item's id goes into the seal as associated data, so an envelope opens only under the id it
// was sealed for; one moved to another item fails to open.
ByteView aad(const Uuid& id) { return ByteView(id.bytes.data(), id.bytes.size()); }

// A borrowed view: the buffer must outlive it, which is why callers that keep the text make a
// string of it first.
std::string_view text_of(const platform::SecretBuffer& buffer) { return {buffer.data(), buffer.size()}; }

struct RedisCredentials {
  std::optional<std::string> password;
  std::optional<std::string> client_key_pem;

  friend constexpr auto json_record(json::tag<RedisCredentials>) {
    return json::record<RedisCredentials>("Credentials", json::field("password", &RedisCredentials::password),
                                          json::field("client_key_pem", &RedisCredentials::client_key_pem))
        .ignore_unknown();
  }
};

template <class T>
std::expected<T, Error> read_value(const json::Value& value) {
  auto out = json::read<T>(value);
  if (!out) return std::unexpected(cloud_error(std::move(out.error())));
  return std::move(*out);
}

// A log source's validation fails with either plain text or a ready RPC error; the latter passes
// through with its own details.
Error from_variant(std::variant<std::string, protocol::RpcError> error) {
  if (auto* text = std::get_if<std::string>(&error)) return cloud_error(std::move(*text));
  return Error(std::move(std::get<protocol::RpcError>(error)));
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Overwrites the characters but leaves the length, so an optional credential still counts as
// present after a wipe though its value is gone.
void wipe(std::string& text) { platform::secure_wipe(text.data(), text.size()); }

// The record transaction over the connection, for the log catalog's merge.
class Rows final : public RecordTransaction {
 public:
  // Begins and commits nothing: what the merge writes belongs to whatever transaction is open on
  // the caller's connection.
  explicit Rows(sqlite::Connection& db) : db_(db) {}
  std::expected<std::optional<json::Value>, protocol::Error> read(std::string_view kind, std::string_view id) override {
    auto text = rows::get(db_, kind, id);
    if (!text) return std::unexpected(std::move(text.error()));
    // No row is an empty optional and not an error; a row whose text does not parse is an error.
    if (!*text) return std::optional<json::Value>();
    auto value = json::parse(**text);
    if (!value) return std::unexpected(protocol::Error(std::move(value.error().message)));
    return std::optional<json::Value>(std::move(*value));
  }
  std::expected<void, protocol::Error> set(std::string_view kind, std::string_view id,
                                           const json::Value& value) override {
    return rows::put(db_, kind, id, json::write(value));
  }

 private:
  sqlite::Connection& db_;
};

}  // namespace

// The empty result also serves as a test: collection refuses an account name on such a kind, and
// applying refuses the kind once log sources are dealt with.
std::string_view credential_prefix(std::string_view kind) {
  if (kind == "redis_profiles") return "redis:";
  if (kind == "database_profiles") return "database:";
  return {};
}

// Three outcomes: an error for a record that does not read or check, an empty optional for a
// database profile without a server, and otherwise the record as its type writes it out. Both
// collecting and opening pass through here, so their configurations can be compared directly.
std::expected<std::optional<json::Value>, Error> normalize(std::string_view kind, const json::Value& value) {
  if (kind == "redis_profiles") {
    auto profile = read_value<protocol::redis::RedisProfile>(value);
    if (!profile) return std::unexpected(std::move(profile.error()));
    // The account name means something only to this store, since applying makes up a new one, so
    // it must not travel or make equal profiles differ.
    profile->credential_id.reset();
    if (auto valid = profile->validate(); !valid) return std::unexpected(Error(std::move(valid.error())));
    return std::optional<json::Value>(json::to_value(*profile));
  }
  if (kind == "database_profiles") {
    auto profile = read_value<protocol::database::DatabaseProfile>(value);
    if (!profile) return std::unexpected(std::move(profile.error()));
    // Tested ahead of validation, so a profile without a server is passed over and not reported as
    // invalid.
    if (!profile->server()) return std::optional<json::Value>{};
    profile->credential_id.reset();
    if (auto valid = profile->validate(); !valid) return std::unexpected(Error(std::move(valid.error())));
    return std::optional<json::Value>(json::to_value(*profile));
  }
  if (kind == "remote_log_sources") {
    auto source = read_value<logs::PortableRemoteSource>(value);
    if (!source) return std::unexpected(std::move(source.error()));
    if (auto valid = source->validate(); !valid) return std::unexpected(from_variant(std::move(valid.error())));
    return std::optional<json::Value>(json::to_value(*source));
  }
  return std::unexpected(cloud_error("Unknown protected resource"));
}

// Returns a resource only if the item decrypts, its configuration normalizes, the sealed record
// carries the item's local id and the credential fits its kind. The other functions rely on these
// checks and do not repeat them.
std::expected<ProtectedResource, Error> open(const Uuid& id, const Item& item, const Key& key) {
  if (!item.data.is_null()) return std::unexpected(condition("a protected item's data is null"));
  if (!item.secret) return std::unexpected(cloud_error("Missing encrypted configuration"));
  auto text = item.secret->open_with_aad(key, aad(id));
  if (!text) return std::unexpected(cloud_error(std::move(text.error())));
  auto resource = json::read_text<ProtectedResource>(text_of(*text));
  if (!resource) return std::unexpected(cloud_error(std::move(resource.error())));
  // The pointer reaches into the configuration, so it has to be used before the member is erased
  // below. A null member is accepted and dropped; a name is refused, because it would point at an
  // account of some other store.
  const auto* credential_id = resource->configuration.is_object() ? &resource->configuration["credential_id"] : nullptr;
  if (credential_id && !credential_id->is_null())
    return std::unexpected(condition("a protected configuration names no credential account"));
  if (resource->configuration.is_object()) resource->configuration.erase("credential_id");
  auto normalized = normalize(item.kind, resource->configuration);
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  // Nothing came back, so this is a database profile without a server, which has no place in a
  // synced item.
  if (!*normalized) return std::unexpected(cloud_error("The record refers to a local resource"));
  resource->configuration = std::move(**normalized);
  // A log source keeps its id and name one level down, under "source"; the profiles keep them at
  // the top.
  const json::Value& holder =
      item.kind == "remote_log_sources" ? resource->configuration["source"] : resource->configuration;
  // The local id stands outside the envelope and the record's own id inside it. Requiring both to
  // agree keeps a record from landing in another's row: an item with local id "a" that seals a
  // record with id "b" is refused.
  const auto record_id = holder.is_object() && holder.contains("id") ? holder["id"] : json::Value();
  if (!record_id.is_string() || record_id.get<std::string>() != item.local_id)
    return std::unexpected(
        condition("the record's id " + json::write(record_id) + " is the local id " + json::write(item.local_id)));
  if (resource->credential) {
    const std::string& credential = *resource->credential;
    if (item.kind == "database_profiles") {
      // The limits are inclusive: 1 and 4096 bytes pass, 0 and 4097 do not. A profile without a
      // password has no credential at all, not an empty one.
      if (credential.empty() || credential.size() > 4096 || has_nul(credential))
        return std::unexpected(condition("a database secret has 1 to 4096 bytes without NUL"));
    } else if (item.kind == "redis_profiles") {
      auto credentials = json::read_text<RedisCredentials>(credential);
      if (!credentials) return std::unexpected(cloud_error(std::move(credentials.error())));
      bool ok = true;
      // Unlike a database secret, a Redis password may be empty. The verdict is taken before the
      // wipe and only acted on after both fields are overwritten, so a refusal leaves neither
      // parsed copy behind.
      if (credentials->password) {
        ok = credentials->password->size() <= 4096 && !has_nul(*credentials->password);
        wipe(*credentials->password);
      }
      if (credentials->client_key_pem) {
        // Keeps a failed password check failed, whatever the size of the key.
        ok = ok && credentials->client_key_pem->size() <= protocol::redis::kMaxPemBytes;
        wipe(*credentials->client_key_pem);
      }
      if (!ok) return std::unexpected(condition("a Redis credential stays within its limits"));
    } else {
      return std::unexpected(cloud_error("Unexpected credential for a log source"));
    }
  }
  return std::move(*resource);
}

// The cached envelope is the item's own, stored unchanged when it was applied, so it opens with
// the id of that item and not with the account name. A resource without a credential is an error
// here, though it is fine in an item.
std::expected<platform::SecretBuffer, Error> open_cached(const CachedProfileSecret& cached, const Key& key) {
  auto text = cached.envelope.open_with_aad(key, aad(cached.object));
  if (!text) return std::unexpected(cloud_error(std::move(text.error())));
  auto resource = json::read_text<ProtectedResource>(text_of(*text));
  if (!resource) return std::unexpected(cloud_error(std::move(resource.error())));
  if (!resource->credential) return std::unexpected(cloud_error("Missing password"));
  platform::SecretBuffer out(*resource->credential);
  // The buffer is filled first; wiping earlier would hand back overwritten bytes.
  wipe(*resource->credential);
  return out;
}

// Identical fields settle it without decrypting. Otherwise both items are opened, since different
// envelopes may hold the same content. An item that does not open makes the answer false, not an
// error, so the caller treats the two as different.
bool equivalent(const Uuid& id, const Item& a, const Item& b, const Key& key) {
  if (a.kind == b.kind && a.local_id == b.local_id && a.data == b.data && a.secret == b.secret) return true;
  auto first = open(id, a, key);
  if (!first) return false;
  auto second = open(id, b, key);
  if (!second) return false;
  return first->configuration == second->configuration && first->credential == second->credential;
}

// Only a missing or non-text name falls back to the local id; an item that does not open is
// reported as an error.
std::expected<std::string, Error> label(const Uuid& id, const Item& item, const Key& key) {
  auto resource = open(id, item, key);
  if (!resource) return std::unexpected(std::move(resource.error()));
  const json::Value& holder =
      item.kind == "remote_log_sources" ? resource->configuration["source"] : resource->configuration;
  if (holder.is_object() && holder.contains("name") && holder["name"].is_string())
    return holder["name"].get<std::string>();
  return item.local_id;
}

// Builds the item for one local record, or gives back the replica's old one when nothing changed
// or the record cannot be judged. The result is empty if that old item does not exist either.
std::expected<std::optional<Item>, Error> collect_item(sqlite::Connection& db, const Replica& replica, const Key& key,
                                                       std::string_view kind, std::string_view local_id,
                                                       const json::Value& value) {
  const Uuid id = core::cloud::item_id(kind, local_id);
  auto old = old_item(replica, id);
  auto configuration = normalize(kind, value);
  if (!configuration) return std::unexpected(std::move(configuration.error()));
  if (!*configuration) return old;
  std::optional<std::string> credential;
  const json::Value* account = value.is_object() && value.contains("credential_id") ? &value["credential_id"] : nullptr;
  if (account && account->is_string()) {
    const std::string name = account->get<std::string>();
    const auto prefix = credential_prefix(kind);
    if (prefix.empty() || !name.starts_with(prefix))
      return std::unexpected(condition("a credential account begins with its kind's prefix"));
    // A credential that came from the cloud is still sealed in the store, so that row is tried
    // first and the keychain only when there is none.
    auto cached = read<CachedProfileSecret>(db, kProfileSecretsKind, name);
    if (!cached) return std::unexpected(std::move(cached.error()));
    if (*cached) {
      auto secret = open_cached(**cached, key);
      if (!secret) return std::unexpected(std::move(secret.error()));
      credential = std::string(text_of(*secret));
    } else {
      auto secret = sync_keychain_secret(name);
      if (!secret) return std::unexpected(std::move(secret.error()));
      // The profile names an account the keychain does not hold. Sealing it now would replace the
      // synced credential with none, so the old item stays.
      if (!*secret) return old;
      credential = std::string(text_of(**secret));
    }
  }
  if (old) {
    // Compares the opened content and returns the old item with its old envelope, so an unchanged
    // record does not look edited. An old item that fails to open is no error: the record is
    // sealed afresh.
    auto opened = open(id, *old, key);
    if (opened && opened->configuration == **configuration && opened->credential == credential) {
      if (credential) wipe(*credential);
      return old;
    }
  }
  std::string text;
  text.reserve(128);
  json::write_to(text, ProtectedResource{std::move(**configuration), credential});
  if (credential) wipe(*credential);
  auto envelope = Envelope::seal_with_aad(key, aad(id), text);
  // Wiped before the result is checked, so the plain text goes whether or not sealing worked.
  wipe(text);
  if (!envelope) return std::unexpected(cloud_error(std::move(envelope.error())));
  Item item{std::string(kind), std::string(local_id), json::Value(), std::move(*envelope)};
  // Measures the whole item as written, envelope and ids included, not just the secret; exactly
  // 786432 bytes still passes.
  if (json::write(item).size() > kMaxItemBytes)
    return std::unexpected(cloud_error("Encrypted configuration exceeds the sync record limit"));
  return std::optional<Item>(std::move(item));
}

// Adds to or erases from the given items only for the categories the replica syncs. An error
// leaves them partly updated, and a null held_back just means nobody is told which records were
// set aside.
std::expected<void, Error> collect(sqlite::Connection& db, const Replica& replica, const Key& key, Items& items,
                                   HeldBack* held_back) {
  using protocol::sync::Category;
  const auto put = [&](std::string_view kind, std::string_view local_id,
                       const json::Value& value) -> std::expected<void, Error> {
    const Uuid id = core::cloud::item_id(kind, local_id);
    // A record that does not read or check is held back; a keychain,
    // sealing or store failure stops the collection.
    const auto hold = [&] {
      // Taken out of the items and noted with its category, so that the absence can be told apart
      // from a deletion.
      items.erase(id);
      if (held_back) held_back->insert_or_assign(id, *protocol::sync::for_kind(kind));
      return std::expected<void, Error>();
    };
    // Building the item normalizes again, but there a failure would stop the whole collection.
    // Checking first confines a bad record to itself.
    if (auto normalized = normalize(kind, value); !normalized) return hold();
    const json::Value* account =
        value.is_object() && value.contains("credential_id") ? &value["credential_id"] : nullptr;
    if (account && account->is_string() &&
        (credential_prefix(kind).empty() || !account->get<std::string>().starts_with(credential_prefix(kind))))
      return hold();
    auto item = collect_item(db, replica, key, kind, local_id, value);
    if (!item) return std::unexpected(std::move(item.error()));
    // An empty result changes nothing: an entry already present under this id stays.
    if (*item) items.insert_or_assign(id, std::move(**item));
    return {};
  };
  if (replica.syncs_category(Category::databases)) {
    for (std::string_view kind : {std::string_view("database_profiles"), std::string_view("redis_profiles")}) {
      auto records = rows::of_kind(db, kind);
      if (!records) return std::unexpected(std::move(records.error()));
      for (const auto& [local_id, text] : *records) {
        auto value = json::parse(text);
        if (!value) {
          items.erase(core::cloud::item_id(kind, local_id));
          if (held_back) held_back->insert_or_assign(core::cloud::item_id(kind, local_id), Category::databases);
          continue;
        }
        if (auto r = put(kind, local_id, *value); !r) return r;
      }
    }
  }
  if (replica.syncs_category(Category::remote_logs)) {
    auto catalog = rows::get(db, logs::kCatalogKind, logs::kCatalogId);
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    // No catalog row means no log sources to collect, which is not a failure.
    if (!*catalog) return {};
    auto value = json::parse(**catalog);
    // All log sources share this one row, so text that does not parse cannot be pinned on a single
    // record and stops the collection.
    if (!value) return std::unexpected(cloud_error(std::move(value.error().message)));
    auto sources = logs::portable_remote_sources(std::optional<json::Value>(std::move(*value)));
    if (!sources) return std::unexpected(std::move(sources.error()));
    for (const auto& source : *sources)
      if (auto r = put("remote_log_sources", source.source.id, json::to_value(source)); !r) return r;
  }
  return {};
}

// The caller must hold a transaction. The old credential's row goes before the new item is opened,
// so a failure after that has to be rolled back to keep the profile and its credential together.
std::expected<void, Error> apply(sqlite::Connection& db, const Uuid& id, const Item& item, bool remove,
                                 const Key& key) {
  if (item.kind == "remote_log_sources") {
    // Left empty, it tells the merge to remove the source; a removal therefore never opens the
    // envelope.
    std::optional<logs::PortableRemoteSource> source;
    if (!remove) {
      auto resource = open(id, item, key);
      if (!resource) return std::unexpected(std::move(resource.error()));
      auto portable = read_value<logs::PortableRemoteSource>(resource->configuration);
      if (!portable) return std::unexpected(std::move(portable.error()));
      source = std::move(*portable);
    }
    Rows tx(db);
    auto merged = logs::apply_portable_remote_source(tx, item.local_id, source, &core::cloud::item_id_bytes);
    if (!merged) {
      const auto& text = merged.error().message();
      // The full catalog is recognized by the opening words of the merge's message, so a change to
      // that wording has to be made here too.
      if (text.starts_with("The log catalog would hold"))
        return std::unexpected(condition("the log catalog holds at most 128 sources and 64 parsers"));
      return merged;
    }
    return {};
  }
  const auto prefix = credential_prefix(item.kind);
  if (prefix.empty()) return std::unexpected(condition("an applied protected item has a protected kind"));
  auto local = read<json::Value>(db, item.kind, item.local_id);
  if (!local) return std::unexpected(std::move(local.error()));
  if (*local && item.kind == "database_profiles") {
    auto profile = json::read<protocol::database::DatabaseProfile>(**local);
    if (!profile) return std::unexpected(cloud_error(std::move(profile.error())));
    // A local profile without a server is not synced, so neither an incoming item nor a removal
    // under its id may touch it.
    if (!profile->server()) return {};
  }
  if (*local && (**local).is_object() && (**local).contains("credential_id") &&
      (**local)["credential_id"].is_string()) {
    const std::string account = (**local)["credential_id"].get<std::string>();
    if (account.starts_with(prefix)) {
      // An account with a cached row is dropped with that row. One without is noted in a cleanup
      // row for its kind, and nothing is deleted from the keychain here.
      auto cached = rows::exists(db, kProfileSecretsKind, account);
      if (!cached) return std::unexpected(std::move(cached.error()));
      if (*cached) {
        if (auto r = rows::remove(db, kProfileSecretsKind, account); !r) return r;
      } else if (item.kind == "database_profiles") {
        // The two cleanup kinds differ in shape: a database entry is the bare JSON string, a Redis
        // entry an object with an "account" member.
        if (auto r = rows::put(db, "database_secret_cleanup", account, json::write(account)); !r) return r;
      } else {
        json::Value entry{{"account", account}};
        if (auto r = rows::put(db, "redis_secret_cleanup", account, json::write(entry)); !r) return r;
      }
    }
  }
  if (remove) return rows::remove(db, item.kind, item.local_id);
  auto resource = open(id, item, key);
  if (!resource) return std::unexpected(std::move(resource.error()));
  if (resource->credential) {
    // Only the presence of the credential matters from here on: the item's sealed envelope is what
    // gets stored.
    wipe(*resource->credential);
    // Each apply with a credential makes a new account, such as "redis:" followed by a fresh UUID,
    // matching the prefix that collection later insists on.
    const std::string account = std::string(prefix) + platform::uuid_v4_string();
    if (auto r = set(db, kProfileSecretsKind, account, CachedProfileSecret{id, *item.secret}); !r) return r;
    resource->configuration["credential_id"] = account;
  }
  return rows::put(db, item.kind, item.local_id, json::write(resource->configuration));
}

// The profiles are updated first because the subquery finds their accounts among the cached rows;
// with those removed it would match nothing and leave profiles naming lost accounts. Profiles
// whose accounts are not cached keep them.
std::expected<void, Error> reset(sqlite::Connection& db) {
  constexpr std::string_view kClear =
      "UPDATE metadata SET data=json_set(data,'$.credential_id',NULL)\n"
      "         WHERE kind IN ('database_profiles','redis_profiles') AND json_extract(data,'$.credential_id')\n"
      "             IN (SELECT id FROM metadata WHERE kind=?1)";
  auto stmt = db.prepare(kClear);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind_text(1, kProfileSecretsKind); !r) return r;
  if (auto r = stmt->run(); !r) return r;
  return rows::remove_kind(db, kProfileSecretsKind);
}

// Moves each cached credential to the keychain under the same account name, so the profiles need
// no change. A null key is accepted when nothing is cached.
std::expected<void, Error> detach(sqlite::Connection& db, const Key* key) {
  auto cached = rows::of_kind(db, kProfileSecretsKind);
  if (!cached) return std::unexpected(std::move(cached.error()));
  for (const auto& [account, text] : *cached) {
    if (key == nullptr) return std::unexpected(cloud_error("Unlock the vault before signing out"));
    auto record = json::read_text<CachedProfileSecret>(text);
    if (!record) return std::unexpected(cloud_error(std::move(record.error())));
    auto secret = open_cached(*record, *key);
    if (!secret) return std::unexpected(std::move(secret.error()));
    if (auto put = secret_put(account, text_of(*secret)); !put) return std::unexpected(secret_error(put.error()));
  }
  // Reached only once every secret is stored. A failure partway leaves all cached rows in place,
  // and a second run puts the earlier ones again.
  return rows::remove_kind(db, kProfileSecretsKind);
}

}  // namespace tarno::core::storage::cloud::resources
