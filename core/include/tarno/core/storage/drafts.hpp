#pragma once
// A document draft: the GUI's unsaved edit of one file, kept in the table
// `document_drafts` of the configuration store.
#include <cstdint>
#include <optional>
#include <string>

#include "tarno/json/record.hpp"

namespace tarno::core::storage {

struct DocumentDraft {
  std::string id;
  std::string target;
  std::string path;
  std::string text;
  std::string saved_text;
  std::string remote_revision;
  std::uint64_t version = 0;

  friend bool operator==(const DocumentDraft&, const DocumentDraft&) = default;

  // Members of other names are read and dropped, as older writers added some.
  friend constexpr auto json_record(json::tag<DocumentDraft>) {
    return json::record<DocumentDraft>(
               "DocumentDraft", json::field("id", &DocumentDraft::id), json::field("target", &DocumentDraft::target),
               json::field("path", &DocumentDraft::path), json::field("text", &DocumentDraft::text),
               json::field("saved_text", &DocumentDraft::saved_text),
               json::field("remote_revision", &DocumentDraft::remote_revision),
               json::field("version", &DocumentDraft::version))
        .ignore_unknown();
  }
};

// The version of a stored draft and, when it was asked for, its baseline.
struct DraftHead {
  std::uint64_t version = 0;
  std::optional<std::string> saved_text;
};

// Most drafts kept at once; a put of a new id beyond it is refused.
inline constexpr std::int64_t kMaxDrafts = 16;

}  // namespace tarno::core::storage
