#pragma once
// The JSON value of the whole system. Its objects are ordered maps, so the
// members of every free-form object are kept, compared and written in
// ascending byte order of their keys; integers stay apart from floats
// (number_integer, number_unsigned, number_float).
#include <nlohmann/json_fwd.hpp>

namespace tarno::json {

using Value = nlohmann::json;

}  // namespace tarno::json
