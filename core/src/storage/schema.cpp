// The schema of tarno.sqlite and the steps that bring an older file to it.
#include <limits>
#include <utility>
#include <vector>

#include "store_impl.hpp"
#include "tarno/core/storage/drafts.hpp"
#include "tarno/json/json.hpp"
#include "tarno/platform/random.hpp"

namespace tarno::core::storage {
namespace {

constexpr const char* kBase =
    "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; "
    "CREATE TABLE IF NOT EXISTS metadata (kind TEXT NOT NULL,id TEXT NOT NULL,data TEXT NOT NULL,PRIMARY "
    "KEY(kind,id));";

constexpr const char* kDrafts =
    "CREATE TABLE IF NOT EXISTS document_drafts (id TEXT PRIMARY KEY, target TEXT NOT NULL, path TEXT NOT NULL, "
    "remote_revision TEXT NOT NULL, version INTEGER NOT NULL, text BLOB NOT NULL, saved_text BLOB NOT NULL, "
    "UNIQUE(target,path));";

// Schema version 3: a copy of the searchable fields of every host, kept by
// triggers on `metadata`, under an FTS5 trigram index. The column order of
// `host_search` is part of the ranking weights.
constexpr const char* kHostSearch = R"sql(
CREATE TABLE host_search_fields (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  address TEXT NOT NULL,
  username TEXT NOT NULL,
  group_name TEXT NOT NULL,
  endpoint TEXT NOT NULL
);
CREATE VIRTUAL TABLE host_search USING fts5(
  name, address, username, group_name, endpoint, id,
  content='host_search_fields', content_rowid='rowid', tokenize='trigram'
);
CREATE TRIGGER host_search_insert AFTER INSERT ON host_search_fields BEGIN
  INSERT INTO host_search(rowid, name, address, username, group_name, endpoint, id)
  VALUES (new.rowid, new.name, new.address, new.username, new.group_name, new.endpoint, new.id);
END;
CREATE TRIGGER host_search_delete AFTER DELETE ON host_search_fields BEGIN
  INSERT INTO host_search(host_search, rowid, name, address, username, group_name, endpoint, id)
  VALUES ('delete', old.rowid, old.name, old.address, old.username, old.group_name, old.endpoint, old.id);
END;
CREATE VIEW metadata_host_search_values AS
SELECT id, name, address, username, group_name,
       CASE WHEN username = '' THEN '' ELSE username || '@' END || address || ':' || port AS endpoint
FROM (
  SELECT id,
         coalesce(json_extract(data, '$.name'), '') AS name,
         coalesce(json_extract(data, '$.address'), '') AS address,
         coalesce(json_extract(data, '$.username'), '') AS username,
         coalesce(json_extract(data, '$.group'), '') AS group_name,
         coalesce(json_extract(data, '$.port'), 22) AS port
  FROM metadata WHERE kind = 'hosts'
);
CREATE TRIGGER metadata_host_insert AFTER INSERT ON metadata WHEN new.kind = 'hosts' BEGIN
  INSERT INTO host_search_fields(id, name, address, username, group_name, endpoint)
  SELECT id, name, address, username, group_name, endpoint FROM metadata_host_search_values WHERE id = new.id;
END;
CREATE TRIGGER metadata_host_update AFTER UPDATE OF data ON metadata
WHEN new.kind = 'hosts' AND old.data IS NOT new.data BEGIN
  DELETE FROM host_search_fields WHERE id = old.id;
  INSERT INTO host_search_fields(id, name, address, username, group_name, endpoint)
  SELECT id, name, address, username, group_name, endpoint FROM metadata_host_search_values WHERE id = new.id;
END;
CREATE TRIGGER metadata_host_delete AFTER DELETE ON metadata WHEN old.kind = 'hosts' BEGIN
  DELETE FROM host_search_fields WHERE id = old.id;
END;
INSERT INTO host_search_fields(id, name, address, username, group_name, endpoint)
SELECT id, name, address, username, group_name, endpoint FROM metadata_host_search_values;
PRAGMA user_version = 3;
)sql";

// Schema version 4: favorites in their own table, in the order they were
// first saved.
constexpr const char* kFavorites =
    "CREATE TABLE favorites (position INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, title TEXT NOT NULL, "
    "command TEXT NOT NULL UNIQUE) STRICT;";

// One element of the legacy favorites list, when it reads as a favorite.
struct LegacyFavorite {
  std::string id;
  std::string title;
  std::string command;
};

std::optional<LegacyFavorite> read_legacy_favorite(const json::Value& element) {
  if (!element.is_object()) return std::nullopt;
  const auto text = [&](const char* key) -> const std::string* {
    auto it = element.find(key);
    if (it == element.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
  };
  const std::string* id = text("id");
  const std::string* title = text("title");
  const std::string* command = text("command");
  if (id == nullptr || title == nullptr || command == nullptr) return std::nullopt;
  const auto uuid = platform::parse_uuid(*id);
  if (!uuid) return std::nullopt;
  return LegacyFavorite{platform::format_uuid(*uuid), *title, *command};
}

}  // namespace

namespace schema {

std::expected<void, Error> create_base_tables(sqlite::Connection& db) {
  if (auto r = db.exec(kBase); !r) return r;
  return db.exec(kDrafts);
}

// A row leaves `metadata` only once its draft is in the table. One that
// does not read, whose version the table cannot hold, or that collides with
// a draft already there on id or on file stays where it is, so that no edit
// is lost and the store still opens.
std::expected<void, Error> move_legacy_drafts(sqlite::Connection& db) {
  auto listed = rows::of_kind(db, "drafts");
  if (!listed) return failed(listed);
  const Rows rows = std::move(*listed);
  if (rows.empty()) return {};
  return in_transaction(db, [&]() -> std::expected<void, Error> {
    auto insert = db.prepare("INSERT OR IGNORE INTO document_drafts VALUES(?1,?2,?3,?4,?5,?6,?7)");
    if (!insert) return failed(insert);
    for (const auto& [row_id, data] : rows) {
      auto draft = json::read_text<DocumentDraft>(data);
      if (!draft) continue;
      if (draft->version > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) continue;
      if (auto b = insert->bind_text(1, draft->id); !b) return b;
      if (auto b = insert->bind_text(2, draft->target); !b) return b;
      if (auto b = insert->bind_text(3, draft->path); !b) return b;
      if (auto b = insert->bind_text(4, draft->remote_revision); !b) return b;
      if (auto b = insert->bind_int64(5, static_cast<std::int64_t>(draft->version)); !b) return b;
      if (auto b = insert->bind_blob(6, draft->text); !b) return b;
      if (auto b = insert->bind_blob(7, draft->saved_text); !b) return b;
      if (auto r = insert->run(); !r) return r;
      insert->reset();
      if (db.changes() != 1) continue;
      if (auto r = rows::remove(db, "drafts", row_id); !r) return r;
    }
    return {};
  });
}

}  // namespace schema

namespace host_search {

std::expected<void, Error> migrate(sqlite::Connection& db) {
  return in_transaction(db, [&] { return db.exec(kHostSearch); });
}

}  // namespace host_search

namespace favorites {

// The older list, the record (favorites, global), moves into the table in
// array order. An element that does not read as a favorite, or repeats the
// id or command of an earlier one, is left behind rather than keeping the
// whole store from opening.
std::expected<void, Error> migrate(sqlite::Connection& db) {
  return in_transaction(db, [&]() -> std::expected<void, Error> {
    if (auto r = db.exec(kFavorites); !r) return r;
    std::optional<std::string> legacy;
    {
      auto stmt = db.prepare("SELECT data FROM metadata WHERE kind='favorites' AND id='global'");
      if (!stmt) return failed(stmt);
      auto row = stmt->step();
      if (!row) return failed(row);
      if (*row) {
        // A value of another storage class reads as no list at all.
        if (auto text = stmt->text(0)) legacy.emplace(*text);
      }
    }
    if (legacy) {
      auto list = json::parse(*legacy);
      if (list && list->is_array()) {
        auto insert = db.prepare("INSERT OR IGNORE INTO favorites (id,title,command) VALUES (?1,?2,?3)");
        if (!insert) return failed(insert);
        for (const json::Value& element : *list) {
          auto favorite = read_legacy_favorite(element);
          if (!favorite) continue;
          if (auto b = insert->bind_text(1, favorite->id); !b) return b;
          if (auto b = insert->bind_text(2, favorite->title); !b) return b;
          if (auto b = insert->bind_text(3, favorite->command); !b) return b;
          if (auto r = insert->run(); !r) return r;
          insert->reset();
        }
      }
    }
    if (auto r = db.exec("DELETE FROM metadata WHERE kind='favorites' AND id='global'"); !r) return r;
    return db.exec("PRAGMA user_version = 4");
  });
}

}  // namespace favorites

}  // namespace tarno::core::storage
