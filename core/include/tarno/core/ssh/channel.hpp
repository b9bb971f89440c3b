#pragma once
// Channel: one channel of a live SSH connection (a session channel, a
// direct-tcpip channel or a forwarded-tcpip channel the server opened).
//
// It is an Asio byte stream (AsyncReadStream and AsyncWriteStream) over the
// channel's data: a read waits for data and ends with asio::error::eof once
// the server sent end-of-file or closed the channel; a write waits for room
// in the server's window, so a slow peer slows the writer down rather than
// filling memory. The server's window towards us is kept as small as the
// SSH library allows unless data is read, which pushes back on a fast peer.
// One read and one write may be outstanding at a time.
//
// The message view, next_event(), reports the same channel as what arrives:
// data, extended (standard error) data, end-of-file, the exit status or
// signal, and the close, in that order; use either it or the byte reads on
// a channel, not both.
//
// Requests that ask for a reply (pty, shell, exec, subsystem, env) answer
// true when the server accepted them and false when it refused; an error
// means the channel or the connection ended first.
//
// A channel keeps its connection's transport alive. Dropping it closes the
// channel in the background; dropping never blocks.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

namespace tarno::core::ssh {

// An error of the SSH layer, with the text of the SSH library. For a
// refused channel open, `reason` is the server's reason code (RFC 4254:
// 1 administratively prohibited, 2 connect failed, 3 unknown channel type,
// 4 resource shortage); 0 otherwise.
struct SshError {
  std::string message;
  int reason = 0;
};

// Whether a channel open was refused with reason 2 or 4, the refusals that
// another connection to the same server may not meet.
bool session_channel_refused(const SshError& error);

struct ChannelEvent {
  enum class Kind { data, extended_data, eof, exit_status, exit_signal, closed };
  Kind kind = Kind::closed;
  std::string bytes;              // data and extended_data
  std::uint32_t exit_status = 0;  // exit_status
  std::string signal;             // exit_signal: the signal's name without "SIG"
};

// What one read takes from an SSH channel. libssh tops the channel's window
// back up to its default (under 2 MiB) after every read, whatever it still
// holds unread, and silently drops data past 256 MiB buffered: a read smaller
// than the window lets a fast server outrun a slower client until bytes are
// lost. Reading at least a window's worth empties what libssh holds, so no
// more than one window is ever outstanding. Only the part filled is touched.
inline constexpr std::size_t kChannelReadBuffer = 4 * 1024 * 1024;

namespace detail {
struct ChannelCore;
using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
// Completes once at least `minimum` bytes (at least one) are in `buffer`,
// or at the end of the data with what was read by then; once `buffer` is
// full, what has arrived goes on into `then`, which is never waited for.
void start_channel_read(std::shared_ptr<ChannelCore> core, boost::asio::mutable_buffer buffer, std::size_t minimum,
                        boost::asio::mutable_buffer then, boost::asio::any_io_executor executor, IoHandler handler);
void start_channel_write(std::shared_ptr<ChannelCore> core, boost::asio::const_buffer buffer,
                         boost::asio::any_io_executor executor, IoHandler handler);
}  // namespace detail

class Channel {
 public:
  using executor_type = boost::asio::any_io_executor;

  Channel() = default;
  explicit Channel(std::shared_ptr<detail::ChannelCore> core);
  Channel(Channel&&) noexcept = default;
  Channel& operator=(Channel&& other) noexcept;
  ~Channel();

  explicit operator bool() const { return static_cast<bool>(core_); }
  executor_type get_executor() const;

  template <class MutableBufferSequence, class ReadToken = boost::asio::default_completion_token_t<executor_type>>
  auto async_read_some(const MutableBufferSequence& buffers,
                       ReadToken&& token = boost::asio::default_completion_token_t<executor_type>()) {
    return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
        [core = core_, ex = get_executor()](auto handler, const MutableBufferSequence& b) {
          auto hex = boost::asio::get_associated_executor(handler, ex);
          detail::start_channel_read(core, first_buffer<boost::asio::mutable_buffer>(b), 1, {}, std::move(hex),
                                     detail::IoHandler(std::move(handler)));
        },
        token, buffers);
  }

  // A read that completes once `minimum` bytes have arrived (fewer only at
  // the end of the data or on an error), each burst read into the buffer on
  // the driver as it comes: a reader that cannot use less (the rest of a
  // packet) then costs one completion, not one per burst. Once `buffer` is
  // full, bytes already there go on into `then` (what follows the packet),
  // which is never waited for; the count covers both, `buffer` first.
  template <class ReadToken = boost::asio::default_completion_token_t<executor_type>>
  auto async_read_at_least(boost::asio::mutable_buffer buffer, std::size_t minimum, boost::asio::mutable_buffer then,
                           ReadToken&& token = boost::asio::default_completion_token_t<executor_type>()) {
    return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
        [core = core_, ex = get_executor()](auto handler, boost::asio::mutable_buffer b, std::size_t least,
                                            boost::asio::mutable_buffer more) {
          auto hex = boost::asio::get_associated_executor(handler, ex);
          detail::start_channel_read(core, b, least, more, std::move(hex), detail::IoHandler(std::move(handler)));
        },
        token, buffer, minimum, then);
  }

  template <class ConstBufferSequence, class WriteToken = boost::asio::default_completion_token_t<executor_type>>
  auto async_write_some(const ConstBufferSequence& buffers,
                        WriteToken&& token = boost::asio::default_completion_token_t<executor_type>()) {
    return boost::asio::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
        [core = core_, ex = get_executor()](auto handler, const ConstBufferSequence& b) {
          auto hex = boost::asio::get_associated_executor(handler, ex);
          detail::start_channel_write(core, first_buffer<boost::asio::const_buffer>(b), std::move(hex),
                                      detail::IoHandler(std::move(handler)));
        },
        token, buffers);
  }

  boost::asio::awaitable<std::expected<bool, SshError>> request_pty(std::string term, int columns, int rows);
  boost::asio::awaitable<std::expected<bool, SshError>> request_shell();
  boost::asio::awaitable<std::expected<bool, SshError>> request_exec(std::string command);
  boost::asio::awaitable<std::expected<bool, SshError>> request_subsystem(std::string name);
  // window-change, which asks for no reply.
  boost::asio::awaitable<std::expected<void, SshError>> window_change(int columns, int rows);
  // End-of-file from our side; reads go on.
  boost::asio::awaitable<std::expected<void, SshError>> send_eof();
  // Sends the channel close; the channel is spent afterwards. It does not
  // wait for the server's own close.
  boost::asio::awaitable<std::expected<void, SshError>> close();

  // The next event; nullopt after `closed`, or when the connection ended
  // without one.
  boost::asio::awaitable<std::optional<ChannelEvent>> next_event();
  // The same, but data and extended data (stream 0 or 1) go to `on_data`
  // as they are read, on the connection's own thread, and are not reported
  // as events: a reader that only stores the bytes then costs no hop to
  // another thread per burst. It must not wait nor call into the
  // connection. It answers false once the reader wants no more; the call
  // then ends with nullopt and drops what it would have handed over.
  using DataSink = std::function<bool(int stream, std::string_view bytes)>;
  boost::asio::awaitable<std::optional<ChannelEvent>> next_event(DataSink on_data);

 private:
  template <class Buffer, class Sequence>
  static Buffer first_buffer(const Sequence& sequence) {
    for (auto it = boost::asio::buffer_sequence_begin(sequence); it != boost::asio::buffer_sequence_end(sequence);
         ++it) {
      Buffer b(*it);
      if (b.size() != 0) return b;
    }
    return Buffer();
  }

  std::shared_ptr<detail::ChannelCore> core_;
};

class SshConnection;

// A session channel for a terminal or an execution, with the overflow
// connection that carries it when its own connection refused one more;
// holding it keeps that connection alive as long as the channel.
struct SessionChannel {
  Channel channel;
  std::shared_ptr<SshConnection> overflow;
};

}  // namespace tarno::core::ssh
