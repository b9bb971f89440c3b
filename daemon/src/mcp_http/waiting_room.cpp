// The waiting room's places: who takes one, and whose wait is cut short
// when a newcomer finds them all taken.
#include "waiting_room.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>

namespace tarno::daemon::mcp_http {

namespace asio = boost::asio;

// At the cap one seat is erased before the new one is added, so the map does not grow and the
// newcomer's seat comes back marked crowded.
WaitingRoom::Seat WaitingRoom::enter(const std::shared_ptr<StopWatch>& watch, const asio::any_io_executor& strand) {
  std::optional<Entry> evicted;
  Seat seat;
  {
    std::lock_guard lk(mutex_);
    if (seats_.size() >= cap_) {
      // Tickets rise with arrival and the map is sorted by them, so the first match came earliest:
      // if 1 and 2 have not begun to wait and 3 has, 3 goes.
      auto victim = std::find_if(seats_.begin(), seats_.end(), [](const auto& entry) { return entry.second.waiting; });
      if (victim == seats_.end()) victim = seats_.begin();
      evicted.emplace(std::move(victim->second));
      seats_.erase(victim);
    }
    seat = place(watch, strand);
  }
  // Done after the lock is released, so that nothing is posted to an executor under mutex_.
  if (evicted) cut_short(std::move(*evicted));
  return seat;
}

std::optional<WaitingRoom::Seat> WaitingRoom::enter_if_free(const std::shared_ptr<StopWatch>& watch,
                                                            const asio::any_io_executor& strand) {
  std::lock_guard lk(mutex_);
  if (seats_.size() >= cap_) return std::nullopt;
  return place(watch, strand);
}

bool WaitingRoom::waiting(std::uint64_t ticket) {
  std::lock_guard lk(mutex_);
  auto it = seats_.find(ticket);
  if (it == seats_.end()) return false;
  it->second.waiting = true;
  return true;
}

bool WaitingRoom::leave(std::uint64_t ticket) {
  std::lock_guard lk(mutex_);
  return seats_.erase(ticket) > 0;
}

WaitingRoom::Seat WaitingRoom::place(const std::shared_ptr<StopWatch>& watch, const asio::any_io_executor& strand) {
  const std::uint64_t ticket = next_++;
  seats_.emplace(ticket, Entry{watch, strand, false, ticket});
  // The new seat counts as well: with a cap of 128, the 128th is already crowded.
  return {ticket, seats_.size() >= cap_};
}

void WaitingRoom::cut_short(Entry entry) {
  asio::post(entry.strand, [watch = entry.watch, ticket = entry.ticket] {
    auto held = watch.lock();
    // The post may run late. By then the connection may have left this seat or hold a newer one,
    // and the cancel would end the wrong operation.
    if (held && held->stream && held->seat == ticket) held->stream->cancel();
  });
}

}  // namespace tarno::daemon::mcp_http
