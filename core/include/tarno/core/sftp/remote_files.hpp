#pragma once
// RemoteFiles: the SFTP view of one SSH connection, shared by every user
// of that connection for its lifetime, and SftpHandle, an open file or
// directory on it.
//
// The view runs two SFTP sessions, each on a session channel of its own:
// `sftp` for single requests (metadata, existence, renames, files opened to
// be read or written as streams) and `raw` for directory listings and block
// reads, whose many requests in flight would otherwise queue up in front of
// a caller that wants one answer.
//
// What the server announced when the view was opened decides how it is
// used: with "limits@openssh.com" a listing keeps 4 READDIR requests in
// flight (1 without) and block reads never ask for more than the server's
// maximum read length; "posix-rename@openssh.com" version "1" allows the
// atomic replacement of an existing file.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarno/core/sftp/session.hpp"
#include "tarno/protocol/error.hpp"
#include "tarno/protocol/file_entry.hpp"

namespace tarno::core::ssh {
class SshConnection;
}

namespace tarno::core::sftp {

// How long a CLOSE is waited for; its outcome is never looked at.
inline constexpr std::chrono::seconds kCloseLimit{2};
inline constexpr std::chrono::seconds kOpenDirectoryLimit{15};
inline constexpr std::chrono::seconds kListingLimit{30};
inline constexpr std::size_t kListingMaxEntries = 10'000;
inline constexpr std::uint64_t kListingMaxNameBytes = 4'194'304;
inline constexpr std::uint64_t kDefaultBlock = 32'768;

// An open handle of an SFTP session. Closed by close(), or in the
// background when dropped without it; a handle is closed exactly once.
class SftpHandle {
 public:
  SftpHandle() = default;
  SftpHandle(std::shared_ptr<sftp::Session> session, std::string handle);
  SftpHandle(SftpHandle&& other) noexcept;
  SftpHandle& operator=(SftpHandle&& other) noexcept;
  ~SftpHandle();

  bool is_open() const { return handle_.has_value(); }
  // The handle text; empty once closed.
  const std::string& handle() const;
  const std::shared_ptr<sftp::Session>& session() const { return session_; }

  // Sends CLOSE and waits at most 2 seconds for the reply; never fails.
  // The handle is spent as soon as this is awaited.
  boost::asio::awaitable<void> close();
  // Sends CLOSE now, behind the requests already sent on the handle, which
  // the server handles first; the handle is spent. The reply is waited
  // for as close() waits for it.
  sftp::Pending close_now();
  static boost::asio::awaitable<void> closed(sftp::Pending closing);

  // Exactly `length` bytes from `offset`: READ again for what is still
  // missing until the block is complete. An end of file before that fails
  // with unexpected_eof; a DATA reply that is empty or longer than what is
  // missing fails with "SFTP returned an invalid block length".
  boost::asio::awaitable<std::expected<std::string, sftp::Error>> read_block(std::uint64_t offset,
                                                                             std::uint64_t length) const;

 private:
  std::optional<std::string> handle_;
  std::shared_ptr<sftp::Session> session_;
};

// A block as it arrived: its bytes are `size` bytes of `buffer` from
// `offset`, so that the reply's own buffer can be handed on whole.
struct Block {
  std::string buffer;
  std::size_t offset = 0;
  std::size_t size = 0;
  std::string_view bytes() const { return std::string_view(buffer).substr(offset, size); }
  bool empty() const { return size == 0; }
};

// Reads a file of known size as consecutive blocks with up to `depth` reads
// in flight, handing the blocks out in offset order. The handle must outlive
// it. Dropping it abandons the reads in flight.
class BlockReader {
 public:
  BlockReader(const SftpHandle& handle, std::uint64_t size, std::uint64_t block, std::size_t depth);
  ~BlockReader();
  // The next block; an empty block once the whole size was handed out.
  boost::asio::awaitable<std::expected<std::string, sftp::Error>> next();
  // The same block in the buffer it arrived in.
  boost::asio::awaitable<std::expected<Block, sftp::Error>> next_block();

 private:
  struct InFlight;
  void fill();
  const SftpHandle& handle_;
  std::uint64_t size_;
  std::uint64_t block_;
  std::size_t depth_;
  std::uint64_t sent_ = 0;  // the offset of the next block to ask for
  std::deque<InFlight> in_flight_;
};

// What the server's announcements give the view.
struct Capabilities {
  std::uint64_t depth = 1;
  std::uint64_t block = kDefaultBlock;
  bool posix_rename = false;
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

// `limits` is the reply to the limits request, none when it was not sent
// or failed.
Capabilities capabilities(const sftp::Version& version, const std::optional<sftp::Limits>& limits);

class RemoteFiles {
 public:
  RemoteFiles(std::shared_ptr<sftp::Session> sftp, std::shared_ptr<sftp::Session> raw, Capabilities capabilities);

  const std::shared_ptr<sftp::Session>& sftp() const { return sftp_; }
  const std::shared_ptr<sftp::Session>& raw() const { return raw_; }
  std::uint64_t depth() const { return depth_; }
  std::uint64_t block() const { return block_; }
  bool posix_rename() const { return posix_rename_; }

  // The entries of `directory` (an absolute path, used as given) in the
  // order the server sent them, without "." and "..". At most 10,000
  // entries and 4 MiB of names; 15 seconds to open the directory and 30 to
  // read it.
  boost::asio::awaitable<std::expected<std::vector<protocol::FileEntry>, sftp::Error>> list_bounded(
      std::string directory) const;

  // Puts `staged` in the place of `final_path` in one step: a plain RENAME
  // when nothing is there, "posix-rename@openssh.com" when something is
  // and the server announced it, else "The server does not support atomic
  // replacement. Save as a new file." without sending anything.
  boost::asio::awaitable<std::expected<void, sftp::Error>> commit(std::string staged, std::string final_path) const;

  // OPEN with READ on `raw`, for block reads.
  boost::asio::awaitable<std::expected<SftpHandle, sftp::Error>> open_positional(std::string path) const;

 private:
  std::shared_ptr<sftp::Session> sftp_;
  std::shared_ptr<sftp::Session> raw_;
  std::uint64_t depth_;
  std::uint64_t block_;
  bool posix_rename_;
};

// The entry a listing makes of one name of `directory`.
protocol::FileEntry file_entry(std::string_view directory, const sftp::Name& name);

// The opening steps on two fresh channels of `connection`: the "sftp"
// subsystem and INIT on each, then the probing of the server's
// announcements. Not bounded in time; files() bounds it.
boost::asio::awaitable<std::expected<std::shared_ptr<RemoteFiles>, protocol::Error>> open_remote_files(
    std::shared_ptr<ssh::SshConnection> connection, sftp::Options options = {});

// The connection's shared view: opened on first use under the operation
// time-out, then the same object for every caller. Concurrent first callers
// share one opening; a failed opening leaves nothing behind and the next
// call tries again. Every call that found no view when it began publishes a
// "connections" change once it holds one.
boost::asio::awaitable<std::expected<std::shared_ptr<RemoteFiles>, protocol::Error>> files(
    std::shared_ptr<ssh::SshConnection> connection);

}  // namespace tarno::core::sftp
