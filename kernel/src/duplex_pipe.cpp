/*
 * Connects two pipe ends through a pair of bounded in-memory rings, one per direction, held in a
 * core that both ends and their running operations share. Reads and writes run as coroutines on
 * the given executor: each checks its ring under that direction's mutex, moves what it can and
 * notifies the other side, or waits on a Notify listener and looks again. Closing an end sets
 * flags first and notifies afterwards, so woken operations find the reason to stop.
 */
#include "tarno/kernel/duplex_pipe.hpp"

#include "tarno/kernel/cancellation_point.hpp"
#include "tarno/kernel/notify.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

namespace tarno::kernel {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

// Bytes travelling one way, from the writing end to the reading end.
struct PipeDirection {
  // The ring is left unfilled: only bytes copied in are ever copied out, and
  // zeroing it up front cost every short stream a pass over both rings.
  explicit PipeDirection(std::size_t max)
      : capacity(max == 0 ? 1 : max), ring(std::make_unique_for_overwrite<unsigned char[]>(capacity)) {}

  std::mutex mutex;
  std::size_t capacity;
  std::unique_ptr<unsigned char[]> ring;
  std::size_t head = 0;
  std::size_t size = 0;
  bool writer_done = false;  // shut down or closed: end of file once drained
  bool reader_gone = false;  // closed: writes fail
  Notify readable;
  Notify writable;

  // Needs the mutex held. Copies in runs that stop at the ring's end: with capacity 8, head 6 and
  // size 5, a large buffer gets 2 bytes, head wraps to 0, then 3 more follow.
  std::size_t copy_out(const PipeBuffers<asio::mutable_buffer>& bufs) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < bufs.count && size > 0; ++i) {
      auto* dst = static_cast<unsigned char*>(bufs.items[i].data());
      std::size_t want = std::min(bufs.items[i].size(), size);
      while (want > 0) {
        const std::size_t run = std::min(want, capacity - head);
        std::memcpy(dst, ring.get() + head, run);
        dst += run;
        head = (head + run) % capacity;
        size -= run;
        want -= run;
        total += run;
      }
    }
    return total;
  }

  // Needs the mutex held. With capacity 8, head 6 and size 1, tail is 7: one byte goes there, then
  // tail wraps to 0 and up to 6 more fit before head. A full ring leaves want at 0, so tail equals
  // head only when the ring is empty.
  std::size_t copy_in(const PipeBuffers<asio::const_buffer>& bufs) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < bufs.count && size < capacity; ++i) {
      const auto* src = static_cast<const unsigned char*>(bufs.items[i].data());
      std::size_t want = std::min(bufs.items[i].size(), capacity - size);
      while (want > 0) {
        const std::size_t tail = (head + size) % capacity;
        // Free space runs from tail to the end of the ring, or up to head.
        const std::size_t run = std::min(want, tail >= head ? capacity - tail : head - tail);
        std::memcpy(ring.get() + tail, src, run);
        src += run;
        size += run;
        want -= run;
        total += run;
      }
    }
    return total;
  }
};

// End `e` reads from dirs[e] and writes into dirs[1 - e].
struct DuplexCore {
  explicit DuplexCore(std::size_t max) : dirs{PipeDirection(max), PipeDirection(max)} {}
  PipeDirection dirs[2];
  std::atomic<bool> closed[2] = {false, false};
};

namespace {

using Outcome = std::pair<error_code, std::size_t>;

bool empty(const auto& bufs) { return bufs.count == 0; }

asio::awaitable<Outcome> pipe_read(std::shared_ptr<DuplexCore> core, int end, PipeBuffers<asio::mutable_buffer> bufs) {
  // An end closed before the call gives bad_descriptor; one closed while the operation is under
  // way gives operation_aborted from the check in the loop.
  if (core->closed[end].load()) co_return Outcome{asio::error::bad_descriptor, 0};
  if (empty(bufs)) co_return Outcome{};
  PipeDirection& d = core->dirs[end];
  enum class Step { ready, eof, wait };
  // Bytes are taken only right after a suspension, so that a read that loses
  // a race has taken nothing (see cancellation_point.hpp).
  bool suspended = false;
  std::optional<Notify::Listener> listener;
  for (;;) {
    if (core->closed[end].load()) co_return Outcome{asio::error::operation_aborted, 0};
    Step step;
    std::size_t n = 0;
    {
      std::lock_guard lk(d.mutex);
      // Buffered bytes rank above writer_done, so the reader drains the ring before it sees end of
      // file.
      step = d.size > 0 ? Step::ready : d.writer_done ? Step::eof : Step::wait;
      if (step == Step::ready && suspended) n = d.copy_out(bufs);
    }
    if (step == Step::eof) co_return Outcome{asio::error::eof, 0};
    if (step == Step::ready) {
      if (suspended) {
        d.writable.notify_all();
        co_return Outcome{error_code{}, n};
      }
      // Throws if the read was cancelled, while the bytes are still in the ring for a later read.
      co_await cancellation_point();
      suspended = true;
      continue;
    }
    if (!listener) {
      listener = d.readable.listen();  // then look again before waiting
      continue;
    }
    co_await listener->wait();
    listener.reset();
    suspended = true;
  }
}

asio::awaitable<Outcome> pipe_write(std::shared_ptr<DuplexCore> core, int end, PipeBuffers<asio::const_buffer> bufs) {
  if (core->closed[end].load()) co_return Outcome{asio::error::bad_descriptor, 0};
  if (empty(bufs)) co_return Outcome{};
  PipeDirection& d = core->dirs[1 - end];
  std::optional<Notify::Listener> listener;
  for (;;) {
    if (core->closed[end].load()) co_return Outcome{asio::error::operation_aborted, 0};
    std::size_t n = 0;
    {
      std::lock_guard lk(d.mutex);
      // writer_done also stops this end's own writes after shutdown_send().
      if (d.reader_gone || d.writer_done) co_return Outcome{asio::error::broken_pipe, 0};
      // Takes only what fits and reports that count, so a short write is normal and the caller
      // must send the rest. Unlike a read, it copies without suspending first.
      if (d.size < d.capacity) n = d.copy_in(bufs);
    }
    if (n > 0) {
      d.readable.notify_all();
      co_return Outcome{error_code{}, n};
    }
    if (!listener) {
      // Listening before the second check catches a reader that frees space between the first
      // check and the wait.
      listener = d.writable.listen();
      continue;
    }
    co_await listener->wait();
    listener.reset();
  }
}

// Turns an exception that ended the coroutine into an error code; anything but a system_error
// becomes fault.
error_code code_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code();
  } catch (...) {
    return asio::error::fault;
  }
}

template <class Op>
void start(Op op, asio::any_io_executor ex, PipeHandler handler) {
  // Fetched before the handler is moved into the completion lambda, so that cancelling the
  // handler's operation reaches the coroutine.
  auto slot = handler.get_cancellation_slot();
  asio::co_spawn(std::move(ex), std::move(op),
                 asio::bind_cancellation_slot(slot, [h = std::move(handler)](std::exception_ptr e, Outcome r) mutable {
                   if (e) r = Outcome{code_of(e), 0};
                   std::move(h)(r.first, r.second);
                 }));
}

}  // namespace

// The coroutine keeps its own reference to the core, so the rings outlive a DuplexPipe destroyed
// during the read.
void start_pipe_read(std::shared_ptr<DuplexCore> core, int end, PipeBuffers<asio::mutable_buffer> buffers,
                     asio::any_io_executor executor, PipeHandler handler) {
  start(pipe_read(std::move(core), end, buffers), std::move(executor), std::move(handler));
}

void start_pipe_write(std::shared_ptr<DuplexCore> core, int end, PipeBuffers<asio::const_buffer> buffers,
                      asio::any_io_executor executor, PipeHandler handler) {
  start(pipe_write(std::move(core), end, buffers), std::move(executor), std::move(handler));
}

}  // namespace detail

std::pair<DuplexPipe, DuplexPipe> duplex_pipe(DuplexPipe::executor_type executor, std::size_t max_buffer) {
  auto core = std::make_shared<detail::DuplexCore>(max_buffer);
  return {DuplexPipe(core, 0, executor), DuplexPipe(core, 1, executor)};
}

DuplexPipe& DuplexPipe::operator=(DuplexPipe&& other) noexcept {
  if (this != &other) {
    // The old connection is closed before its core is let go, so its peer sees end of file instead
    // of waiting on.
    close();
    core_ = std::move(other.core_);
    end_ = other.end_;
    executor_ = std::move(other.executor_);
  }
  return *this;
}

DuplexPipe::~DuplexPipe() { close(); }

void DuplexPipe::shutdown_send() {
  if (!core_) return;
  auto& out = core_->dirs[1 - end_];
  {
    std::lock_guard lk(out.mutex);
    out.writer_done = true;
  }
  // Wakes the peer's read to find end of file, and this end's own blocked write to fail with
  // broken_pipe.
  out.readable.notify_all();
  out.writable.notify_all();
}

void DuplexPipe::close() {
  // The exchange lets just the first close of an end proceed, and sets the flag before the
  // notifications below, so this end's woken operations return operation_aborted.
  if (!core_ || core_->closed[end_].exchange(true)) return;
  shutdown_send();
  auto& in = core_->dirs[end_];
  {
    std::lock_guard lk(in.mutex);
    in.reader_gone = true;
    // Unread bytes are dropped; the peer's writes now fail on reader_gone.
    in.size = 0;
  }
  in.readable.notify_all();
  in.writable.notify_all();
}

bool DuplexPipe::is_open() const { return core_ && !core_->closed[end_].load(); }

}  // namespace tarno::kernel
