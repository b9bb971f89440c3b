/*
 * Lets the compact codec check raw payload bytes as UTF-8 through the shared validator.
 */
#include "tarno/api/compact.hpp"

#include "tarno/protocol/text.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::api::compact {

bool valid_utf8(ByteView text) { return text::utf8::valid({reinterpret_cast<const char*>(text.data()), text.size()}); }

}  // namespace tarno::api::compact
