/*
 * Watches terminal output for the start of a ZMODEM transfer and, while one is active, divides the
 * stream between the display and a helper. feed() opens the single active record and hands the
 * matching Request to the starter; later calls queue bytes on the channel the two share.
 * outgoing() filters the helper's replies and notes the local ZFIN, which changes how feed() looks
 * for the end. The record, guarded by mutex_, stays until finish() is called with its id.
 */
#include "tarno/core/zmodem/controller.hpp"

#include <chrono>
#include <utility>

#include "tarno/core/terminal/session.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/platform/random.hpp"

namespace tarno::core::zmodem {

namespace asio = boost::asio;
using protocol::RpcError;

namespace {

constexpr auto kFlushDelay = std::chrono::seconds(1);

RpcError refused(std::string_view key) { return RpcError::localized("invalid_input", key); }

}  // namespace

// The controller must be owned by a shared_ptr, since feed() and arm_flush() call
// shared_from_this() and weak_from_this().
std::shared_ptr<Controller> Controller::create(std::weak_ptr<terminal::Session> session, Spawner spawner,
                                               Starter starter) {
  return std::make_shared<Controller>(Key{}, std::move(session), std::move(spawner), std::move(starter));
}

Controller::Controller(Key, std::weak_ptr<terminal::Session> session, Spawner spawner, Starter starter)
    : session_(std::move(session)), spawner_(std::move(spawner)), starter_(std::move(starter)) {}

// Returns the bytes to show now. Waking waiters, arming the timer and calling the starter happen
// after the lock is released, so code reached from them can take mutex_ again.
Bytes Controller::feed(ByteView bytes) {
  std::optional<Request> started;
  std::optional<std::uint64_t> flush;
  Bytes display;
  bool woke = false;
  {
    std::lock_guard lock(mutex_);
    // Counts every call, so that a flush timer can tell that newer output has arrived since it was
    // armed.
    ++fed_;
    if (!active_) {
      auto fed = detector_.feed(bytes);
      display = std::move(fed.display);
      if (fed.start) {
        auto [chunks, chunk_rx] = kernel::unbounded_channel<Bytes>();
        auto [files, files_rx] = kernel::channel<FileList>(1);
        auto backlog = std::make_shared<std::atomic<std::uint64_t>>(0);
        Active active{"zmodem-" + platform::uuid_v4_string(),
                      std::move(files),
                      {},
                      std::move(chunks),
                      backlog,
                      kernel::CancellationToken(),
                      fed.start->direction == Direction::download};
        started = Request{active.id,           fed.start->direction, std::move(fed.start->bytes),
                          std::move(chunk_rx), std::move(backlog),   std::move(files_rx),
                          active.cancel};
        active_.emplace(std::move(active));
      } else if (detector_.holding()) {
        flush = fed_;
      }
    } else if (active_->ended) {
      // Between the end marker and finish() the record still exists, but the stream belongs to the
      // shell again.
      display.assign(bytes.begin(), bytes.end());
    } else {
      auto& a = *active_;
      auto seen =
          zmodem::incoming(a.kept, bytes, a.download ? Direction::download : Direction::upload, a.local_end_sent);
      // The local receiver still waits for the trailer it would have read.
      if (seen.trailer_lost) seen.to_helper = {'O', 'O'};
      if (!seen.to_helper.empty()) {
        // The output path never waits: a transfer that cannot keep up ends.
        const std::uint64_t size = seen.to_helper.size();
        // The limit is tested before sending, so a chunk that would exceed kBacklogBytes is
        // dropped, not queued.
        if (a.backlog->load() + size > kBacklogBytes || !a.chunks.try_send(std::move(seen.to_helper)))
          a.cancel.cancel();
        else
          *a.backlog += size;
      }
      if (seen.ended) {
        a.ended = true;
        woke = true;
        display = std::move(seen.display);
      }
    }
  }
  if (woke) ended_.notify_all();
  if (flush) arm_flush(*flush);
  if (started) {
    auto session = session_.lock();
    if (session) starter_(std::move(session), shared_from_this(), std::move(*started));
  }
  return display;
}

void Controller::arm_flush(std::uint64_t counter) {
  // The lambda captures nothing on purpose: arguments are copied into the coroutine's frame, while
  // captures would die with the lambda object when arm_flush() returns.
  auto task = [](std::weak_ptr<Controller> weak, std::uint64_t counter) -> asio::awaitable<void> {
    auto delay = kernel::sleep(kFlushDelay);
    co_await std::move(delay);
    auto self = weak.lock();
    if (!self) co_return;
    Bytes held;
    {
      std::lock_guard lock(self->mutex_);
      // A later feed() has already dealt with the held bytes, or a transfer has begun; either way
      // they are not this timer's to show.
      if (self->fed_ != counter || self->active_) co_return;
      held = self->detector_.take();
    }
    if (held.empty()) co_return;
    if (auto session = self->session_.lock()) session->push_text(held);
  };
  spawner_(task(weak_from_this(), counter));
}

void Controller::cancel() {
  std::lock_guard lock(mutex_);
  if (active_) active_->cancel.cancel();
}

bool Controller::allows_outgoing(std::string_view id) {
  std::lock_guard lock(mutex_);
  // An upload may still send after the far ZFIN, because the sender's closing "OO" follows it.
  return active_ && active_->id == id && (!active_->download || !active_->ended);
}

bool Controller::busy() const {
  std::lock_guard lock(mutex_);
  return active_.has_value();
}

Bytes Controller::outgoing(std::string_view id, ByteView bytes, Bytes& window) {
  std::lock_guard lock(mutex_);
  if (!active_ || active_->id != id || (active_->download && active_->ended)) {
    // Keep the window in step with what the helper wrote all the same.
    (void)zmodem::outgoing(window, bytes, false);
    return {};
  }
  auto& a = *active_;
  // Once the local ZFIN is out the far side needs nothing more of a
  // download; a receiver that repeats its ZFIN would type into the shell.
  if (a.download && a.local_end_sent) {
    (void)zmodem::outgoing(window, bytes, false);
    return {};
  }
  const auto out = zmodem::outgoing(window, bytes, a.download);
  if (out.zfin) a.local_end_sent = true;
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(out.send));
}

void Controller::finish(std::string_view id) {
  // Declared outside the lock's scope, so the record is destroyed only after mutex_ is released.
  std::optional<Active> dropped;
  {
    std::lock_guard lock(mutex_);
    if (active_ && active_->id == id) {
      dropped = std::move(active_);
      // A moved-from optional still holds a value; without the reset busy() would stay true.
      active_.reset();
    }
  }
  // Dropping the record closes the chunk channel and the file slot.
}

std::expected<void, RpcError> Controller::upload(std::string_view id, FileList paths) {
  std::optional<kernel::Sender<FileList>> slot;
  {
    std::lock_guard lock(mutex_);
    if (!active_ || active_->id != id || active_->download || active_->ended)
      return std::unexpected(refused("core.zmodem.upload.ended.953ac8bb"));
    if (!active_->upload_slot) return std::unexpected(refused("core.files.selected.496f9882"));
    // Taking the slot makes the choice a one-time act: a second call finds it empty and is
    // refused.
    slot = std::move(active_->upload_slot);
    active_->upload_slot.reset();
  }
  if (!slot->try_send(std::move(paths))) return std::unexpected(refused("core.upload.cancelled.91406f17"));
  return {};
}

asio::awaitable<void> Controller::wait_wire_complete(std::string id) {
  for (;;) {
    // Listening starts before the check, so an end that arrives between the check and the wait is
    // not missed. A record already finished never satisfies the check, so callers need a time
    // limit.
    auto listener = ended_.listen();
    {
      std::lock_guard lock(mutex_);
      if (active_ && active_->id == id && active_->ended) co_return;
    }
    auto waiting = listener.wait();
    co_await std::move(waiting);
  }
}

}  // namespace tarno::core::zmodem
