#pragma once
// What the value-based record readers cannot see in a parsed value: a member
// repeated inside a record object (the parse keeps the last one so that
// free-form maps inside the record may repeat keys) and an array form with
// more elements than the record has fields, which reading from text calls
// "trailing characters" at the first extra element. Records declared with
// .check_members_on_text() are read from text this way (record.hpp).
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarno::json {

// The members of one record and, for each member that holds a list of
// another record, that record's shape (null for every other member); the
// same for each member that holds one record.
struct RecordShape {
  using Lookup = const RecordShape& (*)();
  std::span<const std::string_view> fields;
  std::span<const Lookup> lists;
  std::span<const Lookup> records{};
};

// `text` must already have parsed as JSON. The error text for the first
// such problem in text order, or nothing.
std::optional<std::string> check_record_text(std::string_view text, const RecordShape& shape);

}  // namespace tarno::json
