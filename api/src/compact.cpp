#include "tarno/api/compact.hpp"

#include "tarno/protocol/text.hpp"

namespace tarno::api::compact {

bool valid_utf8(ByteView text) {
  return protocol::text::is_valid_utf8({reinterpret_cast<const char*>(text.data()), text.size()});
}

}  // namespace tarno::api::compact
