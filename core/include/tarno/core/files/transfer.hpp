#pragma once
// The copy engine: one file or a whole tree copied between any two
// backends through staging names beside the destination ("<final>.tarno-
// <uuid>"), recorded in the staging-cleanup journal before they are made
// and published onto the final name with one rename, replacing only what
// the caller allowed.
//
// What a transfer gives the engine travels in a CopyScope (its journal and
// its byte budget), a cancellation token, the live record it writes its
// progress into, and, for conflicts under the policy "ask", its
// TransferControl. The coroutines take their arguments by value (the
// backends and tokens are cheap, shared handles), so that a temporary of
// the caller never dangles inside a copy.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarno/core/files/access.hpp"
#include "tarno/core/transfer_control/control.hpp"
#include "tarno/kernel/cancellation_token.hpp"
#include "tarno/protocol/localization.hpp"

namespace tarno::core::transfer_cleanup {
class Journal;
}

namespace tarno::core::files {

// ---- Failures ----

// The engine's own refusals: a stable code, the path concerned, the
// English message and the localized message it was made from.
struct TransferFailure {
  std::string_view code;
  std::string path;
  std::string message;
  std::optional<protocol::localization::LocalizedMessage> detail;

  // "{code}: {message} ({path})"
  std::string display() const;
  std::string debug() const;
};

// The failure found in `error`, if it holds one.
const TransferFailure* transfer_failure(const protocol::Error& error);
// Wraps another error: its outermost message, no detail.
protocol::Error transfer_error(std::string_view code, std::string path, const protocol::Error& error);
protocol::Error localized_transfer_error(std::string_view code, std::string path,
                                         protocol::localization::LocalizedMessage message);

// ---- What a transfer hands the engine ----

struct CopyScope {
  std::shared_ptr<transfer_cleanup::Journal> journal;  // none: nothing is recorded
  std::optional<std::uint64_t> max_copy_bytes;         // none: no budget
  // Called after each chunk is counted; may be empty. Must not block.
  std::function<void()> progressed;
};

using transfer_control::LiveInfo;
using transfer_control::TransferControl;
using transfer_control::TransferInfo;
using transfer_control::TreeOptions;

// ---- Backend primitives ----

// "base/name" with the trailing slashes of base dropped; an empty side
// gives the other.
std::string join_transfer(std::string_view base, std::string_view name);
// Whether `path` is `root` or lies below it, by whole components.
bool path_within(std::string_view path, std::string_view root);
// The path made absolute; the root and any ".." refused. Blocking.
Result<std::string> transfer_path(std::string_view path);
// A regular file with no symbolic link in any component, for reading, or
// created new (0600) for writing. Blocking; the caller closes it.
Result<int> open_transfer_file(std::string_view path, bool create);
// The parent directory opened without following links, and the last
// component. Blocking; the caller closes it.
Result<std::pair<int, std::string>> transfer_parent(std::string_view path);

// One new directory (0700 locally); the parent must exist.
Task<void> transfer_mkdir(FileAccess access, std::string path);
// Moves `staged` onto `final_path`: with `replace` an existing name is
// replaced in one step, without it an existing name makes it fail. The
// local backend may succeed with a warning (its directory flush failed).
Task<std::optional<std::string>> transfer_publish(FileAccess access, std::string staged, std::string final_path,
                                                  bool replace);
// The permission bits (masked with 0777), access and modification times of
// `attributes`, each only when present.
Task<void> apply_attributes(FileAccess access, std::string path, FileAttrs attributes);

// "<path>.tarno-<uuid v4>".
std::string staging_name(std::string_view path);

// ---- Copies ----

inline constexpr std::size_t kCopyBuffer = 65'536;
// A local source is read in larger pieces: each read is one hop to the
// blocking pool.
inline constexpr std::size_t kLocalReadBuffer = 262'144;
inline constexpr std::uint64_t kPositionalMinimum = 131'072;
// At most this many block reads in flight, as OpenSSH's own client keeps
// of its 32 KiB blocks; fewer leave a loopback server waiting on the
// client between replies.
inline constexpr std::size_t kPositionalDepth = 64;
// Blocks of a positional read are written in pieces of up to this size.
inline constexpr std::size_t kPositionalWrite = 262'144;
// A server that announces a larger read length is read in blocks of up to
// this size, as many in flight as keep 2 MiB asked for (never fewer than the
// minimum).
inline constexpr std::uint64_t kPositionalLargeBlock = 262'144;
inline constexpr std::uint64_t kPositionalInFlight = 2'097'152;
inline constexpr std::uint64_t kPositionalMinDepth = 8;

// Writes one chunk under the byte budget and counts it.
Task<void> write_copy_chunk(const CopyScope& scope, LiveInfo& info, FileWriter& writer, std::string_view data);

// The check of a copy's source after its last read: `second`, its
// attributes read then, must have the size and modification time of
// `first`, read before it was opened (both absent counts as equal), else
// `source_changed` with `path`. Nothing may be published before it passes.
Result<void> source_unchanged(const std::string& path, const FileAttrs& first, const FileAttrs& second);

// One regular file, staged, re-checked and published; `overwrite` lets an
// existing regular file be replaced.
Task<void> copy_file(CopyScope scope, FileAccess source, std::string source_path, FileAccess destination,
                     std::string destination_path, bool overwrite, kernel::CancellationToken cancel,
                     std::shared_ptr<LiveInfo> info);

inline constexpr std::size_t kManifestEntries = 10'000;
inline constexpr std::uint64_t kManifestNameBytes = 16'777'216;
inline constexpr std::size_t kManifestDepth = 64;
inline constexpr std::size_t kScanChecks = 8;

struct ManifestEntry {
  std::string path;  // relative to the copied directory
  std::optional<std::uint32_t> mtime;
  std::uint64_t size = 0;
  bool is_dir = false;
};

// A file, or a directory tree staged beside the destination and published
// at the end, or merged into an existing destination directory (only with
// `overwrite`) under the options' conflict policy.
Task<void> copy_tree_with_options(CopyScope scope, FileAccess source_access, std::string source,
                                  FileAccess destination_access, std::string destination,
                                  kernel::CancellationToken cancel, std::shared_ptr<LiveInfo> info,
                                  std::optional<TreeOptions> options, std::shared_ptr<TransferControl> control,
                                  bool overwrite);

// A free name beside `path` for keeping both items: the requested name, or
// "{stem}-{n}{suffix}" for n from 2 to 10000.
Task<std::string> unique_transfer_name(FileAccess access, std::string path, std::optional<std::string> requested,
                                       bool is_dir);

// ---- Replacing a file from a local copy ----

// Replaces `path` on the target with the local file `local_path`, only
// while the target file still has `expected_revision`; the revision of
// the new content. `cleanup_warning` of `info` tells of a journal that
// could not be updated after the publish.
Task<std::string> replace_local_copy_task(CopyScope scope, FileAccess access, std::string path, std::string local_path,
                                          std::string expected_revision, kernel::CancellationToken cancel,
                                          std::shared_ptr<LiveInfo> info);

// Ends a replace through `staging`: once the file is replaced the journal
// forgets the name, and a journal that cannot be updated any more is only
// a warning in `info` (not a failure the editor would retry into a
// conflict); after a failed replace the staging name is removed first, and
// a journal that cannot forget it then is the answer.
Task<void> settle_staging(const FileAccess& access, std::shared_ptr<transfer_cleanup::Journal> journal,
                          const std::string& staging, bool replaced, LiveInfo& info);

}  // namespace tarno::core::files
