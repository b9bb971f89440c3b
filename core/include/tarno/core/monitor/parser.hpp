#pragma once
// parse_unix: one reply frame of the Unix collector (sectioned text under
// "@name" marker lines, ending with the line "@end") as a Sample. A pure
// function of the text. Only two faults fail it: a frame without its "@end"
// line ("Incomplete monitor frame") and one without an OS name ("Missing
// monitor OS"); anything else that does not read leaves its field absent,
// its list shorter, or the default in place.
#include <expected>
#include <string>
#include <string_view>

#include "tarno/core/monitor/sample.hpp"

namespace tarno::core::monitor::parser {

std::expected<Sample, std::string> parse_unix(std::string_view frame);

}  // namespace tarno::core::monitor::parser
