/*
 * Tells a busy connection's Departure that its peer has hung up. One coroutine serves all
 * registrations: it sleeps for kPeerLook, polls the busy descriptors without waiting, and posts
 * peer_left() to the executor of each connection found gone. Entries and the `watching` flag are
 * shared under the state's mutex.
 */
#include "tarno/daemon/peer_watch.hpp"

#include <poll.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "tarno/kernel/timeout.hpp"

namespace tarno::daemon::control {

namespace asio = boost::asio;

struct PeerWatch::Entry {
  int fd = -1;
  asio::any_io_executor executor;
  std::weak_ptr<Departure> departure;
  // Set without the mutex; relaxed order is enough because it guards no other data, and a stale
  // value only shifts the notice to another look.
  std::atomic<bool> busy{false};
  bool told = false;  // under the state's mutex
};

struct PeerWatch::State {
  std::mutex mutex;
  std::vector<std::shared_ptr<Entry>> entries;
  bool watching = false;
};

namespace {

// Until no connection is registered; then the next registration starts a
// new watcher.
asio::awaitable<void> watch_peers(std::shared_ptr<PeerWatch::State> state);

}  // namespace

PeerWatch::PeerWatch() : state_(std::make_shared<State>()) {}

PeerWatch::~PeerWatch() = default;

PeerWatch::Registration PeerWatch::add(int fd, asio::any_io_executor executor, std::weak_ptr<Departure> departure) {
  auto entry = std::make_shared<Entry>();
  entry->fd = fd;
  entry->executor = executor;
  entry->departure = std::move(departure);
  bool start = false;
  {
    std::lock_guard lk(state_->mutex);
    state_->entries.push_back(entry);
    // Set under the same lock that adds the entry, so a watcher about to end either sees the entry
    // or has already cleared the flag, and two never run at once.
    start = !std::exchange(state_->watching, true);
  }
  if (start) asio::co_spawn(executor, watch_peers(state_), asio::detached);
  return Registration(state_, std::move(entry));
}

PeerWatch::Registration::~Registration() {
  if (!state_) return;
  // Waits out a look in progress, so the descriptor must stay open until this destructor has
  // returned.
  std::lock_guard lk(state_->mutex);
  std::erase(state_->entries, entry_);
}

void PeerWatch::Registration::busy(bool running) { entry_->busy.store(running, std::memory_order_relaxed); }

namespace {

asio::awaitable<void> watch_peers(std::shared_ptr<PeerWatch::State> state) {
  std::vector<pollfd> fds;
  // Plain pointers, used only while the lock that filled them is held; `looked[i]` belongs to
  // `fds[i]`.
  std::vector<PeerWatch::Entry*> looked;
  for (;;) {
    co_await kernel::sleep(kPeerLook);
    std::lock_guard lk(state->mutex);
    if (state->entries.empty()) {
      state->watching = false;
      co_return;
    }
    fds.clear();
    looked.clear();
    for (const auto& entry : state->entries) {
      if (entry->told || !entry->busy.load(std::memory_order_relaxed)) continue;
      // No events asked for: only a hang-up or an error is reported.
      fds.push_back({entry->fd, 0, 0});
      looked.push_back(entry.get());
    }
    // Under the lock, so that no socket looked at is closed meanwhile.
    if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if ((fds[i].revents & (POLLHUP | POLLERR)) == 0) continue;
      looked[i]->told = true;
      // Posted rather than called, so peer_left() runs on the connection's own executor and not
      // under the mutex; the weak pointer lets a finished connection go unnotified.
      asio::post(looked[i]->executor, [departure = looked[i]->departure] {
        if (auto d = departure.lock()) d->peer_left();
      });
    }
  }
}

}  // namespace

}  // namespace tarno::daemon::control
