// The sync service's records: UUID text, categories, the vault format's
// salt and its authenticated bytes.
#include "tarno/protocol/sync.hpp"

namespace tarno::protocol::sync {

std::optional<Uuid> Uuid::parse(std::string_view text) {
  auto bytes = platform::parse_uuid(text);
  if (!bytes) return std::nullopt;
  return Uuid{*bytes};
}

Uuid Uuid::random() { return Uuid{platform::uuid_v4()}; }

std::string Uuid::text() const { return platform::format_uuid(bytes); }

std::string_view name(Category category) { return json::Codec<Category>::name_of(category); }

// The kinds are not the category names: "identities" belong to credentials, and two kinds share
// databases, so a category cannot be turned back into one kind. An unknown kind gives nullopt,
// which the caller has to handle.
std::optional<Category> for_kind(std::string_view kind) {
  if (kind == "hosts") return Category::hosts;
  if (kind == "groups") return Category::groups;
  if (kind == "identities") return Category::credentials;
  if (kind == "known_hosts") return Category::host_fingerprints;
  if (kind == "database_profiles" || kind == "redis_profiles") return Category::databases;
  if (kind == "remote_log_sources") return Category::remote_logs;
  return std::nullopt;
}

namespace {

// A vector is listed in its own order with any repeats, a set in its sorted order without them. An
// empty collection gives "none", not an empty string.
template <class C>
std::string joined(const C& categories) {
  std::string out;
  for (Category c : categories) {
    if (!out.empty()) out += ',';
    out += name(c);
  }
  return out.empty() ? std::string("none") : out;
}

}  // namespace

std::string category_list(const std::vector<Category>& categories) { return joined(categories); }
std::string category_list(const std::set<Category>& categories) { return joined(categories); }

// Items are read before the length is judged, so a bad item among the first 16 is reported ahead
// of a wrong length. With 17 good items the loop stops at 16, inside the salt, and the length
// error follows.
std::expected<Salt, std::string> read_salt(const json::Value& value) {
  if (!value.is_array()) return std::unexpected(json::texts::invalid_type(value, "an array of length 16"));
  const auto& items = value.get_ref<const json::Value::array_t&>();
  Salt salt{};
  for (std::size_t i = 0; i < items.size() && i < salt.size(); ++i) {
    std::string error;
    if (!json::Codec<std::uint8_t>::read(items[i], salt[i], error)) return std::unexpected(std::move(error));
  }
  if (items.size() != salt.size())
    return std::unexpected("invalid length " + std::to_string(items.size()) + ", expected an array of length 16");
  return salt;
}

void write_salt(std::string& out, const Salt& salt) {
  out += '[';
  for (std::size_t i = 0; i < salt.size(); ++i) {
    if (i != 0) out += ',';
    out += std::to_string(salt[i]);
  }
  out += ']';
}

json::Value salt_value(const Salt& salt) {
  json::Value out = json::Value::array();
  for (auto b : salt) out.push_back(b);
  return out;
}

// All bounds are inclusive: memory from 64 MiB (65536 KiB) to 256 MiB (262144 KiB), and only the
// one format version.
bool VaultFormat::is_supported() const {
  return version == kVaultFormatVersion && memory_kib >= 65'536 && memory_kib <= 262'144 && iterations >= 3 &&
         iterations <= 6 && parallelism >= 1 && parallelism <= 4;
}

// A fixed layout of 33 bytes: version at 0, the KDF at 4, salt at 5 to 20, memory at 21,
// iterations at 25 and parallelism at 29. Moving or resizing a field changes the bytes for the
// same format, so they no longer match those authenticated before.
std::array<std::uint8_t, 33> VaultFormat::authenticated_bytes() const {
  std::array<std::uint8_t, 33> out{};
  // Most significant byte first, whatever the host's order: 65536 becomes 00 01 00 00.
  auto put = [&](std::size_t at, std::uint32_t v) {
    out[at] = std::uint8_t(v >> 24);
    out[at + 1] = std::uint8_t(v >> 16);
    out[at + 2] = std::uint8_t(v >> 8);
    out[at + 3] = std::uint8_t(v);
  };
  put(0, version);
  out[4] = 1;  // argon2id, the only KDF
  for (std::size_t i = 0; i < salt.size(); ++i) out[5 + i] = salt[i];
  put(21, memory_kib);
  put(25, iterations);
  put(29, parallelism);
  return out;
}

}  // namespace tarno::protocol::sync

namespace tarno::json {

bool Codec<protocol::sync::Uuid>::read(const Value& v, type& out, std::string& error) {
  const auto* s = v.get_ptr<const Value::string_t*>();
  if (s == nullptr) return detail::fail(error, texts::invalid_type(v, "a formatted UUID string"));
  auto parsed = protocol::sync::Uuid::parse(*s);
  if (!parsed) {
    // The length only picks the message, as parsing has already failed. Lengths 32, 36, 38 and 45
    // are those of the plain, hyphenated, braced and URN forms, so there the fault is put on a
    // character or group.
    const std::size_t n = s->size();
    if (n != 32 && n != 36 && n != 38 && n != 45)
      return detail::fail(error, "UUID parsing failed: invalid length: expected length 32 for simple format, found " +
                                     std::to_string(n));
    return detail::fail(error, "UUID parsing failed: invalid character or group in " + texts::found(v));
  }
  out = *parsed;
  return true;
}

void Codec<protocol::sync::Uuid>::write(std::string& out, const type& v) {
  // The quotes go on directly, without the escaping of write_string, so the UUID text must need
  // none.
  out += '"';
  out += v.text();
  out += '"';
}

bool Codec<std::set<protocol::sync::Category>>::read(const Value& v, type& out, std::string& error) {
  const auto* array = v.get_ptr<const Value::array_t*>();
  if (array == nullptr) return detail::fail(error, texts::invalid_type(v, "a sequence"));
  // Repeated categories collapse into one. A bad item ends the reading with the earlier ones still
  // in `out`, so use it only after a true result.
  out.clear();
  for (const auto& item : *array) {
    protocol::sync::Category c{};
    if (!Codec<protocol::sync::Category>::read(item, c, error)) return false;
    out.insert(c);
  }
  return true;
}

// Written in the set's sorted order, so equal sets give equal text.
void Codec<std::set<protocol::sync::Category>>::write(std::string& out, const type& v) {
  out += '[';
  bool first = true;
  for (auto c : v) {
    if (!first) out += ',';
    first = false;
    write_string(out, protocol::sync::name(c));
  }
  out += ']';
}

Value Codec<std::set<protocol::sync::Category>>::to_value(const type& v) {
  Value out = Value::array();
  for (auto c : v) out.push_back(protocol::sync::name(c));
  return out;
}

}  // namespace tarno::json
