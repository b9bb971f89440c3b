// Decoding the Base64 members of a draft sync.
#include "tarno/protocol/workspace/documents.hpp"

#include "tarno/text/base64.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::protocol::workspace {

DecodedDraftText decode_draft_text(std::string&& encoded) {
  if (encoded.size() > kMaxDraftEncoding) return {DraftDecoding::too_long, {}};
  std::string decoded = std::move(encoded);
  if (!text::base64::decode_in_place(decoded)) return {DraftDecoding::not_base64, {}};
  if (!text::utf8::valid(decoded)) return {DraftDecoding::not_utf8, {}};
  return {DraftDecoding::ok, std::move(decoded)};
}

DecodedDraftText decode_draft_text(std::string_view encoded) {
  if (encoded.size() > kMaxDraftEncoding) return {DraftDecoding::too_long, {}};
  return decode_draft_text(std::string(encoded));
}

}  // namespace tarno::protocol::workspace
