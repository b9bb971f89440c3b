#pragma once
// The log readers: the cursor every file reader shares, the local file
// reader, the SFTP reader, the source check and the reader task that feeds
// one session. The task reaches the rest of the daemon only through an
// Environment, which the service side implements over the core.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tarno/core/logs/records.hpp"
#include "tarno/core/logs/session.hpp"
#include "tarno/kernel/unique_fd.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::sftp {
class RemoteFiles;
struct Attributes;
struct Error;
class SftpHandle;
}  // namespace tarno::core::sftp

namespace tarno::core::logs::reader {

inline constexpr std::size_t kAnchorBytes = 256;
inline constexpr std::size_t kLineLimit = 16'384;
inline constexpr std::uint64_t kFirstWindow = 1'048'576;
inline constexpr std::uint64_t kFirstWindowLarge = 268'435'456;
inline constexpr std::uint64_t kReadStep = 262'144;
inline constexpr std::size_t kFirstBatch = 200;
inline constexpr std::size_t kBatch = 4'000;
inline constexpr std::size_t kLargeBatch = 262'144;

using protocol::RpcError;

// The bytes of one read and what was learned while reading them.
struct ReadSpan {
  std::string bytes;
  std::uint64_t start = 0;
  std::uint64_t size = 0;       // the file's size when the read was planned
  const char* event = nullptr;  // "rotated", "truncated" or "changed"
};

struct Cycle {
  std::optional<ReadSpan> span;
  bool waiting = false;  // the path names no file any more (local only)
};

struct Range {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  const char* event = nullptr;
};

class Cursor {
 public:
  explicit Cursor(bool large = false) : large(large) {}

  std::optional<std::uint64_t> position;
  std::string anchor;
  std::string pending;
  bool large = false;
  bool pending_truncated = false;
  bool skip_partial = false;

  Range range(std::uint64_t size, bool rotated, bool changed) const;
  std::optional<std::uint64_t> anchor_position(std::uint64_t size) const;

  // What one span gives the session: its lines (at most the batch cap),
  // the lines counted as already dropped, and whether older history was
  // left unread.
  struct Batch {
    std::deque<std::pair<std::string, bool>> lines;
    std::uint64_t dropped = 0;
    bool gap = false;
    const char* event = nullptr;
    bool more = false;
  };
  // Cuts the span into lines; no session involved, so it can be fuzzed.
  Batch cut(const ReadSpan& span);
  // cut(), then the event and the lines handed to the session. Whether the
  // file holds more than was read.
  bool consume(const ReadSpan& span, Session& session);
};

// The identity of a local file.
struct Identity {
  std::int64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};

class Local {
 public:
  std::optional<Identity> identity;
  kernel::UniqueFd file;

  std::expected<Cycle, std::error_code> read(const std::filesystem::path& path, Cursor& cursor);
  static std::expected<ReadSpan, std::error_code> from_file(int fd, const Cursor& cursor, bool rotated);
};

// Opens a regular file read-only (non-blocking, so a FIFO swapped in cannot
// hang the open); anything else is std::errc::invalid_argument.
std::expected<kernel::UniqueFd, std::error_code> open_regular(const std::filesystem::path& path);
std::expected<std::string, std::error_code> local_read(int fd, std::uint64_t offset, std::uint64_t length);
RpcError local_error(std::error_code error);
RpcError error(std::string_view code, std::string_view key);
RpcError transport();

// The local read cycle, on a blocking thread.
std::expected<Cycle, RpcError> local_cycle(Local& local, Cursor& cursor, const std::string& path, bool authorized);

// ---- SFTP ----

struct Last {
  std::uint64_t size = 0;
  std::optional<std::uint32_t> mtime;
  std::chrono::steady_clock::time_point checked_at;
};

class Environment;

class Remote {
 public:
  std::shared_ptr<void> connection;  // kept alive while cycles succeed
  std::shared_ptr<sftp::RemoteFiles> files;
  std::optional<Last> last;

  void drop() {
    connection.reset();
    files.reset();
    last.reset();
  }
  boost::asio::awaitable<std::expected<Cycle, RpcError>> read(Environment& environment, const Source& source,
                                                              std::optional<std::string> authorized_path,
                                                              const Cursor& cursor);
};

boost::asio::awaitable<std::expected<std::string, RpcError>> remote_read(const sftp::SftpHandle& file,
                                                                         std::uint64_t offset, std::uint64_t length);
std::expected<std::uint64_t, RpcError> regular_size(const sftp::Attributes& attributes);
RpcError sftp_error(const sftp::Error& failure);

// ---- What the reader needs of the daemon ----

class Environment {
 public:
  virtual ~Environment() = default;
  // False once the daemon's core is gone.
  virtual bool alive() const = 0;
  // The saved source, read off the async workers.
  virtual boost::asio::awaitable<std::expected<Source, RpcError>> source(std::string id) = 0;
  // The SFTP view of the host's connection and the connection itself.
  struct Files {
    std::shared_ptr<void> connection;
    std::shared_ptr<sftp::RemoteFiles> files;
  };
  virtual boost::asio::awaitable<std::expected<Files, RpcError>> files(std::string host) = 0;
  // The Logcat follow of an Android source.
  virtual boost::asio::awaitable<void> logcat(SharedSession session, Source source) = 0;
};

// The reader task of one session. Ends when the session's token is
// cancelled, the environment is gone, or the source is deleted.
boost::asio::awaitable<void> run(std::shared_ptr<Environment> environment, SharedSession session, Source source);

// Pauses of the file loop, exposed for the tests.
std::chrono::milliseconds ssh_pause(std::uint8_t idle);

// ---- The source check ----

struct Sample {
  std::uint64_t size = 0;
  std::string bytes;
};
inline constexpr std::uint64_t kSampleBytes = 32'768;
std::expected<Sample, RpcError> local_sample(const std::string& path);
boost::asio::awaitable<std::expected<Sample, RpcError>> check(Environment& environment, std::string host,
                                                              std::string path);
// "json", "simple" or "text".
std::string suggest(std::string_view sample);

}  // namespace tarno::core::logs::reader
