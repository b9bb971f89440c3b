// Decoding the Base64 members of a draft sync.
#include "tarno/protocol/workspace/documents.hpp"

#include <cstring>
#include <span>
#include <utility>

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

SplitDraftDecoding::SplitDraftDecoding(std::string&& encoded) : text_(std::move(encoded)) {
  if (text_.size() > kMaxDraftEncoding)
    status_ = DraftDecoding::too_long;
  else if (text_.size() % 4 != 0)
    status_ = DraftDecoding::not_base64;
  else
    cut_ = text_.size() / 8 * 4;
}

// The two pieces read and write apart: the head's bytes land within its
// own symbols, the tail's within its own.
void SplitDraftDecoding::decode_tail() {
  if (status_ == DraftDecoding::ok) tail_ = text::base64::decode_in_place(std::span(text_).subspan(cut_));
}

void SplitDraftDecoding::decode_head() {
  if (status_ == DraftDecoding::ok)
    head_ = text::base64::decode_groups(std::string_view(text_).substr(0, cut_), text_.data());
}

DecodedDraftText SplitDraftDecoding::finish() {
  if (status_ != DraftDecoding::ok) return {status_, {}};
  if (!head_ || !tail_) return {DraftDecoding::not_base64, {}};
  const std::size_t head_bytes = cut_ / 4 * 3;
  std::memmove(text_.data() + head_bytes, text_.data() + cut_, *tail_);
  text_.resize(head_bytes + *tail_);
  if (!text::utf8::valid(text_)) return {DraftDecoding::not_utf8, {}};
  return {DraftDecoding::ok, std::move(text_)};
}

}  // namespace tarno::protocol::workspace
