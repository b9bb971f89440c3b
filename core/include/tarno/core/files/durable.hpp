#pragma once
// Durable local file helpers: files written so that a crash never leaves
// one half written, creations that never replace, replacements that happen
// only while the content is still the one the writer last saw, and bounded
// text reads with their content revisions.
//
// Everything but content_revision and Sha256 blocks: run it on the blocking
// pool. Paths are used as given (no "~" expansion). The temporaries are
// hidden siblings ".tarno-<uuid v4>" of the target, renamed onto it or
// removed; a failure the process survives leaves none behind.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "tarno/protocol/error.hpp"

namespace tarno::core::files {

// The largest text read, saved or encoded: 1 MiB.
inline constexpr std::size_t kTextLimit = 1'048'576;

// The no-replace rename and the parent flush of the platform layer.
std::expected<void, std::error_code> rename_new(const std::filesystem::path& from, const std::filesystem::path& to);
std::expected<void, std::error_code> sync_parent(const std::filesystem::path& path);

// Creates `path` with exactly `bytes`, never replacing anything that exists
// there (a dangling link included): "file_conflict: The destination file
// already exists" then. The file gets 0666 less the umask, or exactly
// `mode` when one is given.
std::expected<void, protocol::Error> write_new(const std::filesystem::path& path, std::string_view bytes,
                                               std::optional<mode_t> mode = std::nullopt);

// Replaces `path` atomically with `bytes`, keeping the permission bits of
// the file it replaces. With `expected`, only while the file's revision is
// that text: checked before writing and again just before the rename.
std::expected<void, protocol::Error> write_checked(const std::filesystem::path& path, std::string_view bytes,
                                                   const std::optional<std::string>& expected);
// The same with the flush of the parent after the rename done by `flush`
// (given the replaced path), for writers whose replacements in one
// directory share a flush.
using ParentFlush = std::function<std::expected<void, std::error_code>(const std::filesystem::path&)>;
std::expected<void, protocol::Error> write_checked(const std::filesystem::path& path, std::string_view bytes,
                                                   const std::optional<std::string>& expected,
                                                   const ParentFlush& flush);

// The bytes of a regular file (links followed, a FIFO refused without
// waiting), at most 1 MiB: text_limit beyond that.
std::expected<std::string, protocol::Error> read_local_text(const std::filesystem::path& path);

// The lower-case hex SHA-256 of the bytes (64 characters).
std::string content_revision(std::string_view bytes);
// content_revision of read_local_text.
std::expected<std::string, protocol::Error> revision(const std::filesystem::path& path);

// A streaming SHA-256 whose hex() is what content_revision gives for the
// bytes fed.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::string_view bytes);
  // Ends the digest; the object takes no more bytes afterwards.
  std::string hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tarno::core::files
