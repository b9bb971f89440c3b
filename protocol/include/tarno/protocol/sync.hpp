#pragma once
// The records of the cloud sync service: what a commit sends, what the
// commit, change feed and snapshot answers hold, the per-record `Change`
// and `Mutation` that the replica keeps, the six sync categories, and the
// vault records that carry the wrapped vault key.
//
// Written compactly, keys in the order declared, every field present (an
// absent optional as null). `Change`, `Mutation`, `VaultFormat` and
// `VaultEnvelope` refuse unknown keys; the answers of the service skip
// them. Bodies of the service are read with `read_body`: one JSON value,
// only whitespace around it, at most 128 levels deep.
#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tarno/json/record.hpp"
#include "tarno/platform/random.hpp"

namespace tarno::protocol::sync {

// A UUID held as its 16 bytes (RFC 4122 order), written hyphenated in lower
// case and read from any standard text form.
struct Uuid {
  platform::Uuid bytes{};

  static std::optional<Uuid> parse(std::string_view text);
  static Uuid random();
  std::string text() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// ---- Categories ----

enum class Category { hosts, groups, credentials, host_fingerprints, databases, remote_logs };

constexpr auto json_enum(json::tag<Category>) {
  using enum Category;
  return json::enumeration<Category>("Category", {{hosts, "hosts"},
                                                  {groups, "groups"},
                                                  {credentials, "credentials"},
                                                  {host_fingerprints, "host_fingerprints"},
                                                  {databases, "databases"},
                                                  {remote_logs, "remote_logs"}});
}

inline constexpr std::array<Category, 6> kCategories{Category::hosts,       Category::groups,
                                                     Category::credentials, Category::host_fingerprints,
                                                     Category::databases,   Category::remote_logs};

std::string_view name(Category category);
// The category of a store kind, matched exactly; none for a kind that never syncs.
std::optional<Category> for_kind(std::string_view kind);
// The wire names joined by "," in the order given; "none" for none.
std::string category_list(const std::vector<Category>& categories);
std::string category_list(const std::set<Category>& categories);

}  // namespace tarno::protocol::sync

namespace tarno::json {

template <>
struct Codec<protocol::sync::Uuid> {
  using type = protocol::sync::Uuid;
  static bool read(const Value& v, type& out, std::string& error);
  static void write(std::string& out, const type& v);
  static Value to_value(const type& v) { return Value(v.text()); }
  static Value schema(SchemaGenerator&) { return Value{{"type", "string"}, {"format", "uuid"}}; }
};

// Maps keyed by UUID text: written in ascending byte order; a key that is no
// UUID fails the map, and of two keys naming one UUID the later read wins.
template <class T>
struct Codec<std::map<protocol::sync::Uuid, T>> {
  using inner = Codec<T>;
  using type = std::map<protocol::sync::Uuid, typename inner::type>;
  template <class V>
  static bool read(V& v, type& out, std::string& error) {
    const auto* object = v.template get_ptr<const Value::object_t*>();
    if (object == nullptr) return detail::fail(error, texts::invalid_type(v, "a map"));
    out.clear();
    for (const auto& [key, item] : *object) {
      protocol::sync::Uuid id;
      if (!Codec<protocol::sync::Uuid>::read(Value(key), id, error)) return false;
      typename inner::type value{};
      if (!inner::read(item, value, error)) return false;
      out.insert_or_assign(id, std::move(value));
    }
    return true;
  }
  static void write(std::string& out, const type& v) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : v) {
      if (!first) out += ',';
      first = false;
      write_string(out, key.text());
      out += ':';
      inner::write(out, item);
    }
    out += '}';
  }
  static Value to_value(const type& v) {
    Value object = Value::object();
    for (const auto& [key, item] : v) object[key.text()] = inner::to_value(item);
    return object;
  }
  static Value schema(SchemaGenerator& gen) {
    return Value{{"type", "object"}, {"additionalProperties", gen.subschema<T>()}};
  }
};

// Maps keyed by category: written in category order.
template <class T>
struct Codec<std::map<protocol::sync::Category, T>> {
  using inner = Codec<T>;
  using type = std::map<protocol::sync::Category, typename inner::type>;
  template <class V>
  static bool read(V& v, type& out, std::string& error) {
    const auto* object = v.template get_ptr<const Value::object_t*>();
    if (object == nullptr) return detail::fail(error, texts::invalid_type(v, "a map"));
    out.clear();
    for (const auto& [key, item] : *object) {
      protocol::sync::Category category{};
      if (!Codec<protocol::sync::Category>::read(Value(key), category, error)) return false;
      typename inner::type value{};
      if (!inner::read(item, value, error)) return false;
      out.insert_or_assign(category, std::move(value));
    }
    return true;
  }
  static void write(std::string& out, const type& v) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : v) {
      if (!first) out += ',';
      first = false;
      write_string(out, protocol::sync::name(key));
      out += ':';
      inner::write(out, item);
    }
    out += '}';
  }
  static Value to_value(const type& v) {
    Value object = Value::object();
    for (const auto& [key, item] : v) object[std::string(protocol::sync::name(key))] = inner::to_value(item);
    return object;
  }
  static Value schema(SchemaGenerator& gen) {
    return Value{{"type", "object"}, {"additionalProperties", gen.subschema<T>()}};
  }
};

// A set of categories: an array of names, duplicates collapsing, written in
// category order.
template <>
struct Codec<std::set<protocol::sync::Category>> {
  using type = std::set<protocol::sync::Category>;
  static bool read(const Value& v, type& out, std::string& error);
  static void write(std::string& out, const type& v);
  static Value to_value(const type& v);
  static Value schema(SchemaGenerator& gen) {
    return Value{{"type", "array"}, {"items", gen.subschema<protocol::sync::Category>()}};
  }
};

}  // namespace tarno::json

namespace tarno::protocol::sync {

// ---- Records of the exchange ----

struct Change {
  Uuid id;
  std::int64_t version = 0;
  // The sync item; none when the record is deleted.
  std::optional<json::Value> value;

  friend bool operator==(const Change&, const Change&) = default;
  friend constexpr auto json_record(json::tag<Change>) {
    return json::record<Change>("Change", json::field("id", &Change::id), json::field("version", &Change::version),
                                json::field("value", &Change::value));
  }
};

struct Mutation {
  Uuid operation_id;
  Uuid id;
  std::int64_t base_version = 0;
  std::optional<json::Value> value;

  friend bool operator==(const Mutation&, const Mutation&) = default;
  friend constexpr auto json_record(json::tag<Mutation>) {
    return json::record<Mutation>(
        "Mutation", json::field("operation_id", &Mutation::operation_id), json::field("id", &Mutation::id),
        json::field("base_version", &Mutation::base_version), json::field("value", &Mutation::value));
  }
};

struct Commit {
  Uuid generation;
  Uuid epoch;
  // The replica's observed head.
  std::int64_t cursor = 0;
  std::vector<Mutation> mutations;

  friend constexpr auto json_record(json::tag<Commit>) {
    return json::record<Commit>("Commit", json::field("generation", &Commit::generation),
                                json::field("epoch", &Commit::epoch), json::field("cursor", &Commit::cursor),
                                json::field("mutations", &Commit::mutations));
  }
};

struct Committed {
  std::vector<Change> changes;

  friend constexpr auto json_record(json::tag<Committed>) {
    return json::record<Committed>("Committed", json::field("changes", &Committed::changes)).ignore_unknown();
  }
};

struct Conflict {
  Uuid id;
  std::optional<Change> current;

  friend constexpr auto json_record(json::tag<Conflict>) {
    return json::record<Conflict>("Conflict", json::field("id", &Conflict::id),
                                  json::field("current", &Conflict::current))
        .ignore_unknown();
  }
};

struct Snapshot {
  bool known_hosts = false;
  bool extended_sync = false;
  std::uint32_t max_vault_format = 0;
  Uuid generation;
  Uuid epoch;
  std::int64_t cursor = 0;
  std::optional<std::int64_t> vault_version;
  std::int64_t head = 0;
  std::vector<Change> changes;

  friend constexpr auto json_record(json::tag<Snapshot>) {
    return json::record<Snapshot>("Snapshot", json::field("known_hosts", &Snapshot::known_hosts).or_default(false),
                                  json::field("extended_sync", &Snapshot::extended_sync).or_default(false),
                                  json::field("max_vault_format", &Snapshot::max_vault_format).or_default(0u),
                                  json::field("generation", &Snapshot::generation),
                                  json::field("epoch", &Snapshot::epoch), json::field("cursor", &Snapshot::cursor),
                                  json::field("vault_version", &Snapshot::vault_version),
                                  json::field("head", &Snapshot::head), json::field("changes", &Snapshot::changes))
        .ignore_unknown();
  }
};

// ---- Vault records ----

enum class VaultKdf { argon2id };

constexpr auto json_enum(json::tag<VaultKdf>) {
  return json::enumeration<VaultKdf>("VaultKdf", {{VaultKdf::argon2id, "argon2id"}});
}

using Salt = std::array<std::uint8_t, 16>;

std::expected<Salt, std::string> read_salt(const json::Value& value);
void write_salt(std::string& out, const Salt& salt);
json::Value salt_value(const Salt& salt);

struct VaultFormat {
  std::uint32_t version = 3;
  VaultKdf kdf = VaultKdf::argon2id;
  Salt salt{};
  std::uint32_t memory_kib = 65'536;
  std::uint32_t iterations = 3;
  std::uint32_t parallelism = 1;

  // Version 3, 64 to 256 MiB, 3 to 6 passes, 1 to 4 lanes.
  bool is_supported() const;
  // version, KDF id 1, salt, memory, passes, lanes; integers big-endian.
  std::array<std::uint8_t, 33> authenticated_bytes() const;

  // The KDF has one value, so it takes no part.
  friend bool operator==(const VaultFormat& a, const VaultFormat& b) {
    return a.version == b.version && a.memory_kib == b.memory_kib && a.iterations == b.iterations &&
           a.parallelism == b.parallelism && a.salt == b.salt;
  }

  friend constexpr auto json_record(json::tag<VaultFormat>) {
    return json::record<VaultFormat>(
        "VaultFormat", json::field("version", &VaultFormat::version), json::field("kdf", &VaultFormat::kdf),
        json::field("salt", &VaultFormat::salt).read_with(&read_salt).write_with(&write_salt).value_with(&salt_value),
        json::field("memory_kib", &VaultFormat::memory_kib), json::field("iterations", &VaultFormat::iterations),
        json::field("parallelism", &VaultFormat::parallelism));
  }
};

inline constexpr std::uint32_t kVaultFormatVersion = 3;

struct VaultEnvelope {
  std::string nonce;
  std::string ciphertext;
  std::optional<VaultFormat> format;

  std::uint32_t format_version() const { return format ? format->version : 1; }

  friend bool operator==(const VaultEnvelope&, const VaultEnvelope&) = default;
  friend constexpr auto json_record(json::tag<VaultEnvelope>) {
    return json::record<VaultEnvelope>("VaultEnvelope", json::field("nonce", &VaultEnvelope::nonce),
                                       json::field("ciphertext", &VaultEnvelope::ciphertext),
                                       json::field("format", &VaultEnvelope::format).omit_if_none());
  }
};

struct Vault {
  Uuid generation;
  Uuid epoch;
  std::int64_t version = 0;
  std::uint32_t max_vault_format = 0;
  VaultEnvelope envelope;

  friend constexpr auto json_record(json::tag<Vault>) {
    return json::record<Vault>("Vault", json::field("generation", &Vault::generation),
                               json::field("epoch", &Vault::epoch), json::field("version", &Vault::version),
                               json::field("max_vault_format", &Vault::max_vault_format).or_default(0u),
                               json::field("envelope", &Vault::envelope))
        .ignore_unknown();
  }
};

struct UpdateVault {
  Uuid generation;
  Uuid epoch;
  std::int64_t base_version = 0;
  VaultEnvelope envelope;
  std::string public_key;
  std::string signature;

  friend constexpr auto json_record(json::tag<UpdateVault>) {
    return json::record<UpdateVault>(
        "UpdateVault", json::field("generation", &UpdateVault::generation), json::field("epoch", &UpdateVault::epoch),
        json::field("base_version", &UpdateVault::base_version), json::field("envelope", &UpdateVault::envelope),
        json::field("public_key", &UpdateVault::public_key), json::field("signature", &UpdateVault::signature));
  }
};

struct VaultReset {
  Uuid generation;
  Uuid epoch;
  Uuid replacement;

  friend constexpr auto json_record(json::tag<VaultReset>) {
    return json::record<VaultReset>("VaultReset", json::field("generation", &VaultReset::generation),
                                    json::field("epoch", &VaultReset::epoch),
                                    json::field("replacement", &VaultReset::replacement));
  }
};

// A whole answer body of the service: one JSON value with only whitespace
// around it, at most 128 levels deep.
template <class T>
std::expected<T, std::string> read_body(std::string_view body) {
  return json::read_text<T>(body);
}

}  // namespace tarno::protocol::sync
