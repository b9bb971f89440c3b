// A draft sync comes from the desktop or an agent as one JSON text with two
// Base64 members. Whatever reads must write back and read as the same
// record, and a member decodes only when it is the canonical Base64 of
// UTF-8 within the length limit, so the decoded text encodes back to it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarno/json/json.hpp"
#include "tarno/protocol/workspace/documents.hpp"
#include "tarno/text/base64.hpp"
#include "tarno/text/utf8.hpp"

namespace ws = tarno::protocol::workspace;
namespace text = tarno::text;

namespace {

void check_member(std::string_view encoded) {
  const auto decoded = ws::decode_draft_text(encoded);
  if (decoded.status != ws::DraftDecoding::ok) {
    if (!decoded.text.empty()) std::abort();
    if (decoded.status == ws::DraftDecoding::too_long && encoded.size() <= ws::kMaxDraftEncoding) std::abort();
    return;
  }
  if (encoded.size() > ws::kMaxDraftEncoding) std::abort();
  if (!text::utf8::valid(decoded.text)) std::abort();
  if (text::base64::encode(decoded.text) != encoded) std::abort();
  if (decoded.text.size() > ws::kMaxDraftText + 2) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_member(input);
  auto sync = tarno::json::read_text<ws::DocumentSync>(input);
  if (!sync) return 0;
  auto again = tarno::json::read_text<ws::DocumentSync>(tarno::json::write(*sync));
  if (!again || !(*again == *sync)) std::abort();
  if (sync->saved_text_base64) check_member(*sync->saved_text_base64);
  check_member(sync->text_base64);
  return 0;
}
