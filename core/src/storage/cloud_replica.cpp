// One replica update of the sync engine in one write transaction.
#include <set>
#include <string>
#include <utility>

#include "rows.hpp"
#include "store_impl.hpp"
#include "tarno/core/storage/cloud.hpp"
#include "tarno/json/parse.hpp"
#include "tarno/json/write.hpp"

namespace tarno::core::storage::cloud {

namespace {

class WriterTransaction final : public Transaction {
 public:
  explicit WriterTransaction(sqlite::Connection& db) : db_(db) {}

  std::expected<std::optional<json::Value>, protocol::Error> read(std::string_view kind, std::string_view id) override {
    auto text = rows::get(db_, kind, id);
    if (!text) return failed(text);
    if (!*text) return std::optional<json::Value>();
    auto value = json::parse(**text);
    if (!value) return std::unexpected(protocol::Error(std::move(value.error().message)));
    return std::optional<json::Value>(std::move(*value));
  }

  std::expected<void, protocol::Error> set(std::string_view kind, std::string_view id,
                                           const json::Value& value) override {
    if (auto put = rows::put(db_, kind, id, json::write(value)); !put) return put;
    written.emplace(kind);
    return {};
  }

  std::set<std::string, std::less<>> written;

 private:
  sqlite::Connection& db_;
};

}  // namespace

std::expected<std::optional<json::Value>, protocol::Error> read(Transaction& tx, std::string_view kind,
                                                                std::string_view id) {
  return tx.read(kind, id);
}

std::expected<void, protocol::Error> set(Transaction& tx, std::string_view kind, std::string_view id,
                                         const json::Value& value) {
  return tx.set(kind, id, value);
}

std::expected<bool, protocol::Error> update_replica(
    Store& store, const std::function<std::expected<void, protocol::Error>(Transaction&)>& update) {
  auto& impl = store.impl();
  auto db = impl.write_db();
  WriterTransaction tx(*db);
  bool changed = false;
  auto done = in_transaction(*db, [&]() -> std::expected<void, protocol::Error> {
    auto before = rows::get(*db, "logs", "catalog");
    if (!before) return failed(before);
    if (auto ran = update(tx); !ran) return ran;
    auto after = rows::get(*db, "logs", "catalog");
    if (!after) return failed(after);
    changed = *before != *after;
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  for (const auto& kind : tx.written) impl.changed(kind);
  return changed;
}

}  // namespace tarno::core::storage::cloud
