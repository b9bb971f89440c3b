#pragma once
// The refusal texts of the record readers, worded as serde words them; they
// reach agents and clients unchanged, so they are part of the interface.
// None carries a position.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "tarno/json/value.hpp"

namespace tarno::json::texts {

// How a met value is named inside a text: null, boolean `true`,
// integer `-1`, floating point `5.0`, string "a\"b", sequence, map.
std::string found(const Value& value);

// The number in the shortest decimal form that reads back as the same
// double, never with an exponent, ".0" added to an integral value.
std::string float_text(double value);

// "invalid type: {found}, expected {expected}"
std::string invalid_type(const Value& value, std::string_view expected);
// "invalid value: {found}, expected {expected}"
std::string invalid_value(const Value& value, std::string_view expected);
// "unknown field `{key}`, expected {list}" / "..., there are no fields"
std::string unknown_field(std::string_view key, std::span<const std::string_view> fields);
// "unknown variant `{name}`, expected {list}" / "..., there are no variants"
std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants);
// "duplicate field `{name}`"
std::string duplicate_field(std::string_view name);
// "missing field `{name}`"
std::string missing_field(std::string_view name);
// "invalid length {position}, expected struct {record} with {fields} elements"
std::string invalid_length(std::size_t position, std::string_view record, std::size_t fields);
// "invalid length {length}, expected fewer elements in array"
std::string too_many_elements(std::size_t length);

}  // namespace tarno::json::texts
