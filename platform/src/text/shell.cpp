/*
 * Wraps text in single quotes for a POSIX shell: it's becomes 'it'\''s', and empty text becomes
 * ''.
 */
#include "tarno/text/shell.hpp"

namespace tarno::text {

std::string quote_posix(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace tarno::text
