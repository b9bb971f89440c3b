// Decoding the Base64 members of a draft sync.
#include "tarno/protocol/workspace/documents.hpp"

#include "tarno/text/base64.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::protocol::workspace {

DecodedDraftText decode_draft_text(std::string_view encoded) {
  if (encoded.size() > kMaxDraftEncoding) return {DraftDecoding::too_long, {}};
  auto bytes = text::base64::decode(encoded);
  if (!bytes) return {DraftDecoding::not_base64, {}};
  std::string decoded(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!text::utf8::valid(decoded)) return {DraftDecoding::not_utf8, {}};
  return {DraftDecoding::ok, std::move(decoded)};
}

}  // namespace tarno::protocol::workspace
