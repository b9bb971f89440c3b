// Channels: byte reads and writes, requests, the message view, and the
// close on drop; every libssh call runs on the connection's driver.
#include <signal.h>

#include <algorithm>

#include "session.hpp"
#include "tarno/kernel/worker_home.hpp"

namespace tarno::core::ssh {

namespace detail {

namespace {

constexpr std::size_t kWriteChunk = 256 * 1024;
// What one call of a data sink of next_event() gets at most.
constexpr std::size_t kSinkPiece = 64 * 1024;

void on_exit_status(ssh_session, ssh_channel, int status, void* user) {
  static_cast<ChannelHooks*>(user)->exit_status = static_cast<std::uint32_t>(status);
}

void on_exit_signal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*, void* user) {
  static_cast<ChannelHooks*>(user)->exit_signal = signal ? signal : "";
}

bool channel_gone(const ChannelCore& core) {
  return !core.channel || core.session->driver->dead() || ssh_channel_is_closed(core.channel);
}

// libssh reads incoming packets inside any call (a read of one channel, a
// write, a request), possibly after the reads of other channels were polled
// in that round; with nothing more on the socket those reads would not be
// polled again until the next packet. Data, end-of-file or a close that
// arrives for a channel therefore asks the driver for one more round. The
// data stays buffered for the reads (nothing is consumed here).
int on_data(ssh_session, ssh_channel, void*, std::uint32_t, int, void* user) {
  static_cast<ChannelHooks*>(user)->driver->request_round();
  return 0;
}

void on_eof_or_close(ssh_session, ssh_channel, void* user) {
  static_cast<ChannelHooks*>(user)->driver->request_round();
}

// Reads or writes the one buffer of one stream operation.
class IoOp final : public Op {
 public:
  enum class Kind { read, write };
  IoOp(Kind kind, const std::shared_ptr<ChannelCore>& core, boost::asio::mutable_buffer buffer, std::size_t minimum,
       boost::asio::mutable_buffer then, boost::asio::any_io_executor executor, IoHandler handler)
      : kind_(kind),
        core_(core),
        buffer_(buffer),
        then_(then),
        minimum_(std::clamp<std::size_t>(minimum, 1, std::max<std::size_t>(buffer.size(), 1))),
        executor_(std::move(executor)),
        home_(kernel::current_worker_home()),
        handler_(std::move(handler)) {}

  bool poll(Driver&) override {
    if (!handler_) return true;
    if (buffer_.size() == 0) return complete({}, 0);
    return kind_ == Kind::read ? read() : write();
  }
  void abandon() override {
    if (!handler_) return;
    if (kind_ == Kind::read)
      filled_ > 0 ? complete({}, filled_) : complete(boost::asio::error::eof, 0);
    else
      complete(boost::asio::error::broken_pipe, 0);
  }
  // Bytes a read already took from the channel are in the buffer: they are
  // counted, as a cancelled Asio read counts what it transferred.
  bool detach() override {
    if (handler_) complete(boost::asio::error::operation_aborted, filled_);
    return true;
  }
  bool eager() const override { return kind_ == Kind::write; }

 private:
  bool read() {
    // What an earlier poll already read stays the caller's at the end.
    const auto ended = [this](boost::system::error_code ec) {
      return filled_ > 0 ? complete({}, filled_) : complete(ec, 0);
    };
    auto owner = core_.lock();
    if (!owner) return ended(boost::asio::error::eof);
    auto& core = *owner;
    if (!core.channel || core.session->driver->dead()) return ended(boost::asio::error::eof);
    // Everything the channel holds, up to the size of the buffer: a fast
    // peer then costs one completion (one wake-up of the reader) per burst
    // instead of one per packet. Taking it also lets libssh top the window
    // up while the op waits for its minimum.
    const std::size_t total = buffer_.size() + then_.size();
    int available = 0;
    while (filled_ < total) {
      available = ssh_channel_poll(core.channel, 0);
      if (available <= 0) break;
      const bool first = filled_ < buffer_.size();
      char* into = first ? static_cast<char*>(buffer_.data()) + filled_
                         : static_cast<char*>(then_.data()) + (filled_ - buffer_.size());
      const std::size_t room = first ? buffer_.size() - filled_ : total - filled_;
      const auto want = static_cast<std::uint32_t>(std::min<std::size_t>(room, std::size_t(available)));
      const int n = ssh_channel_read_nonblocking(core.channel, into, want, 0);
      if (n == SSH_ERROR) {
        if (filled_ > 0) return complete({}, filled_);
        return complete(boost::asio::error::connection_reset, 0);
      }
      if (n <= 0) break;
      filled_ += static_cast<std::size_t>(n);
    }
    if (filled_ >= minimum_) return complete({}, filled_);
    if (available == SSH_EOF || ssh_channel_is_eof(core.channel) || ssh_channel_is_closed(core.channel))
      return ended(boost::asio::error::eof);
    if (available == SSH_ERROR) return ended(boost::asio::error::connection_reset);
    return false;
  }

  bool write() {
    auto owner = core_.lock();
    if (!owner) return complete(boost::asio::error::broken_pipe, 0);
    auto& core = *owner;
    if (channel_gone(core)) return complete(boost::asio::error::broken_pipe, 0);
    const std::uint32_t window = ssh_channel_window_size(core.channel);
    if (window == 0) return false;
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>({buffer_.size(), window, kWriteChunk}));
    const int written = ssh_channel_write(core.channel, buffer_.data(), n);
    if (written == SSH_ERROR) return complete(boost::asio::error::broken_pipe, 0);
    if (written <= 0) return false;
    return complete({}, static_cast<std::size_t>(written));
  }

  bool complete(boost::system::error_code ec, std::size_t n) {
    IoHandler handler(std::move(handler_));
    handler_ = nullptr;
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    kernel::resume_at_home(home_, executor_, [handler = std::move(handler), slot, ec, n]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(handler)(ec, n);
    });
    return true;
  }

  Kind kind_;
  // Weak: an op whose channel is dropped ends instead of keeping the
  // connection's transport alive.
  std::weak_ptr<ChannelCore> core_;
  boost::asio::mutable_buffer buffer_;
  boost::asio::mutable_buffer then_;  // a read's second buffer, filled only once the first is
  std::size_t minimum_;
  std::size_t filled_ = 0;  // what a read has put in the buffer so far
  boost::asio::any_io_executor executor_;
  // The worker the operation began on, where its completion goes back.
  kernel::WorkerHome home_;
  IoHandler handler_;
};

void start_io(IoOp::Kind kind, std::shared_ptr<ChannelCore> core, boost::asio::mutable_buffer buffer,
              std::size_t minimum, boost::asio::mutable_buffer then, boost::asio::any_io_executor executor,
              IoHandler handler) {
  if (!core) {
    boost::asio::post(executor, [handler = std::move(handler)]() mutable {
      std::move(handler)(boost::asio::error::bad_descriptor, 0);
    });
    return;
  }
  auto driver = core->session->driver;
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  auto op = std::make_shared<IoOp>(kind, core, buffer, minimum, then, std::move(executor), std::move(handler));
  if (slot.is_connected()) {
    std::weak_ptr<IoOp> weak = op;
    slot.assign([driver, weak](boost::asio::cancellation_type) {
      if (auto o = weak.lock()) driver->detach_op(o);
    });
  }
  driver->submit(std::move(op));
}

// A request that the channel answers: true accepted, false refused.
boost::asio::awaitable<std::expected<bool, SshError>> request(const std::shared_ptr<ChannelCore>& core,
                                                              std::function<int(ssh_channel)> send) {
  if (!core) co_return std::unexpected(SshError{"The channel is closed"});
  auto driver = core->session->driver;
  using R = std::expected<bool, SshError>;
  std::weak_ptr<ChannelCore> weak = core;
  auto step = [weak, send = std::move(send), sent = false](Driver& d) mutable -> std::optional<R> {
    auto core = weak.lock();
    const auto closed = [] { return R(std::unexpected(SshError{"The channel is closed"})); };
    if (!core || !core->channel || d.dead()) return closed();
    // Once the request is out, its answer is collected before the channel's
    // state counts: a command that ends at once has its answer, its exit
    // and its close arrive in one read, and the answer came first.
    if (!sent && channel_gone(*core)) return closed();
    sent = true;
    const int rc = send(core->channel);
    if (rc == SSH_AGAIN) return channel_gone(*core) ? std::optional<R>(closed()) : std::nullopt;
    if (rc == SSH_OK) return R(true);
    if (channel_gone(*core)) return R(std::unexpected(SshError{d.error()}));
    return R(false);
  };
  auto pending = call<R>(driver, std::move(step));
  auto result = co_await std::move(pending);
  if (!result) co_return std::unexpected(ended_error(*driver));
  co_return std::move(*result);
}

boost::asio::awaitable<std::expected<void, SshError>> once(const std::shared_ptr<ChannelCore>& core,
                                                           std::function<int(ChannelCore&)> send) {
  if (!core) co_return std::unexpected(SshError{"The channel is closed"});
  auto driver = core->session->driver;
  using R = std::expected<void, SshError>;
  std::weak_ptr<ChannelCore> weak = core;
  auto step = [weak, send = std::move(send)](Driver& d) -> std::optional<R> {
    auto core = weak.lock();
    if (!core || !core->channel || d.dead()) return R(std::unexpected(SshError{"The channel is closed"}));
    const int rc = send(*core);
    if (rc == SSH_AGAIN) return std::nullopt;
    if (rc == SSH_OK) return R();
    return R(std::unexpected(SshError{d.error()}));
  };
  auto pending = call<R>(driver, std::move(step));
  auto result = co_await std::move(pending);
  if (!result) co_return std::unexpected(ended_error(*driver));
  co_return std::move(*result);
}

}  // namespace

ProxyChild::~ProxyChild() {
  // The child leads its own group; what it started in the background dies
  // with it. Nothing waits here: the reaper collects the child.
  if (child_.pid() > 0) {
    child_.kill_group(SIGKILL);
    child_.kill(SIGKILL);
  }
}

Session::~Session() {
  transport_stop.cancel();
  driver->shutdown();
}

ChannelCore::ChannelCore(std::shared_ptr<Session> s, ssh_channel c)
    : session(std::move(s)), channel(c), hooks(std::make_shared<ChannelHooks>()) {}

ChannelCore::~ChannelCore() {
  if (!channel) return;
  // Freed on the driver, after which the callbacks can no longer fire: the
  // hooks they write to go with that job.
  session->driver->post([channel = channel, hooks = hooks](Driver& d) {
    if (!d.session()) return;
    d.forget_channel(channel);
    ssh_remove_channel_callbacks(channel, &hooks->callbacks);
    ssh_channel_free(channel);
  });
}

std::shared_ptr<ChannelCore> adopt_channel(const std::shared_ptr<Session>& session, ssh_channel channel) {
  auto core = std::make_shared<ChannelCore>(session, channel);
  auto& cb = core->hooks->callbacks;
  cb.size = sizeof cb;
  core->hooks->driver = session->driver.get();
  cb.userdata = core->hooks.get();
  cb.channel_exit_status_function = &on_exit_status;
  cb.channel_exit_signal_function = &on_exit_signal;
  cb.channel_data_function = &on_data;
  cb.channel_eof_function = &on_eof_or_close;
  cb.channel_close_function = &on_eof_or_close;
  ssh_add_channel_callbacks(channel, &cb);
  session->driver->track_channel(channel);
  return core;
}

SshError ended_error(const Driver& driver) {
  const std::string reason = driver.death_reason();
  return SshError{reason.empty() ? "The SSH connection ended" : "The SSH connection ended: " + reason};
}

void start_channel_read(std::shared_ptr<ChannelCore> core, boost::asio::mutable_buffer buffer, std::size_t minimum,
                        boost::asio::mutable_buffer then, boost::asio::any_io_executor executor, IoHandler handler) {
  start_io(IoOp::Kind::read, std::move(core), buffer, minimum, then, std::move(executor), std::move(handler));
}

void start_channel_write(std::shared_ptr<ChannelCore> core, boost::asio::const_buffer buffer,
                         boost::asio::any_io_executor executor, IoHandler handler) {
  // The op only reads from it.
  boost::asio::mutable_buffer view(const_cast<void*>(buffer.data()), buffer.size());
  start_io(IoOp::Kind::write, std::move(core), view, 1, {}, std::move(executor), std::move(handler));
}

}  // namespace detail

bool session_channel_refused(const SshError& error) { return error.reason == 2 || error.reason == 4; }

Channel::Channel(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {}

Channel& Channel::operator=(Channel&& other) noexcept {
  core_ = std::move(other.core_);
  return *this;
}

Channel::~Channel() = default;

Channel::executor_type Channel::get_executor() const {
  return core_ ? core_->session->driver->executor() : executor_type();
}

boost::asio::awaitable<std::expected<bool, SshError>> Channel::request_pty(std::string term, int columns, int rows) {
  return detail::request(core_, [term = std::move(term), columns, rows](ssh_channel c) {
    return ssh_channel_request_pty_size(c, term.c_str(), columns, rows);
  });
}

boost::asio::awaitable<std::expected<bool, SshError>> Channel::request_shell() {
  return detail::request(core_, [](ssh_channel c) { return ssh_channel_request_shell(c); });
}

boost::asio::awaitable<std::expected<bool, SshError>> Channel::request_exec(std::string command) {
  return detail::request(
      core_, [command = std::move(command)](ssh_channel c) { return ssh_channel_request_exec(c, command.c_str()); });
}

boost::asio::awaitable<std::expected<bool, SshError>> Channel::request_subsystem(std::string name) {
  return detail::request(
      core_, [name = std::move(name)](ssh_channel c) { return ssh_channel_request_subsystem(c, name.c_str()); });
}

boost::asio::awaitable<std::expected<void, SshError>> Channel::window_change(int columns, int rows) {
  return detail::once(
      core_, [columns, rows](detail::ChannelCore& c) { return ssh_channel_change_pty_size(c.channel, columns, rows); });
}

boost::asio::awaitable<std::expected<void, SshError>> Channel::send_eof() {
  return detail::once(core_, [](detail::ChannelCore& c) { return ssh_channel_send_eof(c.channel); });
}

boost::asio::awaitable<std::expected<void, SshError>> Channel::close() {
  return detail::once(core_, [](detail::ChannelCore& c) {
    const int rc = ssh_channel_close(c.channel);
    if (rc == SSH_OK) {
      // Spent: the drop only frees it now.
      c.closed_reported = true;
    }
    return rc;
  });
}

boost::asio::awaitable<std::optional<ChannelEvent>> Channel::next_event() { return next_event(DataSink{}); }

boost::asio::awaitable<std::optional<ChannelEvent>> Channel::next_event(DataSink on_data) {
  if (!core_) co_return std::nullopt;
  auto core = core_;
  auto driver = core->session->driver;
  using R = std::optional<ChannelEvent>;
  std::weak_ptr<detail::ChannelCore> weak = core;
  auto step = [weak, on_data = std::move(on_data)](detail::Driver& d) -> std::optional<R> {
    auto core = weak.lock();
    if (!core) return R();
    auto& c = *core;
    if (c.closed_reported) return R();
    if (!c.channel) {
      c.closed_reported = true;
      return R(ChannelEvent{ChannelEvent::Kind::closed, {}, 0, {}});
    }
    // A server may send the exit status and then end the whole connection
    // at once; the status it sent is still reported before the close.
    if (d.dead()) {
      if (!c.status_reported && c.hooks->exit_status) {
        c.status_reported = true;
        return R(ChannelEvent{ChannelEvent::Kind::exit_status, {}, *c.hooks->exit_status, {}});
      }
      c.closed_reported = true;
      return R(ChannelEvent{ChannelEvent::Kind::closed, {}, 0, {}});
    }
    for (int stream : {0, 1}) {
      if (on_data) {
        // Handed over in pieces of what came together, up to the same bound
        // per poll. libssh has a socket read's worth (about 4 KiB) each
        // time it is polled; a burst goes out as one piece, which lets the
        // screen pass over lines that scroll away within it.
        thread_local std::string piece;
        piece.resize(detail::kSinkPiece);
        std::size_t handed = 0;
        std::size_t filled = 0;
        while (handed < kChannelReadBuffer) {
          const int available = ssh_channel_poll(c.channel, stream);
          if (available <= 0) break;
          const auto want =
              static_cast<std::uint32_t>(std::min<std::size_t>(std::size_t(available), piece.size() - filled));
          const int n = ssh_channel_read_nonblocking(c.channel, piece.data() + filled, want, stream);
          if (n <= 0) break;
          handed += static_cast<std::size_t>(n);
          filled += static_cast<std::size_t>(n);
          if (filled < piece.size()) continue;
          if (!on_data(stream, std::string_view(piece.data(), filled))) return R();
          filled = 0;
        }
        if (filled > 0 && !on_data(stream, std::string_view(piece.data(), filled))) return R();
        continue;
      }
      // All the stream holds, up to more than a window: a smaller read would
      // let a peer faster than the reader grow what libssh buffers until it
      // drops bytes (see kChannelReadBuffer).
      std::string bytes;
      while (bytes.size() < kChannelReadBuffer) {
        const int available = ssh_channel_poll(c.channel, stream);
        if (available <= 0) break;
        const std::size_t got = bytes.size();
        const std::size_t want = std::min<std::size_t>(std::size_t(available), kChannelReadBuffer - got);
        bytes.resize(got + want);
        const int n =
            ssh_channel_read_nonblocking(c.channel, bytes.data() + got, static_cast<std::uint32_t>(want), stream);
        bytes.resize(got + static_cast<std::size_t>(std::max(n, 0)));
        if (n <= 0) break;
      }
      if (!bytes.empty())
        return R(ChannelEvent{
            stream ? ChannelEvent::Kind::extended_data : ChannelEvent::Kind::data, std::move(bytes), 0, {}});
    }
    if (!c.eof_reported && ssh_channel_is_eof(c.channel)) {
      c.eof_reported = true;
      return R(ChannelEvent{ChannelEvent::Kind::eof, {}, 0, {}});
    }
    if (!c.status_reported && c.hooks->exit_status) {
      c.status_reported = true;
      return R(ChannelEvent{ChannelEvent::Kind::exit_status, {}, *c.hooks->exit_status, {}});
    }
    if (!c.signal_reported && c.hooks->exit_signal) {
      c.signal_reported = true;
      return R(ChannelEvent{ChannelEvent::Kind::exit_signal, {}, 0, *c.hooks->exit_signal});
    }
    if (ssh_channel_is_closed(c.channel)) {
      c.closed_reported = true;
      return R(ChannelEvent{ChannelEvent::Kind::closed, {}, 0, {}});
    }
    return std::nullopt;
  };
  auto pending = detail::call<R>(driver, std::move(step));
  auto result = co_await std::move(pending);
  if (!result) {
    // The driver ended with the connection. Its last packets were handled
    // before it let go of this call, so an exit status they carried is
    // known and is still reported once.
    if (!core->status_reported && core->hooks->exit_status) {
      core->status_reported = true;
      co_return ChannelEvent{ChannelEvent::Kind::exit_status, {}, *core->hooks->exit_status, {}};
    }
    co_return std::nullopt;
  }
  co_return std::move(*result);
}

}  // namespace tarno::core::ssh
