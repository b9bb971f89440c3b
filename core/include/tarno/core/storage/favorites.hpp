#pragma once
// Favorites: the user's saved single-line terminal commands, each with a
// title, kept in the STRICT table `favorites` in the order in which they
// were first saved. Positions only grow: an update keeps its place, a delete
// leaves a gap, a new favorite goes last. No two favorites share a command.
#include <expected>
#include <string>
#include <vector>

#include "tarno/json/record.hpp"
#include "tarno/protocol/error.hpp"

namespace tarno::core::storage {
class Store;
}

namespace tarno::core::favorites {

// The largest command and the largest list (as one compact JSON array).
inline constexpr std::size_t kMaxCommandBytes = 1024 * 1024;
inline constexpr std::size_t kMaxListBytes = 4 * 1024 * 1024;

// The UUID `value` names, canonical; otherwise the reader's refusal ("UUID
// parsing failed: …", or an invalid type expecting "a formatted UUID
// string").
std::expected<std::string, std::string> read_uuid(const json::Value& value);

// Reads `id` in any text form of a UUID (hyphenated, 32 digits, braced, URN)
// and holds it in the lower-case hyphenated form it is written in. All three
// members are required; others are skipped.
struct Favorite {
  std::string id;
  std::string title;
  std::string command;

  friend bool operator==(const Favorite&, const Favorite&) = default;
  friend constexpr auto json_record(json::tag<Favorite>) {
    return json::record<Favorite>("Favorite", json::field("id", &Favorite::id).read_with(&read_uuid),
                                  json::field("title", &Favorite::title), json::field("command", &Favorite::command))
        .ignore_unknown();
  }
};

// Whether a command may be saved: at most 1 MiB, not blank, and no line or
// paragraph separator, control or format character anywhere in it.
bool valid_command(std::string_view command);

json::Value list_value(const std::vector<Favorite>& list);

}  // namespace tarno::core::favorites

namespace tarno::core::storage {

// One change of the list: a save (insert, or update of the favorite with
// the same id in place) or the delete of an id.
struct FavoriteEdit {
  enum class Op { save, remove };
  Op op = Op::save;
  core::favorites::Favorite favorite;  // only the id for a delete
};

// The whole list in position order, from a read connection. Blocking.
std::expected<std::vector<core::favorites::Favorite>, protocol::Error> list_favorites(const Store& store);

// Applies the edit in one writer transaction and answers the list after it.
// A command that another favorite holds is refused (duplicate), as is a list
// that would outgrow its limit (resource_limit); both leave the table as it
// was. Blocking.
std::expected<std::vector<core::favorites::Favorite>, protocol::Error> edit_favorites(Store& store,
                                                                                      const FavoriteEdit& edit);

}  // namespace tarno::core::storage
