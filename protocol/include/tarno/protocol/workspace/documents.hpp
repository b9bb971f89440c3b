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

// The same decoding in two pieces that may run at once on two threads, for
// megabytes of text: decode_tail() and decode_head() each once, in either
// order or at the same time, then finish() once both have returned, which
// gives what decode_draft_text would have given.
class SplitDraftDecoding {
 public:
  explicit SplitDraftDecoding(std::string&& encoded);
  void decode_tail();
  void decode_head();
  DecodedDraftText finish();

 private:
  std::string text_;
  DraftDecoding status_ = DraftDecoding::ok;  // what is known before decoding
  std::size_t cut_ = 0;                       // where the tail's symbols start, a multiple of four
  bool head_ = false;
  std::optional<std::size_t> tail_;  // the tail's bytes, decoded where its symbols were
};

}  // namespace tarno::protocol::workspace
