#pragma once
// Texts handed to a POSIX shell.
#include <string>
#include <string_view>

namespace tarno::text {

// One shell word that stands for `text` exactly: the text in single quotes,
// each ' as '\''. Nothing inside is expanded, whatever it holds.
std::string quote_posix(std::string_view text);

}  // namespace tarno::text
