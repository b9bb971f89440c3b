#pragma once
// What the operations of FileAccess share: path expansion and the errors
// of each backend.
#include <cerrno>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tarno/core/files/access.hpp"
#include "tarno/core/sftp/session.hpp"
#include "tarno/protocol/error.hpp"
#include "tarno/protocol/localization.hpp"
#include "tarno/text/paths.hpp"

namespace tarno::core::files::detail {

inline std::string expand(std::string_view path) { return text::expand_path(path).string(); }

inline std::unexpected<protocol::Error> os_error(int error = errno) {
  return std::unexpected(protocol::Error::system(std::error_code(error, std::generic_category())));
}
inline std::unexpected<protocol::Error> os_error(std::error_code code) {
  return std::unexpected(protocol::Error::system(code));
}
inline std::unexpected<protocol::Error> localized(std::string_view key, std::vector<std::string> args = {}) {
  return std::unexpected(protocol::Error(protocol::localization::message(key, std::move(args))));
}
inline std::unexpected<protocol::Error> sftp_error(const sftp::Error& error) {
  return std::unexpected(error.to_error());
}
// Whole seconds since the epoch that fit 32 bits.
inline std::optional<std::uint32_t> seconds32(long long seconds) {
  if (seconds < 0 || seconds > 0xFFFFFFFFLL) return std::nullopt;
  return static_cast<std::uint32_t>(seconds);
}

// A local regular file opened for reading without following a symbolic
// link; a FIFO or device is refused. Blocking.
Result<int> open_local_regular(const std::string& path);
// A descriptor opened with O_NONBLOCK, kept in blocking mode when it is a
// regular file, else closed and refused as the local disk refuses special
// files (the SFTP branch has a message of its own). Blocking.
Result<int> regular_only(int fd);
// Blocking: a new local file for writing (never one that exists, never
// through a link); its descriptor.
Result<int> create_local_new(const std::string& path, std::uint32_t mode);

// Up to `buffer.size()` bytes of `fd`, read on a blocking thread into the
// job's own buffer (the caller's may be gone when a cancelled job ends);
// `keep` holds the descriptor open while the job runs. A short read is
// followed by more in the same job until the buffer is full or the file
// ends; `at_end` is then set, so that the caller's next read needs no trip
// to learn what it already knows.
Task<std::size_t> read_descriptor(std::shared_ptr<const void> keep, int fd, std::span<char> buffer, bool& at_end);
// Blocking: the reads of read_descriptor's job, up to `size` bytes.
struct Filled {
  std::string bytes;
  bool end = false;
};
Result<Filled> fill(int fd, std::size_t size);

}  // namespace tarno::core::files::detail
