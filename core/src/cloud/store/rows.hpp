#pragma once
// The rows of cloud sync in the metadata table, reached on a connection (or
// open transaction) the caller already holds: no transaction, lock, quota
// or change report here. Values are compact JSON text.
#include <optional>
#include <string>
#include <string_view>

#include "../../storage/sqlite.hpp"
#include "tarno/json/json.hpp"

namespace tarno::core::storage::cloud {

using protocol::Error;

std::expected<void, Error> set_text(sqlite::Connection& db, std::string_view kind, std::string_view id,
                                    std::string_view json);
std::expected<std::optional<std::string>, Error> read_text(sqlite::Connection& db, std::string_view kind,
                                                           std::string_view id);
std::expected<void, Error> remove(sqlite::Connection& db, std::string_view kind, std::string_view id);

template <class T>
std::expected<void, Error> set(sqlite::Connection& db, std::string_view kind, std::string_view id, const T& value) {
  std::string text;
  text.reserve(128);
  json::write_to(text, value);
  return set_text(db, kind, id, text);
}

template <class T>
std::expected<std::optional<T>, Error> read(sqlite::Connection& db, std::string_view kind, std::string_view id) {
  auto text = read_text(db, kind, id);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<T>{};
  auto value = json::read_text<T>(**text);
  if (!value) return std::unexpected(Error(std::move(value.error())));
  return std::optional<T>(std::move(*value));
}

}  // namespace tarno::core::storage::cloud
