// Decoding the Base64 members of a draft sync.
#include "tarno/protocol/workspace/documents.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include "tarno/text/base64.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::protocol::workspace {

// One step of the piece-by-piece decoding is the whole text, so the two
// share their rules.
DecodedDraftText decode_draft_text(std::string&& encoded) {
  DraftTextDecoding decoding(std::move(encoded));
  (void)decoding.step(std::numeric_limits<std::size_t>::max());
  return decoding.finish();
}

DecodedDraftText decode_draft_text(std::string_view encoded) {
  if (encoded.size() > kMaxDraftEncoding) return {DraftDecoding::too_long, {}};
  return decode_draft_text(std::string(encoded));
}

DraftTextDecoding::DraftTextDecoding(std::string&& encoded) : text_(std::move(encoded)) {
  if (text_.size() > kMaxDraftEncoding)
    status_ = DraftDecoding::too_long;
  else if (text_.size() % 4 != 0)
    status_ = DraftDecoding::not_base64;
}

// The bytes of a piece land before the symbols of the pieces after it, so
// in-place decoding piece by piece is the decoding of the whole; only the
// last piece may end in padding.
bool DraftTextDecoding::step(std::size_t symbols) {
  if (status_ != DraftDecoding::ok || read_ == text_.size()) return false;
  symbols = std::max<std::size_t>(4, symbols / 4 * 4);
  const std::string_view left = std::string_view(text_).substr(read_);
  if (left.size() <= symbols) {
    const auto last = text::base64::decode_to(left, text_.data() + written_);
    if (!last) {
      status_ = DraftDecoding::not_base64;
      return false;
    }
    read_ = text_.size();
    written_ += *last;
    return false;
  }
  if (!text::base64::decode_groups(left.substr(0, symbols), text_.data() + written_)) {
    status_ = DraftDecoding::not_base64;
    return false;
  }
  read_ += symbols;
  written_ += symbols / 4 * 3;
  return true;
}

DecodedDraftText DraftTextDecoding::finish() {
  if (status_ != DraftDecoding::ok) return {status_, {}};
  text_.resize(written_);
  if (!text::utf8::valid(text_)) return {DraftDecoding::not_utf8, {}};
  return {DraftDecoding::ok, std::move(text_)};
}

}  // namespace tarno::protocol::workspace
