#pragma once
// What the value-based record readers cannot see in a parsed value: a member
// repeated inside a record object (the parse keeps the last one so that
// free-form maps inside the record may repeat keys) and an array form with
// more elements than the record has fields, which reading from text calls
// "trailing characters" at the first extra element.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarno::protocol::profiles {

// The members of one record and, optionally, the one member that holds a
// list of another record.
struct RecordShape {
  std::span<const std::string_view> fields;
  std::size_t list_field = static_cast<std::size_t>(-1);
  const RecordShape* list_element = nullptr;
};

// `text` must already have parsed as JSON. The error text for the first
// such problem in text order, or nothing.
std::optional<std::string> check_record_text(std::string_view text, const RecordShape& shape);

}  // namespace tarno::protocol::profiles
