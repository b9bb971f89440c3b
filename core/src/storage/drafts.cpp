// The draft table: one row per draft, texts as UTF-8 blobs.
#include "tarno/core/storage/drafts.hpp"

#include <limits>

#include "store_impl.hpp"
#include "tarno/json/json.hpp"
#include "tarno/protocol/rpc_error.hpp"
#include "tarno/protocol/text.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::storage {
namespace {

using protocol::RpcError;

// Versions are unsigned in memory, but SQLite stores integers as signed 64-bit. The ceiling is
// therefore 2^63 - 1, or 9223372036854775807; one more would turn negative in the cast.
// document_put and document_delete compare against it before they cast.
constexpr std::uint64_t kMaxStoredVersion = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Returns an owned string, so the result outlives the next step and the statement itself. The
// error gains the column's name, since the cause alone would not tell which field of the row
// failed.
std::expected<std::string, Error> text_column(const sqlite::Statement& stmt, int column, const char* name) {
  auto value = stmt.text(column);
  if (!value) return std::unexpected(Error(std::string("draft column ") + name + ": " + value.error().message()));
  return std::string(*value);
}

// SQLite does not check the encoding of a blob, so it is checked here on every read. One bad byte
// fails the whole read instead of handing out damaged text.
std::expected<std::string, Error> utf8_column(const sqlite::Statement& stmt, int column, const char* name) {
  auto value = stmt.blob(column);
  if (!value) return std::unexpected(Error(std::string("draft column ") + name + ": " + value.error().message()));
  if (!text::utf8::valid(*value))
    return std::unexpected(Error(std::string("draft column ") + name + " is not valid UTF-8"));
  return std::string(*value);
}

RpcError refusal(std::string_view code, std::string_view key) { return RpcError::localized(code, key); }

}  // namespace

std::expected<std::optional<DocumentDraft>, Error> Store::document_get(std::string_view id) const {
  auto db = impl_->read_db();
  auto stmt =
      db->prepare("SELECT id,target,path,remote_revision,version,text,saved_text FROM document_drafts WHERE id=?1");
  if (!stmt) return failed(stmt);
  if (auto b = stmt->bind_text(1, id); !b) return failed(b);
  auto row = stmt->step();
  if (!row) return failed(row);
  if (!*row) return std::nullopt;
  DocumentDraft draft;
  // Fills `out` only on success and passes the error on otherwise. The column numbers below follow
  // the order of the SELECT list, so a change to one needs the same change to the other.
  auto read_text = [&](int column, const char* name, std::string& out) -> std::expected<void, Error> {
    auto value = text_column(*stmt, column, name);
    if (!value) return failed(value);
    out = std::move(*value);
    return {};
  };
  if (auto r = read_text(0, "id", draft.id); !r) return failed(r);
  if (auto r = read_text(1, "target", draft.target); !r) return failed(r);
  if (auto r = read_text(2, "path", draft.path); !r) return failed(r);
  if (auto r = read_text(3, "remote_revision", draft.remote_revision); !r) return failed(r);
  auto version = stmt->int64(4);
  if (!version) return std::unexpected(Error("draft column version: " + version.error().message()));
  // Undoes the cast in document_put, which stores nothing above kMaxStoredVersion, so a version
  // written there comes back as the same number.
  draft.version = static_cast<std::uint64_t>(*version);
  auto body = utf8_column(*stmt, 5, "text");
  if (!body) return failed(body);
  draft.text = std::move(*body);
  auto saved = utf8_column(*stmt, 6, "saved_text");
  if (!saved) return failed(saved);
  draft.saved_text = std::move(*saved);
  return draft;
}

// Read on the writer: only writes ask for the head, and the baseline sits
// after the edited text in the row, so reading it walks the text's overflow
// pages. The writer holds those pages from its last write of the draft; a
// reader's cache is stale after every write and would read them all again.
std::expected<std::optional<DraftHead>, Error> Store::document_head(std::string_view id, bool with_baseline) const {
  auto db = impl_->write_db();
  // The version sits before the text in the row, so asking for it alone spares the walk to the
  // baseline. Each form has its own fixed SQL.
  auto stmt = db->cached(with_baseline ? "SELECT version,saved_text FROM document_drafts WHERE id=?1"
                                       : "SELECT version FROM document_drafts WHERE id=?1");
  if (!stmt) return failed(stmt);
  if (auto b = stmt->bind_text(1, id); !b) return failed(b);
  auto row = stmt->step();
  if (!row) return failed(row);
  if (!*row) return std::nullopt;
  auto version = stmt->int64(0);
  if (!version) return std::unexpected(Error("draft column version: " + version.error().message()));
  // An absent saved_text means the baseline was not asked for; a baseline that is empty comes back
  // as an empty string.
  DraftHead head{static_cast<std::uint64_t>(*version), std::nullopt};
  if (with_baseline) {
    auto saved = utf8_column(*stmt, 1, "saved_text");
    if (!saved) return failed(saved);
    head.saved_text = std::move(*saved);
  }
  return head;
}

// The checks run in this order and the first that applies decides: version,
// count, one draft per file, version ceiling.
std::expected<void, RpcError> Store::document_put(const DocumentDraft& draft, std::uint64_t expected_version) {
  auto db = impl_->write_db();
  // The checks and the write share one transaction, so the version compared is still the one being
  // replaced. Every refusal or error below returns before the commit.
  auto tx = sqlite::Transaction::begin(*db);
  if (!tx) return std::unexpected(storage_rpc(tx.error()));

  // Stays empty when the draft has no row yet, which the count check below needs to tell a new
  // draft from one stored with version 0.
  std::optional<std::int64_t> current;
  {
    auto stmt = db->cached("SELECT version FROM document_drafts WHERE id=?1");
    if (!stmt) return std::unexpected(storage_rpc(stmt.error()));
    if (auto b = stmt->bind_text(1, draft.id); !b) return std::unexpected(storage_rpc(b.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(storage_rpc(row.error()));
    if (*row) {
      auto v = stmt->int64(0);
      if (!v) return std::unexpected(storage_rpc(v.error()));
      current = *v;
    }
  }
  // A missing row counts as version 0, so a first save expects 0. With version 3 stored, a save
  // expecting 2 is refused, and so is one expecting 3 after the draft was deleted.
  if (static_cast<std::uint64_t>(current.value_or(0)) != expected_version)
    return std::unexpected(refusal("document_conflict", "core.draft.version.changed.358d9c9b"));

  auto rows = db->query_int64("SELECT COUNT(*) FROM document_drafts");
  if (!rows) return std::unexpected(storage_rpc(rows.error()));
  // Only a new draft adds a row, so saving an existing one still works at the limit. With
  // kMaxDrafts - 1 rows a new draft fits and fills the table; with kMaxDrafts it is refused.
  if (!current && *rows > kMaxDrafts - 1)
    return std::unexpected(refusal("resource_limit", "core.up.to.16.drafts.can.be.da20999e"));

  {
    // The draft's own row is left out, or its second save would conflict with itself. The same
    // path under another target is a different file.
    auto stmt = db->cached("SELECT EXISTS(SELECT 1 FROM document_drafts WHERE target=?1 AND path=?2 AND id!=?3)");
    if (!stmt) return std::unexpected(storage_rpc(stmt.error()));
    if (auto b = stmt->bind_text(1, draft.target); !b) return std::unexpected(storage_rpc(b.error()));
    if (auto b = stmt->bind_text(2, draft.path); !b) return std::unexpected(storage_rpc(b.error()));
    if (auto b = stmt->bind_text(3, draft.id); !b) return std::unexpected(storage_rpc(b.error()));
    auto row = stmt->step();
    // EXISTS yields one row whether or not it finds anything, so only the error is checked here
    // and the answer is read from the column.
    if (!row) return std::unexpected(storage_rpc(row.error()));
    auto held = stmt->int64(0);
    if (!held) return std::unexpected(storage_rpc(held.error()));
    if (*held != 0) return std::unexpected(refusal("document_conflict", "core.this.file.already.has.a.draft.4bbf7525"));
  }

  if (draft.version > kMaxStoredVersion)
    return std::unexpected(refusal("resource_limit", "core.draft.version.limit.reached.2260dc15"));

  {
    // No columns are named, so the seven values must follow the table's own column order. On a
    // known id everything but the id is overwritten in place.
    auto stmt = db->cached(
        "INSERT INTO document_drafts VALUES(?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(id) DO UPDATE SET "
        "target=excluded.target,path=excluded.path,remote_revision=excluded.remote_revision,version=excluded.version,"
        "text=excluded.text,saved_text=excluded.saved_text");
    if (!stmt) return std::unexpected(storage_rpc(stmt.error()));
    // `bound` carries the first error through the chain: once a bind fails, the rest are skipped
    // and the statement never runs.
    std::expected<void, Error> bound = stmt->bind_text(1, draft.id);
    if (bound) bound = stmt->bind_text(2, draft.target);
    if (bound) bound = stmt->bind_text(3, draft.path);
    if (bound) bound = stmt->bind_text(4, draft.remote_revision);
    if (bound) bound = stmt->bind_int64(5, static_cast<std::int64_t>(draft.version));
    // Both texts are bound as blobs because utf8_column reads them back as blobs.
    if (bound) bound = stmt->bind_blob(6, draft.text);
    if (bound) bound = stmt->bind_blob(7, draft.saved_text);
    if (bound) bound = stmt->run();
    if (!bound) return std::unexpected(storage_rpc(bound.error()));
  }
  if (auto c = tx->commit(); !c) return std::unexpected(storage_rpc(c.error()));
  return {};
}

std::expected<std::vector<json::Value>, Error> Store::document_list() const {
  auto db = impl_->read_db();
  // Leaves both texts out, so listing does not load the bodies; document_get fetches those for one
  // draft.
  auto stmt = db->cached("SELECT id,target,path,version FROM document_drafts ORDER BY id");
  if (!stmt) return failed(stmt);
  std::vector<json::Value> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return failed(row);
    // The only successful way out of the loop; an empty table gives an empty list. An error in any
    // row drops those already gathered.
    if (!*row) return out;
    auto id = text_column(*stmt, 0, "id");
    if (!id) return failed(id);
    auto target = text_column(*stmt, 1, "target");
    if (!target) return failed(target);
    auto path = text_column(*stmt, 2, "path");
    if (!path) return failed(path);
    auto version = stmt->int64(3);
    if (!version) return failed(version);
    out.push_back(json::Value{
        {"id", std::move(*id)}, {"target", std::move(*target)}, {"path", std::move(*path)}, {"version", *version}});
  }
}

// The version is part of the WHERE clause, so check and removal are one statement. With version 5
// stored, a call with 4 removes nothing and returns false, just as for an unknown id.
std::expected<bool, Error> Store::document_delete(std::string_view id, std::uint64_t version) {
  if (version > kMaxStoredVersion) return std::unexpected(Error("out of range integral type conversion attempted"));
  auto db = impl_->write_db();
  auto stmt = db->prepare("DELETE FROM document_drafts WHERE id=?1 AND version=?2");
  if (!stmt) return failed(stmt);
  if (auto b = stmt->bind_text(1, id); !b) return failed(b);
  if (auto b = stmt->bind_int64(2, static_cast<std::int64_t>(version)); !b) return failed(b);
  if (auto r = stmt->run(); !r) return failed(r);
  // Must directly follow the run on the same connection, since it counts the rows of the latest
  // write.
  return db->changes() == 1;
}

}  // namespace tarno::core::storage
