#pragma once
// ManagedCopy: one daemon-owned working copy of a file of a target, stored
// as one row of kind "managed_file_copies" under its hyphenated id, and
// PendingReturn, the copy-return under way for it.
//
// Records are plain values: every operation reads the current row, changes
// fields and writes the whole record back. The stored text keeps the
// declaration order and writes revision, returned_revision, download and
// pending as null when absent, but leaves owner and authorized_root out
// (a desktop copy has ten keys, an agent's twelve); the value form sorts
// its keys. Unknown keys are skipped on reading, a repeated key fails it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarno/json/record.hpp"
#include "tarno/protocol/error.hpp"

namespace tarno::core::managed_copies {

inline constexpr std::string_view kKind = "managed_file_copies";
inline constexpr std::uint64_t kMaxCopies = 1'024;
inline constexpr std::size_t kMaxPath = 8'192;
inline constexpr std::size_t kMaxTarget = 1'024;
inline constexpr std::size_t kMaxContext = 1'024;

// A UUID text in any form the platform reads, as hyphenated lower case.
std::expected<std::string, std::string> read_copy_id(const json::Value& v);

struct PendingReturn {
  std::string id;        // the copy-return operation id
  std::string revision;  // of the snapshot
  std::string source;    // the snapshot's path

  friend bool operator==(const PendingReturn&, const PendingReturn&) = default;
  friend constexpr auto json_record(json::tag<PendingReturn>) {
    using T = PendingReturn;
    return json::record<T>("PendingReturn", json::field("id", &T::id), json::field("revision", &T::revision),
                           json::field("source", &T::source))
        .ignore_unknown()
        .check_members_on_text();
  }
};

struct ManagedCopy {
  std::string id;
  std::string target;
  std::string path;
  std::string context;
  std::string path_on_disk;
  // Nanoseconds since the Unix epoch; 64 bits hold every time to 2554.
  std::uint64_t created = 0;
  std::optional<std::string> revision;
  std::optional<std::string> returned_revision;
  std::optional<std::string> download;
  std::optional<PendingReturn> pending;
  std::optional<std::string> owner;
  std::optional<std::string> authorized_root;

  // The revision the source must still have: returned_revision, else revision.
  const std::optional<std::string>& baseline() const { return returned_revision ? returned_revision : revision; }

  friend bool operator==(const ManagedCopy&, const ManagedCopy&) = default;
  friend constexpr auto json_record(json::tag<ManagedCopy>) {
    using T = ManagedCopy;
    return json::record<T>("ManagedCopy", json::field("id", &T::id).read_with(&read_copy_id),
                           json::field("target", &T::target), json::field("path", &T::path),
                           json::field("context", &T::context), json::field("path_on_disk", &T::path_on_disk),
                           json::field("created", &T::created), json::field("revision", &T::revision),
                           json::field("returned_revision", &T::returned_revision),
                           json::field("download", &T::download), json::field("pending", &T::pending),
                           json::field("owner", &T::owner).omit_if_none(),
                           json::field("authorized_root", &T::authorized_root).omit_if_none())
        .ignore_unknown()
        .optional_tail_in_arrays()
        .check_members_on_text();
  }
};

// The stored text; fails for a path that is not valid UTF-8.
std::expected<std::string, protocol::Error> record_text(const ManagedCopy& copy);
// The value form, keys sorted.
json::Value record_value(const ManagedCopy& copy);
std::expected<ManagedCopy, std::string> read_record_text(std::string_view text);
std::expected<ManagedCopy, std::string> read_record_value(const json::Value& value);

// The file name the working file takes from a source path: its last plain
// component once trailing separators and "." components are skipped;
// none for an empty path, the root, "." or a path ending in "..".
std::optional<std::string> copy_file_name(std::string_view path);

// Whether target, path and context fit the bounds and the path names a
// file: no NUL, the path at most 8,192 bytes, the others at most 1,024.
bool valid_source(std::string_view target, std::string_view path, std::string_view context);

// The summary of file_copies.get and of the agents' list.
json::Value copy_summary(const ManagedCopy& copy);

// The page of an agent's list from `offset`: {"items": at most 10 of
// `summaries`, "next_offset": where the next page starts, or null}.
json::Value copy_page(const std::vector<json::Value>& summaries, std::uint64_t offset);

// Nanoseconds since the Unix epoch now; fails before the epoch.
std::expected<std::uint64_t, protocol::Error> now_nanoseconds();

// ---- Files of a copy (blocking) ----

// `directory` (the copies directory) joined with the copy's id.
std::filesystem::path copy_directory(const std::filesystem::path& directory, std::string_view id);

// Freezes the working file into ".upload-<uuid>" beside it (new, 0600,
// synced to disk): its path and the SHA-256 hex of its bytes. A failure
// removes the partial snapshot.
std::expected<std::pair<std::string, std::string>, protocol::Error> snapshot(const std::string& path);

// Bytes of every regular file below `root`, walked without following
// links; 0 when `root` does not exist.
std::expected<std::uint64_t, protocol::Error> directory_usage(const std::filesystem::path& root);

}  // namespace tarno::core::managed_copies
