#pragma once
// The schema of what a record's writer produces, beside the reading schema
// of schema.hpp: the same properties, but every member the writer always
// writes is required, since a reader of the output may count on it; only
// the members it may leave out (omit_if_none, omit_if_empty) are not.
#include <tuple>

#include "tarno/json/record.hpp"

namespace tarno::json {

template <DeclaredRecord R>
Value root_output_schema() {
  Value schema = root_schema<R>();
  Value required = Value::array();
  std::apply(
      [&](const auto&... f) { ((f.omit_none || f.omit_empty ? void() : required.push_back(std::string(f.key))), ...); },
      record_decl<R>.fields);
  if (required.empty())
    schema.erase("required");
  else
    schema["required"] = std::move(required);
  return schema;
}

}  // namespace tarno::json
