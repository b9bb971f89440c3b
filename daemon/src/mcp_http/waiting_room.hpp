#pragma once
// The waiting room of the MCP port: the connections that have not sent a
// whole request head yet, or linger after their answer, held to a cap, and
// the stop watch through which a connection's wait is cut short.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace tarno::daemon::mcp_http {

// Any local process can open connections to the port. Those that have not
// sent a whole request head yet (idle keep-alive ones included) are held
// to this many and to this long, so that they cannot take the daemon's
// descriptors from tarnod.sock and from agents at work. A connection that
// waits while all places are taken gets the shorter time.
constexpr std::size_t kWaitingConnections = 128;
constexpr std::chrono::seconds kHeaderTimeout{10};
constexpr std::chrono::seconds kCrowdedHeaderTimeout{2};

// A connection's watch on the listener's stop, one per connection rather
// than a race per request: a stop ends the wait for a request head, and a
// request under way is answered first, without keep-alive. The watch and
// the connection run on the connection's strand, and so does all use of
// its members.
struct StopWatch {
  boost::beast::tcp_stream* stream = nullptr;
  bool awaiting_head = false;
  // The ticket of the connection's place among the waiting ones; 0 when it
  // holds none.
  std::uint64_t seat = 0;
  // Ends the watch when the connection ends; it lives as long as the
  // watch's completion, which holds it.
  boost::asio::cancellation_signal done;
};

// The connections that wait for a request head, or linger after their
// answer, held to a number. Any local process can open connections and
// send nothing; were newcomers turned away at the cap, a few hundred idle
// ones renewed every few seconds would keep every agent out. So at the cap
// a newcomer takes the place of the connection that has waited longest,
// whose wait is cut short. Connections not yet started on their wait are
// taken last: a burst right behind an agent must not push it out before
// its head, which is already on its way, has been read.
class WaitingRoom {
 public:
  explicit WaitingRoom(std::size_t cap) : cap_(cap) {}

  struct Seat {
    std::uint64_t ticket = 0;
    // All places were taken when this one was.
    bool crowded = false;
  };

  // A place for the connection of `watch`, which runs on `strand`; at the
  // cap another connection loses its place.
  Seat enter(const std::shared_ptr<StopWatch>& watch, const boost::asio::any_io_executor& strand);

  // A place only when one is free.
  std::optional<Seat> enter_if_free(const std::shared_ptr<StopWatch>& watch,
                                    const boost::asio::any_io_executor& strand);

  // The connection starts its wait; false when it has lost its place
  // already.
  bool waiting(std::uint64_t ticket);

  // Gives the place back; false when it had been taken from the connection.
  bool leave(std::uint64_t ticket);

 private:
  struct Entry {
    std::weak_ptr<StopWatch> watch;
    boost::asio::any_io_executor strand;
    bool waiting = false;
    std::uint64_t ticket = 0;
  };

  Seat place(const std::shared_ptr<StopWatch>& watch, const boost::asio::any_io_executor& strand);

  // The connection's wait ends on its own strand, unless it has moved on
  // from that wait by then.
  static void cut_short(Entry entry);

  std::mutex mutex_;
  // In the order the connections came.
  std::map<std::uint64_t, Entry> seats_;
  std::uint64_t next_ = 1;
  const std::size_t cap_;
};

}  // namespace tarno::daemon::mcp_http
