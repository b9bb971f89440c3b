#include "session_driver.hpp"

// ssh_send_keepalive is declared with the server API but serves clients too.
#include <libssh/server.h>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cstdlib>
#include <utility>

namespace tarno::core::ssh::detail {

namespace {

using Clock = std::chrono::steady_clock;

// libssh takes at most a few KiB from the socket per call. While the socket
// has more waiting it is read again in the same round, up to this many
// times, so that a fast peer does not cost one round of the loop (and a
// wake-up of every op) per few KiB; the bound keeps writes and new ops of
// other channels from waiting behind a long burst.
constexpr int kPumpReads = 64;
// Every this many reads a burst lets the jobs posted meanwhile run (a
// keystroke, the next requests of a pipelined reader), then goes on: their
// writes go out without the burst being cut short, which would cost a round
// of the loop (and a completion of every reader) per few KiB.
constexpr int kPumpReadsBeforeJobs = 8;
// How often one round polls the ops again for data that arrived meanwhile.
constexpr int kOpRounds = 4;

// Driver threads end on their own after shutdown(); the process waits for
// them at exit, before OpenSSL's own clean-up runs (constructed after
// ssh_init, this object is destroyed before the library's exit handlers).
class Threads {
 public:
  static Threads& instance() {
    static const bool initialised = [] {
      ssh_init();
      return true;
    }();
    (void)initialised;
    static Threads threads;
    return threads;
  }
  void enter() {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  void leave() {
    std::lock_guard lock(mutex_);
    if (--running_ == 0) idle_.notify_all();
  }
  bool wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [this] { return running_ == 0; });
  }
  ~Threads() { wait_idle(std::chrono::seconds(5)); }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
};

}  // namespace

int channel_open_reason(const std::string& error) {
  // "Channel opening failure: channel <n> error (<reason>) <text>"
  constexpr std::string_view kMarker = "error (";
  if (error.find("Channel opening failure") == std::string::npos) return 0;
  const auto at = error.find(kMarker);
  if (at == std::string::npos) return 0;
  return std::atoi(error.c_str() + at + kMarker.size());
}

std::shared_ptr<Driver> Driver::start(boost::asio::any_io_executor executor) {
  auto& threads = Threads::instance();
  // The context's own executor rather than the caller's strand: a driver
  // may be released after the runtime, and only a plain executor can be
  // destroyed then without touching the context.
  using Plain = boost::asio::io_context::executor_type;
  if (auto* strand = executor.target<boost::asio::strand<Plain>>()) executor = strand->get_inner_executor();
  std::shared_ptr<Driver> driver(new Driver(std::move(executor)));
  driver->session_ = ssh_new();
  threads.enter();
  std::thread([driver]() mutable {
    // Named, so that a profile of the process tells its cost apart.
    ::pthread_setname_np(::pthread_self(), "ssh-driver");
    driver->run();
    driver.reset();
    Threads::instance().leave();
  }).detach();
  return driver;
}

bool wait_for_drivers(std::chrono::milliseconds limit) { return Threads::instance().wait_idle(limit); }

Driver::Driver(boost::asio::any_io_executor executor)
    : executor_(std::move(executor)), wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Driver::~Driver() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Driver::wake() {
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void Driver::post(std::function<void(Driver&)> job) {
  {
    std::unique_lock lock(mutex_);
    if (!finished_) {
      // Jobs already waiting were announced, and the thread takes them all
      // at once: only the first of them needs the wake-up.
      const bool first = jobs_.empty();
      jobs_.push_back(std::move(job));
      jobs_waiting_.store(true, std::memory_order_relaxed);
      lock.unlock();
      if (first) wake();
      return;
    }
  }
  // The thread is gone and its state frozen, the session freed: the job
  // runs here and finds nothing left to do but fail or drop what it holds.
  job(*this);
}

void Driver::submit(std::shared_ptr<Op> op) {
  post([op = std::move(op)](Driver& d) {
    if (d.dead_ || !d.session_) {
      op->abandon();
      return;
    }
    // Eager ops of one connection keep their order: one waits while an
    // earlier one is still pending. The rest of the round follows anyway.
    if (op->eager() && std::ranges::none_of(d.ops_, [](const auto& o) { return o->eager(); }) && op->poll(d)) return;
    d.ops_.push_back(op);
  });
}

void Driver::submit_global(std::shared_ptr<Op> op) {
  post([op = std::move(op)](Driver& d) {
    if (d.dead_ || !d.session_) {
      op->abandon();
      return;
    }
    d.globals_.push_back(op);
  });
}

void Driver::detach_op(std::shared_ptr<Op> op) {
  post([op = std::move(op)](Driver& d) {
    if (!op->detach()) return;
    std::erase(d.ops_, op);
    std::erase(d.globals_, op);
  });
}

void Driver::shutdown() {
  {
    std::lock_guard lock(mutex_);
    stop_requested_ = true;
  }
  wake();
}

void Driver::own_transport(int fd) { transport_fd_ = fd; }

int Driver::connect() {
  const int rc = ssh_connect(session_);
  // libssh takes the socket at the first call unless that fails before
  // anything happens (options it cannot apply), and no call follows such a
  // failure; if it closed the socket within the call, the session is in its
  // error state.
  if (!transport_taken_ && transport_fd_ >= 0)
    transport_taken_ = ssh_get_fd(session_) == transport_fd_ || (ssh_get_status(session_) & SSH_CLOSED_ERROR) != 0;
  return rc;
}

void Driver::release_transport() {
  if (transport_fd_ < 0) return;
  const int fd = std::exchange(transport_fd_, -1);
  if (!transport_taken_) {
    ::close(fd);
    return;
  }
  // Once its number is gone from the session, libssh has closed the socket
  // (a write that failed, the server's disconnect). Otherwise it still holds
  // it, and closes it itself once its fd option names no socket: the
  // disconnect then sends its message and closes (a socket it was given it
  // would only forget), or ssh_free does. The option refuses that value but
  // is cleared all the same.
  if (ssh_get_fd(session_) == fd) {
    const socket_t none = SSH_INVALID_SOCKET;
    (void)ssh_options_set(session_, SSH_OPTIONS_FD, &none);
  }
}

std::string Driver::error() const { return session_ ? ssh_get_error(session_) : "no SSH session"; }

void Driver::start_events(KeepaliveSettings keepalive) {
  if (event_) return;
  event_ = ssh_event_new();
  ssh_event_add_session(event_, session_);
  ssh_set_message_callback(session_, &Driver::on_message, this);
  keepalive_ = keepalive;
  next_tick_ = Clock::now() + std::chrono::seconds(keepalive.interval_seconds);
  packets_at_tick_ = received_.in_packets;
  alive_.store(true, std::memory_order_release);
}

void Driver::mark_dead(std::string reason) {
  if (dead_) return;
  dead_ = true;
  {
    std::lock_guard lock(mutex_);
    death_reason_ = std::move(reason);
  }
  alive_.store(false, std::memory_order_release);
}

std::string Driver::death_reason() const {
  std::lock_guard lock(mutex_);
  return death_reason_;
}

void Driver::poll_ops() {
  // An op may submit or finish others through libssh callbacks; work on a
  // copy and keep what is left. Data that a callback saw arrive during the
  // round may be for an op polled before it: the round is then run again,
  // a few times at most, so that one busy channel cannot hold the others.
  for (int round = 0; round < kOpRounds; ++round) {
    another_round_ = false;
    auto ops = std::move(ops_);
    ops_.clear();
    std::vector<std::shared_ptr<Op>> left;
    for (auto& op : ops)
      if (!op->poll(*this)) left.push_back(std::move(op));
    for (auto& op : ops_) left.push_back(std::move(op));
    ops_ = std::move(left);
    if (!another_round_ || ops_.empty()) return;
  }
}

void Driver::poll_writes() {
  // A write that waited for the peer's window may have it from the reads so
  // far; reads are left for the round after the burst.
  if (std::ranges::none_of(ops_, [](const auto& o) { return o->eager(); })) return;
  auto ops = std::move(ops_);
  ops_.clear();
  std::vector<std::shared_ptr<Op>> left;
  for (auto& op : ops)
    if (!op->eager() || !op->poll(*this)) left.push_back(std::move(op));
  for (auto& op : ops_) left.push_back(std::move(op));
  ops_ = std::move(left);
}

void Driver::pump_socket() {
  if (!event_ || dead_) return;
  // SSH_AGAIN: the socket had nothing to read (or to write) this time.
  for (int i = 0; i < kPumpReads; ++i) {
    if (i > 0 && i % kPumpReadsBeforeJobs == 0 && jobs_waiting_.load(std::memory_order_relaxed)) {
      if (!run_jobs() || dead_) return;
      poll_writes();
    }
    const int rc = ssh_event_dopoll(event_, 0);
    if (rc == SSH_ERROR || !ssh_is_connected(session_)) {
      mark_dead(error());
      return;
    }
    if (rc == SSH_AGAIN) return;
  }
}

void Driver::poll_globals() {
  while (!globals_.empty()) {
    if (!globals_.front()->poll(*this)) return;
    globals_.pop_front();
  }
}

namespace {

// One keepalive@openssh.com request, asking for a reply. libssh sends it
// and leaves its one global-request state waiting for that reply without
// reading it, so the op then drives the state machine through a call that
// only collects a pending reply (a cancel-tcpip-forward finds the state
// busy and sends nothing). Queued with the other global requests, it never
// overlaps one, and no reply is taken for another request's.
class KeepaliveOp final : public Op {
 public:
  explicit KeepaliveOp(bool& queued) : queued_(queued) {}
  bool poll(Driver& driver) override {
    if (driver.dead() || !driver.session()) return done();
    if (!sent_) {
      sent_ = true;
      if (ssh_send_keepalive(driver.session()) != SSH_OK) return done();
    }
    if (ssh_channel_cancel_forward(driver.session(), "keepalive", 0) == SSH_AGAIN) return false;
    return done();
  }
  void abandon() override { queued_ = false; }
  bool detach() override { return false; }

 private:
  bool done() {
    queued_ = false;
    return true;
  }
  bool& queued_;
  bool sent_ = false;
};

}  // namespace

void Driver::keepalive_tick() {
  if (!event_ || dead_ || keepalive_.interval_seconds <= 0) return;
  const auto now = Clock::now();
  if (now < next_tick_) return;
  next_tick_ = now + std::chrono::seconds(keepalive_.interval_seconds);
  if (received_.in_packets != packets_at_tick_) {
    packets_at_tick_ = received_.in_packets;
    unanswered_ = 0;
    return;
  }
  if (unanswered_ >= keepalive_.max_unanswered) {
    mark_dead("the server did not answer " + std::to_string(unanswered_) + " keepalive requests");
    return;
  }
  ++unanswered_;
  if (!keepalive_queued_) {
    keepalive_queued_ = true;
    globals_.push_back(std::make_shared<KeepaliveOp>(keepalive_queued_));
  }
}

// Channel opens the server sends arrive here as messages, so that a
// forwarded-tcpip open is matched by its full listen address and refused
// before anything is accepted. Returning 1 makes libssh send its default
// refusal.
int Driver::on_message(ssh_session, ssh_message message, void* self) {
  auto& driver = *static_cast<Driver*>(self);
  if (ssh_message_type(message) != SSH_REQUEST_CHANNEL_OPEN ||
      ssh_message_subtype(message) != SSH_CHANNEL_FORWARDED_TCPIP || !driver.forwarded || driver.dead_)
    return 1;
  const char* address = ssh_message_channel_request_open_destination(message);
  const char* origin = ssh_message_channel_request_open_originator(message);
  auto take = driver.forwarded(address ? address : "", ssh_message_channel_request_open_destination_port(message),
                               origin ? origin : "", ssh_message_channel_request_open_originator_port(message));
  if (!take) return 1;
  ssh_channel channel = ssh_message_channel_request_open_reply_accept(message);
  if (!channel) return 0;
  driver.channels_.insert(channel);
  take(channel);
  return 0;
}

bool Driver::run_jobs() {
  std::vector<std::function<void(Driver&)>> jobs;
  bool stop;
  {
    std::lock_guard lock(mutex_);
    jobs.swap(jobs_);
    jobs_waiting_.store(false, std::memory_order_relaxed);
    stop = stop_requested_;
  }
  for (auto& job : jobs) job(*this);
  // What the jobs hold (ops, channels) must not wait for the next wake-up.
  jobs.clear();
  return !stop;
}

void Driver::run() {
  ssh_set_blocking(session_, 0);
  ssh_set_counters(session_, &sent_, &received_);
  while (true) {
    if (!run_jobs()) break;

    pump_socket();
    if (dead_) {
      for (auto& op : ops_) op->abandon();
      for (auto& op : globals_) op->abandon();
      ops_.clear();
      globals_.clear();
    }
    const auto pumped = received_.in_packets;
    poll_ops();
    poll_globals();
    keepalive_tick();

    int timeout = -1;
    if (event_ && !dead_ && keepalive_.interval_seconds > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick_ - Clock::now()).count();
      timeout = static_cast<int>(std::max<long long>(0, left) + 1);
    }
    // Until the handshake ends, ops drive the socket themselves; they are
    // polled again at short intervals as well as on readiness, since libssh
    // may have read ahead of what it processed.
    if (!event_ && !ops_.empty()) timeout = timeout < 0 ? 50 : std::min(timeout, 50);
    // A callback asked for a round that did not run yet. Or an op's or a
    // global request's own libssh call took packets off the socket after
    // the pump: a reply without a callback (a channel open, a channel
    // request, a window adjust) may be for an op polled before it, and with
    // the socket drained nothing would wake the loop for that op.
    if (another_round_ || received_.in_packets != pumped) timeout = 0;
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {-1, 0, 0}};
    nfds_t count = 1;
    const socket_t fd = ssh_get_fd(session_);
    if (fd >= 0 && !dead_) {
      fds[1].fd = fd;
      fds[1].events = POLLIN;
      if (ssh_get_status(session_) & SSH_WRITE_PENDING) fds[1].events |= POLLOUT;
      count = 2;
    }
    // The wake-up counter is only read when it was set: during a burst the
    // loop turns once per few hundred KiB, and a read that finds nothing
    // is a system call of the driver's for nothing.
    if (::poll(fds, count, timeout) > 0 && (fds[0].revents & POLLIN)) {
      std::uint64_t drained;
      (void)!::read(wake_fd_, &drained, sizeof drained);
    }
  }
  cleanup();
}

void Driver::cleanup() {
  mark_dead("the SSH connection was closed");
  for (auto& op : ops_) op->abandon();
  for (auto& op : globals_) op->abandon();
  ops_.clear();
  globals_.clear();
  // Jobs that arrived after the stop request still run: they free what
  // they own (channels) or fail their waiters.
  auto drain = [this] {
    for (;;) {
      std::vector<std::function<void(Driver&)>> jobs;
      {
        std::lock_guard lock(mutex_);
        jobs.swap(jobs_);
      }
      if (jobs.empty()) return;
      for (auto& job : jobs) job(*this);
      for (auto& op : ops_) op->abandon();
      for (auto& op : globals_) op->abandon();
      ops_.clear();
      globals_.clear();
    }
  };
  drain();
  for (ssh_channel channel : channels_) ssh_channel_free(channel);
  channels_.clear();
  forwarded = nullptr;
  if (session_) {
    release_transport();
    if (ssh_is_connected(session_)) ssh_disconnect(session_);
    if (event_) {
      ssh_event_remove_session(event_, session_);
      ssh_event_free(event_);
      event_ = nullptr;
    }
    ssh_free(session_);
    session_ = nullptr;
  }
  ended_.store(true, std::memory_order_release);
  for (;;) {
    drain();
    std::lock_guard lock(mutex_);
    if (jobs_.empty()) {
      finished_ = true;
      break;
    }
  }
}

}  // namespace tarno::core::ssh::detail
