#pragma once
// The rows of `metadata`, one (kind, id) -> data text each: the only place
// that spells their SQL. Every routine takes the connection it runs on, so a
// writer runs them inside its own open transaction and a reader on any
// connection; none of them opens, commits or raises a change itself.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sqlite.hpp"

namespace tarno::core::storage {

using Rows = std::vector<std::pair<std::string, std::string>>;

namespace rows {

using protocol::Error;

// The data of one row, or nothing when there is no such row.
std::expected<std::optional<std::string>, Error> get(sqlite::Connection& db, std::string_view kind,
                                                     std::string_view id);
std::expected<bool, Error> exists(sqlite::Connection& db, std::string_view kind, std::string_view id);

// Writes the row, replacing the data of one that is there.
std::expected<void, Error> put(sqlite::Connection& db, std::string_view kind, std::string_view id,
                               std::string_view data);
// Writes a new row; an existing one is a constraint failure.
std::expected<void, Error> insert(sqlite::Connection& db, std::string_view kind, std::string_view id,
                                  std::string_view data);
// Writes a new row unless one is there, which is then left as it is.
std::expected<void, Error> insert_if_absent(sqlite::Connection& db, std::string_view kind, std::string_view id,
                                            std::string_view data);
// Rewrites the kind's row of the smallest id as this one, in place: one
// change, unless that id is not smaller or the kind has a row of this id.
std::expected<void, Error> reuse_oldest(sqlite::Connection& db, std::string_view kind, std::string_view id,
                                        std::string_view data);
// Replaces the data of an existing row; no row, no change.
std::expected<void, Error> update(sqlite::Connection& db, std::string_view kind, std::string_view id,
                                  std::string_view data);

std::expected<void, Error> remove(sqlite::Connection& db, std::string_view kind, std::string_view id);
// Every row of the kind.
// Removes at most `most` of the kind's oldest rows whose JSON member at the
// path `settled` is there and not null.
std::expected<void, Error> remove_oldest_settled(sqlite::Connection& db, std::string_view kind,
                                                 std::string_view settled, std::uint64_t most);
std::expected<void, Error> remove_kind(sqlite::Connection& db, std::string_view kind);

// Every (id, data) of one kind, in id order.
std::expected<Rows, Error> of_kind(sqlite::Connection& db, std::string_view kind);
// The ids of one kind, in no particular order.
std::expected<std::vector<std::string>, Error> ids_of(sqlite::Connection& db, std::string_view kind);
// The row count of one kind.
std::expected<std::int64_t, Error> count(sqlite::Connection& db, std::string_view kind);

}  // namespace rows
}  // namespace tarno::core::storage
