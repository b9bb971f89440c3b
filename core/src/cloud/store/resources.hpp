/*
 * Turns local records into sealed sync items and back. Collecting normalizes a record, looks up
 * its credential and seals both, while applying opens an item, writes its row and keeps the
 * envelope as the cached credential. Both directions share the same normalizing and opening
 * checks, which is what makes an unchanged record recognizable. The functions work on the caller's
 * connection and begin no transaction, so their several writes need one around them.
 */
#pragma once
// Database profiles, Redis profiles and remote log sources as sync items:
// the whole record and its credential sealed in the item's envelope, and
// the credentials that came from the cloud kept sealed in the store.
#include <optional>
#include <string>

#include "items.hpp"

namespace tarno::core::storage::cloud::resources {

struct ProtectedResource {
  json::Value configuration;
  // For Redis this is itself JSON text with a password and a client key; for a database it is the
  // bare secret. Log sources have none.
  std::optional<std::string> credential;

  friend constexpr auto json_record(json::tag<ProtectedResource>) {
    return json::record<ProtectedResource>("ProtectedResource",
                                           json::field("configuration", &ProtectedResource::configuration),
                                           json::field("credential", &ProtectedResource::credential).or_default());
  }
};

struct CachedProfileSecret {
  // The id of the item the envelope came from, needed as associated data to open it.
  Uuid object;
  Envelope envelope;

  friend constexpr auto json_record(json::tag<CachedProfileSecret>) {
    return json::record<CachedProfileSecret>("CachedProfileSecret", json::field("object", &CachedProfileSecret::object),
                                             json::field("envelope", &CachedProfileSecret::envelope));
  }
};

// 768 times 1024 bytes, compared with the item's written JSON.
inline constexpr std::size_t kMaxItemBytes = 786'432;

std::expected<std::optional<json::Value>, Error> normalize(std::string_view kind, const json::Value& value);
std::expected<void, Error> collect(sqlite::Connection& db, const Replica& replica, const Key& key, Items& items,
                                   HeldBack* held_back);
std::expected<std::optional<Item>, Error> collect_item(sqlite::Connection& db, const Replica& replica, const Key& key,
                                                       std::string_view kind, std::string_view local_id,
                                                       const json::Value& value);
std::expected<ProtectedResource, Error> open(const Uuid& id, const Item& item, const Key& key);
std::expected<platform::SecretBuffer, Error> open_cached(const CachedProfileSecret& cached, const Key& key);
bool equivalent(const Uuid& id, const Item& a, const Item& b, const Key& key);
std::expected<std::string, Error> label(const Uuid& id, const Item& item, const Key& key);
std::expected<void, Error> apply(sqlite::Connection& db, const Uuid& id, const Item& item, bool remove, const Key& key);
std::expected<void, Error> reset(sqlite::Connection& db);
std::expected<void, Error> detach(sqlite::Connection& db, const Key* key);

// The kind's credential account prefix; empty for log sources.
std::string_view credential_prefix(std::string_view kind);

}  // namespace tarno::core::storage::cloud::resources
