#pragma once
// The records in which the desktop exchanges editor drafts with the daemon:
// a put with the texts as JSON strings, a sync with them in Base64 (the
// baseline may be named by its content revision instead), and the two
// answers that carry texts in Base64 or only their revisions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarno/json/record.hpp"

namespace tarno::protocol::workspace {

struct DocumentPut {
  std::string id;
  std::string target;
  std::string path;
  std::string text;
  std::string saved_text;
  std::string remote_revision;
  std::uint64_t expected_version = 0;

  friend bool operator==(const DocumentPut&, const DocumentPut&) = default;

  friend constexpr auto json_record(json::tag<DocumentPut>) {
    using R = DocumentPut;
    return json::record<R>(
        "DocumentPut", json::field("id", &R::id), json::field("target", &R::target), json::field("path", &R::path),
        json::field("text", &R::text), json::field("saved_text", &R::saved_text),
        json::field("remote_revision", &R::remote_revision), json::field("expected_version", &R::expected_version));
  }
};

struct DocumentSync {
  std::string id;
  std::string target;
  std::string path;
  std::string text_base64;
  // None keeps the stored baseline, which `saved_hash` must then name.
  std::optional<std::string> saved_text_base64;
  std::optional<std::string> saved_hash;
  std::string remote_revision;
  std::uint64_t expected_version = 0;

  friend bool operator==(const DocumentSync&, const DocumentSync&) = default;

  friend constexpr auto json_record(json::tag<DocumentSync>) {
    using R = DocumentSync;
    return json::record<R>(
        "DocumentSync", json::field("id", &R::id), json::field("target", &R::target), json::field("path", &R::path),
        json::field("text_base64", &R::text_base64), json::field("saved_text_base64", &R::saved_text_base64),
        json::field("saved_hash", &R::saved_hash), json::field("remote_revision", &R::remote_revision),
        json::field("expected_version", &R::expected_version));
  }
};

struct DocumentEncoded {
  std::string id;
  std::string target;
  std::string path;
  std::string text_base64;
  std::string saved_text_base64;
  std::string remote_revision;
  std::uint64_t version = 0;

  friend constexpr auto json_record(json::tag<DocumentEncoded>) {
    using R = DocumentEncoded;
    return json::record<R>("DocumentEncoded", json::field("id", &R::id), json::field("target", &R::target),
                           json::field("path", &R::path), json::field("text_base64", &R::text_base64),
                           json::field("saved_text_base64", &R::saved_text_base64),
                           json::field("remote_revision", &R::remote_revision), json::field("version", &R::version));
  }
};

struct DocumentReceipt {
  std::string id;
  std::uint64_t version = 0;
  std::string text_hash;
  std::string saved_hash;

  friend constexpr auto json_record(json::tag<DocumentReceipt>) {
    using R = DocumentReceipt;
    return json::record<R>("DocumentReceipt", json::field("id", &R::id), json::field("version", &R::version),
                           json::field("text_hash", &R::text_hash), json::field("saved_hash", &R::saved_hash));
  }
};

// The largest text of a draft, in bytes, and the Base64 length of that many
// bytes, the most a sync member may carry.
inline constexpr std::size_t kMaxDraftText = 1048576;
inline constexpr std::size_t kMaxDraftEncoding = 1398104;

// A Base64 member of a sync as text: longer than kMaxDraftEncoding, not the
// canonical Base64 of any bytes, or bytes that are not UTF-8, checked in
// that order. The decoded text may still be over kMaxDraftText.
enum class DraftDecoding { ok, too_long, not_base64, not_utf8 };
struct DecodedDraftText {
  DraftDecoding status = DraftDecoding::ok;
  std::string text;
};
DecodedDraftText decode_draft_text(std::string_view encoded);
// The same, decoding in the text's own buffer.
DecodedDraftText decode_draft_text(std::string&& encoded);

// The same decoding a piece at a time in the text's own buffer, so that
// another thread may read the bytes decoded so far (to hash them, say)
// while the rest is decoded: step() until it returns false, then finish(),
// which gives what decode_draft_text would have given.
class DraftTextDecoding {
 public:
  explicit DraftTextDecoding(std::string&& encoded);
  // Decodes up to `symbols` more symbols, a multiple of four; false once
  // the whole text is decoded or a fault was found.
  bool step(std::size_t symbols);
  // The bytes decoded so far start here; once written they stay as they are.
  const char* bytes() const { return text_.data(); }
  std::size_t decoded() const { return written_; }
  DecodedDraftText finish();

 private:
  std::string text_;
  DraftDecoding status_ = DraftDecoding::ok;
  std::size_t read_ = 0;  // symbols decoded
  std::size_t written_ = 0;
};

}  // namespace tarno::protocol::workspace
