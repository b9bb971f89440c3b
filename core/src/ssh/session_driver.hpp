#pragma once
// The driver of one SSH session: a thread of its own that makes every libssh
// call of that session, with the session in non-blocking mode.
//
// libssh is not safe for concurrent use of one session, and some of its work
// blocks (key exchange and signatures, reading an ssh-agent, deriving a key
// from a passphrase). A thread per connection serialises all of it without a
// lock and keeps it off the io threads; a connection is a few threads' worth
// of state anyway, and a daemon holds tens of them, not thousands.
//
// Async code hands the driver Ops. The thread polls each op after every
// wake-up (new work, socket readiness, a keepalive tick) until the op says it
// is done; an op calls libssh's non-blocking functions again until they stop
// answering SSH_AGAIN, and completes its waiter by posting to the waiter's
// executor. A waiter that is cancelled stops waiting at once, but its op runs
// on to the end of its libssh exchange, so that the session's state machines
// are never left half way; `orphan` then disposes of the result.
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarno/kernel/worker_home.hpp"

namespace tarno::core::ssh::detail {

class Driver;

class Op {
 public:
  virtual ~Op() = default;
  // On the driver thread after each wake-up; true once the op is finished.
  virtual bool poll(Driver& driver) = 0;
  // The driver ends before the op did.
  virtual void abandon() = 0;
  // The waiter is gone; true when the op may simply be dropped.
  virtual bool detach() = 0;
  // Polled once as soon as it is submitted, before the socket is read: a
  // write then goes out at once instead of waiting behind a burst of
  // incoming data (the next request of a pipelined reader, a keystroke).
  virtual bool eager() const { return false; }
};

struct KeepaliveSettings {
  int interval_seconds = 0;  // 0: none
  int max_unanswered = 3;
};

class Driver : public std::enable_shared_from_this<Driver> {
 public:
  // Starts the thread with a fresh session.
  static std::shared_ptr<Driver> start(boost::asio::any_io_executor executor);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  const boost::asio::any_io_executor& executor() const { return executor_; }

  // ---- From any thread ----

  void submit(std::shared_ptr<Op> op);
  // A global request (tcpip-forward and its cancel): these run one at a
  // time, in order, and never beside a keepalive awaiting its reply.
  void submit_global(std::shared_ptr<Op> op);
  void post(std::function<void(Driver&)> job);
  // Asks the thread to end: waiting ops fail, channels and the session are
  // freed on the thread, which then exits on its own.
  void shutdown();
  void detach_op(std::shared_ptr<Op> op);

  // True from the end of the handshake until the transport ends.
  bool alive() const { return alive_.load(std::memory_order_acquire); }
  bool ended() const { return ended_.load(std::memory_order_acquire); }

  // ---- On the driver thread ----

  ssh_session session() const { return session_; }
  // After the handshake: incoming packets are then read on every wake-up,
  // and keepalives start.
  void start_events(KeepaliveSettings keepalive);
  // The transport is gone (or the keepalives went unanswered).
  void mark_dead(std::string reason);
  bool dead() const { return dead_; }
  // Why the transport ended; from any thread.
  std::string death_reason() const;
  // The last libssh error of the session.
  std::string error() const;
  // The socket handed to libssh (SSH_OPTIONS_FD), before the first
  // connect(). Closed once, by one side: libssh from the moment it takes the
  // socket (it closes one itself when the peer disconnects or a write of it
  // fails, and at the end of the session), the driver if it never did.
  void own_transport(int fd);
  // ssh_connect() on the session, noting whether libssh has taken the socket.
  int connect();

  // A libssh callback saw data, an end-of-file or a close arrive while
  // other ops may already have been polled this round: they are polled
  // again before the thread waits.
  void request_round() { another_round_ = true; }

  // Channels to free with the session; their owners unregister them.
  void track_channel(ssh_channel channel) { channels_.insert(channel); }
  void forget_channel(ssh_channel channel) { channels_.erase(channel); }
  // Asked for every forwarded-tcpip open the server sends, before it is
  // answered: (listen address, listen port, originator, originator port).
  // An empty answer refuses the open; otherwise the channel is accepted and
  // handed to the answer.
  std::function<std::function<void(ssh_channel)>(std::string address, int port, std::string origin, int origin_port)>
      forwarded;

 private:
  explicit Driver(boost::asio::any_io_executor executor);
  void run();
  void poll_ops();
  void poll_globals();
  void keepalive_tick();
  static int on_message(ssh_session session, ssh_message message, void* self);
  void pump_socket();
  // Runs the jobs posted so far, between two reads of a burst as well;
  // false once the thread is asked to end.
  bool run_jobs();
  // Polls the eager ops (writes) alone, in order.
  void poll_writes();
  void wake();
  void cleanup();
  // Before the session is disconnected and freed: leaves the transport to
  // libssh's own close, or closes one libssh never took.
  void release_transport();

  boost::asio::any_io_executor executor_;
  int wake_fd_ = -1;
  mutable std::mutex mutex_;
  std::vector<std::function<void(Driver&)>> jobs_;
  bool stop_requested_ = false;
  // Set with each posted job, cleared when the thread takes them.
  std::atomic<bool> jobs_waiting_{false};
  bool finished_ = false;  // the thread has ended; jobs run where they are posted

  // Driver thread only.
  ssh_session session_ = nullptr;
  ssh_event event_ = nullptr;
  std::vector<std::shared_ptr<Op>> ops_;
  std::deque<std::shared_ptr<Op>> globals_;
  std::set<ssh_channel> channels_;
  bool dead_ = false;
  bool another_round_ = false;
  std::string death_reason_;
  ssh_counter_struct sent_{};
  ssh_counter_struct received_{};
  KeepaliveSettings keepalive_;
  std::chrono::steady_clock::time_point next_tick_{};
  std::uint64_t packets_at_tick_ = 0;
  bool keepalive_queued_ = false;
  int unanswered_ = 0;
  int transport_fd_ = -1;
  bool transport_taken_ = false;  // libssh has it, open or closed by now

  std::atomic<bool> alive_{false};
  std::atomic<bool> ended_{false};
};

// ---- Calls into the driver from coroutines ----

// An op that runs `step` until it yields a value and hands that to one
// waiter. Cancelling the waiter throws operation_aborted in it; the step
// goes on and its value, if any, goes to `orphan`.
template <class R>
class CallOp final : public Op {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::optional<R>)>;

  CallOp(std::function<std::optional<R>(Driver&)> step, std::function<void(Driver&, R&)> orphan)
      : step_(std::move(step)), orphan_(std::move(orphan)) {}

  // Boost 1.81's move assignment of any_completion_handler recurses without
  // end, so the handler is only ever move-constructed.
  void set_handler(Handler handler, boost::asio::any_io_executor executor) {
    handler_.emplace(std::move(handler));
    executor_ = std::move(executor);
    home_ = kernel::current_worker_home();
  }

  bool poll(Driver& driver) override {
    auto value = step_(driver);
    if (!value) return false;
    if (handler_) {
      complete({}, std::move(value));
    } else if (orphan_) {
      orphan_(driver, *value);
    }
    return true;
  }
  void abandon() override {
    if (handler_) complete({}, std::nullopt);
  }
  bool detach() override {
    if (handler_) complete(boost::asio::error::operation_aborted, std::nullopt);
    return false;
  }

 private:
  void complete(boost::system::error_code ec, std::optional<R> value) {
    Handler handler(std::move(*handler_));
    handler_.reset();
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    kernel::resume_at_home(home_, executor_,
                           [handler = std::move(handler), slot, ec, value = std::move(value)]() mutable {
                             // The slot belongs to the waiter's context; it is cleared there.
                             if (slot.is_connected()) slot.clear();
                             std::move(handler)(ec, std::move(value));
                           });
  }

  std::function<std::optional<R>(Driver&)> step_;
  std::function<void(Driver&, R&)> orphan_;
  std::optional<Handler> handler_;
  boost::asio::any_io_executor executor_;
  kernel::WorkerHome home_;  // where the waiter began, and is resumed
};

// Runs `step` on the driver until it yields a value; nullopt when the driver
// ended first. `global` queues it with the global requests.
template <class R>
boost::asio::awaitable<std::optional<R>> call(std::shared_ptr<Driver> driver,
                                              std::function<std::optional<R>(Driver&)> step,
                                              std::function<void(Driver&, R&)> orphan = {}, bool global = false) {
  auto op = std::make_shared<CallOp<R>>(std::move(step), std::move(orphan));
  auto initiate = [driver, op, global](auto raw) {
    auto executor = boost::asio::get_associated_executor(raw, driver->executor());
    // The type-erased handler takes the waiter's slot over; cancellation
    // is then heard on its own slot.
    typename CallOp<R>::Handler handler(std::move(raw));
    auto slot = handler.get_cancellation_slot();
    if (slot.is_connected()) {
      std::weak_ptr<CallOp<R>> weak = op;
      slot.assign([driver, weak](boost::asio::cancellation_type) {
        if (auto o = weak.lock()) driver->detach_op(o);
      });
    }
    op->set_handler(std::move(handler), std::move(executor));
    if (global)
      driver->submit_global(op);
    else
      driver->submit(op);
  };
  auto started = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                             void(boost::system::error_code, std::optional<R>)>(
      std::move(initiate), boost::asio::use_awaitable);
  co_return co_await std::move(started);
}

// Whether every driver thread ended within `limit`.
bool wait_for_drivers(std::chrono::milliseconds limit);

// libssh's answer to a channel-open failure carries the server's reason
// code; 0 when the text has none.
int channel_open_reason(const std::string& error);

}  // namespace tarno::core::ssh::detail
