#pragma once
// Session: an SFTP version 3 client over one byte stream (an SSH channel
// that carries the "sftp" subsystem).
//
// Any number of requests may be outstanding at once, from any number of
// tasks: each gets a request id, and one reader task hands every reply to
// the request with its id. A writer task sends what the requests queued, so
// that a burst of requests leaves in few channel writes. A request without a
// reply within the request time-out fails; a reply that arrives later is
// dropped. When the stream ends or the server sends bytes that are not
// SFTP, every waiting request fails and the session takes no more.
//
// A request is sent by submit() and its reply taken with Pending::wait();
// the typed calls below do both. Sending several before waiting for the
// first pipelines them. Dropping a Pending gives its reply up.
//
// Dropping the last reference to a Session closes its stream; handles the
// server still holds for it are then released by the server with the
// channel.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "tarno/core/sftp/packet.hpp"
#include "tarno/protocol/error.hpp"
#include "tarno/protocol/localization.hpp"

namespace tarno::core::sftp {

enum class ErrorKind {
  status,                // the server answered with a STATUS other than OK
  timed_out,             // no reply within the request time-out
  closed,                // the session's stream ended
  malformed,             // the server sent bytes that are not SFTP
  unexpected_reply,      // a reply of a type the request does not take
  invalid_block_length,  // a block read got no data or more than it asked for
  unexpected_eof,        // a block read ran into the end of the file
  limit,                 // refused before sending: over a limit of the server
  deadline,              // a caller's own time limit ran out
  localized,             // a failure with a message of the catalog
};

struct Error {
  ErrorKind kind = ErrorKind::closed;
  std::string message;
  // The server's status, for ErrorKind::status.
  std::uint32_t status = 0;
  std::optional<protocol::localization::LocalizedMessage> localized;

  static Error from_status(const Status& status);
  static Error of(ErrorKind kind, std::string message) { return Error{kind, std::move(message), 0, std::nullopt}; }
  static Error localized_message(std::string_view key);

  bool is_status(std::uint32_t code) const { return kind == ErrorKind::status && status == code; }
  // The generic error of the layers above; a localized message travels in it.
  protocol::Error to_error() const;
};

// The bytes a session runs over. One read and one write may be outstanding
// at a time.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual boost::asio::any_io_executor executor() const = 0;
  virtual boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
      boost::asio::mutable_buffer buffer) = 0;
  // A read that may wait for `minimum` bytes (fewer only at the end of the
  // stream or on an error) before it completes, and that may go on into
  // `then` with what has already arrived once `buffer` is full; where a
  // stream has no such read, one read_some of `buffer`.
  virtual boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_at_least(
      boost::asio::mutable_buffer buffer, std::size_t minimum, boost::asio::mutable_buffer then) {
    (void)minimum;
    (void)then;
    return read_some(buffer);
  }
  // Writes all of it.
  virtual boost::asio::awaitable<boost::system::error_code> write(boost::asio::const_buffer buffer) = 0;
  // Ends the stream so that a read in progress returns; may be called from
  // any thread while a read or write is outstanding.
  virtual boost::asio::awaitable<void> close() = 0;
};

struct Options {
  // A request without a reply in this time fails.
  std::chrono::milliseconds request_timeout{10'000};
  // The largest packet sent; lowered to the server's maximum packet length
  // when it reports one.
  std::size_t max_packet = 262'144;
  // The largest packet accepted from the server. Replies to our own
  // requests stay well below it; a larger length is not SFTP.
  std::size_t max_incoming = 1 << 20;
};

namespace detail {
struct State;
struct Slot;
}  // namespace detail

// A request on its way; wait() gives its reply once. Dropping it before
// then abandons the request (its late reply is dropped).
class Pending {
 public:
  Pending() = default;
  Pending(Pending&& other) noexcept = default;
  Pending& operator=(Pending&& other) noexcept;
  ~Pending();

  explicit operator bool() const { return static_cast<bool>(slot_); }
  // The reply, or why there is none. Cancellable.
  boost::asio::awaitable<std::expected<Reply, Error>> wait();

 private:
  friend class Session;
  Pending(std::shared_ptr<detail::State> state, std::shared_ptr<detail::Slot> slot, std::uint32_t id)
      : state_(std::move(state)), slot_(std::move(slot)), id_(id) {}
  void forget();
  std::shared_ptr<detail::State> state_;
  std::shared_ptr<detail::Slot> slot_;
  std::uint32_t id_ = 0;
};

class Session {
 public:
  // Starts the reader and writer on `stream`, sends INIT and waits for the
  // VERSION reply; a server that answers another version than 3 is refused.
  static boost::asio::awaitable<std::expected<std::shared_ptr<Session>, Error>> start(std::unique_ptr<Stream> stream,
                                                                                      Options options = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const Version& version() const { return version_; }
  // Sends "limits@openssh.com" and keeps the reply; later reads, writes and
  // opens are held to it.
  boost::asio::awaitable<std::expected<Limits, Error>> probe_limits();
  std::optional<Limits> limits() const;
  // The largest data a single WRITE may carry.
  std::size_t max_write() const;
  // Handles this session opened and has not closed.
  std::size_t open_handles() const;
  bool is_closed() const;
  const Options& options() const { return options_; }
  boost::asio::any_io_executor executor() const;

  // ---- Raw requests ----
  std::uint32_t next_id();
  // Queues `packet` (built for the id of next_id()).
  Pending submit(std::uint32_t id, std::string packet);
  // An empty string with room for `capacity` bytes, in which to build a
  // large packet: the buffer of one sent before when the session keeps one.
  std::string packet_buffer(std::size_t capacity);

  // ---- Typed requests ----
  // Each fails with the server's status, a reply of the wrong type, a
  // malformed reply, the time-out or the end of the session.
  boost::asio::awaitable<std::expected<std::string, Error>> open(std::string path, std::uint32_t flags,
                                                                 Attributes attrs = {});
  boost::asio::awaitable<std::expected<std::string, Error>> opendir(std::string path);
  // CLOSE, waiting for the server's status.
  boost::asio::awaitable<std::expected<void, Error>> close(std::string handle);
  // CLOSE queued at once, behind the requests already sent on the handle.
  Pending submit_close(std::string_view handle);
  // FSETSTAT queued at once, behind the requests already sent on the handle.
  Pending submit_fsetstat(std::string_view handle, const Attributes& attrs);
  // READ: the data, or nullopt at the end of the file.
  Pending submit_read(std::string_view handle, std::uint64_t offset, std::uint32_t length);
  boost::asio::awaitable<std::expected<std::optional<std::string>, Error>> read(std::string handle,
                                                                                std::uint64_t offset,
                                                                                std::uint32_t length);
  boost::asio::awaitable<std::expected<void, Error>> write(std::string handle, std::uint64_t offset, std::string data);
  // READDIR: the next names, or nullopt at the end of the directory.
  Pending submit_readdir(std::string_view handle);
  boost::asio::awaitable<std::expected<Attributes, Error>> stat(std::string path);
  boost::asio::awaitable<std::expected<Attributes, Error>> lstat(std::string path);
  boost::asio::awaitable<std::expected<Attributes, Error>> fstat(std::string handle);
  boost::asio::awaitable<std::expected<void, Error>> setstat(std::string path, Attributes attrs);
  boost::asio::awaitable<std::expected<void, Error>> fsetstat(std::string handle, Attributes attrs);
  boost::asio::awaitable<std::expected<void, Error>> remove(std::string path);
  boost::asio::awaitable<std::expected<void, Error>> mkdir(std::string path, Attributes attrs = {});
  boost::asio::awaitable<std::expected<void, Error>> rmdir(std::string path);
  // REALPATH: the first name of the reply.
  boost::asio::awaitable<std::expected<std::string, Error>> realpath(std::string path);
  boost::asio::awaitable<std::expected<void, Error>> rename(std::string from, std::string to);
  boost::asio::awaitable<std::expected<std::string, Error>> readlink(std::string path);
  boost::asio::awaitable<std::expected<void, Error>> symlink(std::string link_path, std::string target);
  // "posix-rename@openssh.com": replaces `to` when it exists.
  boost::asio::awaitable<std::expected<void, Error>> posix_rename(std::string from, std::string to);
  // Whether `path` exists: STAT answered, or NO_SUCH_FILE; other failures
  // are errors.
  boost::asio::awaitable<std::expected<bool, Error>> exists(std::string path);

  // ---- Reading replies ----
  // What a reply to a request that answers STATUS means.
  static std::expected<void, Error> expect_ok(const Reply& reply);
  static std::expected<std::vector<Name>, Error> expect_names(const Reply& reply);
  static std::expected<Attributes, Error> expect_attrs(const Reply& reply);
  static std::expected<std::string, Error> expect_handle(const Reply& reply);

 private:
  explicit Session(std::shared_ptr<detail::State> state, Options options);
  boost::asio::awaitable<std::expected<Reply, Error>> call(std::string packet, std::uint32_t id);
  boost::asio::awaitable<std::expected<std::string, Error>> open_handle(std::string packet, std::uint32_t id);
  boost::asio::awaitable<std::expected<void, Error>> status_call(std::string packet, std::uint32_t id);
  boost::asio::awaitable<std::expected<Attributes, Error>> attrs_call(std::string packet, std::uint32_t id);
  boost::asio::awaitable<std::expected<std::string, Error>> name_call(std::string packet, std::uint32_t id);

  std::shared_ptr<detail::State> state_;
  Options options_;
  Version version_;
};

// The stream of an SSH channel that carries the "sftp" subsystem.
}  // namespace tarno::core::sftp

namespace tarno::core::ssh {
class Channel;
}

namespace tarno::core::sftp {
std::unique_ptr<Stream> channel_stream(ssh::Channel channel);
}  // namespace tarno::core::sftp
