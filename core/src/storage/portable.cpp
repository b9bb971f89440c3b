// The portable configuration's export, copy and replacement on the store.
#include "tarno/core/storage/portable.hpp"

#include <utility>

#include "database_copy.hpp"
#include "groups_impl.hpp"
#include "store_impl.hpp"
#include "tarno/json/json.hpp"

namespace tarno::core::storage {
namespace {

using json::Value;

// The kinds whose records refer to a credential through credential_id.
bool holds_credential(std::string_view kind) {
  return kind == "proxies" || kind == "redis_profiles" || kind == "database_profiles";
}

// What the document must not carry out of the store. A record that is not
// an object has nothing to blank; the restore check refuses it anyway.
void blank(std::string_view kind, Value& data) {
  if (!data.is_object()) return;
  // Assigning through the key also adds it where the record lacked it, so exported records of
  // these kinds have the field in the same state.
  if (holds_credential(kind)) data["credential_id"] = nullptr;
  if (kind == "settings") data["mcp_enabled"] = false;
}

// Builds a list of objects with "data" and "id". One stored record that does not parse fails the
// export, and the error names its kind and id.
std::expected<Value, Error> export_kind(sqlite::Connection& db, std::string_view kind) {
  auto listed = rows::of_kind(db, kind);
  if (!listed) return failed(listed);
  Value items = Value::array();
  for (auto& [id, text] : *listed) {
    auto data = json::parse(text);
    if (!data)
      return std::unexpected(
          Error("The stored record " + std::string(kind) + "/" + id + " is not JSON: " + data.error().message));
    blank(kind, *data);
    Value item = Value::object();
    item["data"] = std::move(*data);
    item["id"] = std::move(id);
    items.push_back(std::move(item));
  }
  return items;
}

std::expected<void, Error> vacuum_into(sqlite::Connection& db, const std::filesystem::path& path) {
  if (auto copied = copy_database(db, path); !copied)
    return std::unexpected(
        Error("The configuration copy " + path.string() + " cannot be written: " + copied.error().message()));
  return {};
}

std::expected<void, Error> replace_kind(sqlite::Connection& db, std::string_view kind, const Value& items) {
  // The old rows go first, so an empty list clears the kind. Each later error leaves the kind half
  // replaced, which is why this must run inside a transaction.
  if (auto r = rows::remove_kind(db, kind); !r) return r;
  if (!items.is_array()) return std::unexpected(Error("The restored " + std::string(kind) + " are not a list"));
  for (const Value& item : items) {
    auto id = item.find("id");
    if (id == item.end() || !id->is_string())
      return std::unexpected(Error("A restored item of " + std::string(kind) + " has no text id"));
    auto data = item.find("data");
    // An item without data is stored as JSON null and not refused.
    const std::string text = data == item.end() ? std::string("null") : json::write(*data);
    if (auto r = rows::insert(db, kind, id->get_ref<const std::string&>(), text); !r) return r;
  }
  return check_quota(db, kind);
}

}  // namespace

// The document maps each portable kind to its list under "entries", beside the format name and
// version. A kind without rows still appears, as an empty list, because portable_restore()
// requires every kind to be present.
std::expected<Value, Error> portable_export(Store& store) {
  auto db = store.impl().write_db();
  Value entries = Value::object();
  for (auto kind : kPortableKinds) {
    auto items = export_kind(*db, kind);
    if (!items) return failed(items);
    entries[std::string(kind)] = std::move(*items);
  }
  Value document = Value::object();
  document["entries"] = std::move(entries);
  document["format"] = std::string(kPortableFormat);
  document["version"] = 1;
  return document;
}

// Copies the database as it is: blanking applies to the exported document, not to this copy.
std::expected<void, Error> consistent_backup(Store& store, const std::filesystem::path& path) {
  auto db = store.impl().write_db();
  return vacuum_into(*db, path);
}

std::expected<void, Error> portable_restore(Store& store, const Value& entries, bool legacy_groups,
                                            const std::filesystem::path& backup) {
  auto& impl = store.impl();
  auto db = impl.write_db();
  // The copy is made before anything is replaced, and a failed copy ends the restore with the
  // store unchanged.
  if (auto copied = vacuum_into(*db, backup); !copied) return copied;
  auto replaced = in_transaction(*db, [&]() -> std::expected<void, Error> {
    if (!entries.is_object()) return std::unexpected(Error("The restored entries are not an object"));
    // The loop follows the known kinds, so other keys in the entries are ignored. All kinds share
    // one transaction, so a kind missing late in the loop does not leave the earlier ones replaced
    // on their own.
    for (auto kind : kPortableKinds) {
      auto items = entries.find(kind);
      if (items == entries.end()) return std::unexpected(Error("The restored entries lack " + std::string(kind)));
      if (auto r = replace_kind(*db, kind, *items); !r) return r;
    }
    // Splitting works on the stored rows, so it has to wait until every kind has been written, and
    // it belongs to the same transaction.
    if (legacy_groups) return groups::split_legacy_groups(*db);
    return {};
  });
  if (!replaced) return replaced;
  // Moved once for the whole restore, and only after it succeeded.
  impl.revision.fetch_add(1, std::memory_order_release);
  return {};
}

}  // namespace tarno::core::storage
