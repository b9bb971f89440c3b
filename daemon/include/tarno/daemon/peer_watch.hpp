#pragma once
// Notices clients that close their connection while one of their requests
// runs, so that the request is cancelled and its permit given back instead
// of being held to its end (an events.wait holds one for up to 20 seconds).
//
// Each connection registers its socket once; a request marks it busy while
// it runs, which costs two atomic stores. One watcher, running only while
// connections are registered, looks at the busy sockets together every
// 100 ms with a poll that does not wait, and tells each connection whose
// client has hung up (a peer that has only shut its writing side is still
// there to read its reply). Thread-safe.
#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace tarno::daemon::control {

inline constexpr std::chrono::milliseconds kPeerLook{100};

// What a connection does once its client has gone during a request; called
// on the connection's executor.
class Departure {
 public:
  virtual ~Departure() = default;
  virtual void peer_left() = 0;
};

class PeerWatch {
 public:
  struct Entry;
  struct State;

  // A connection's place in the watch, left when it is destroyed (before
  // the socket is closed).
  class Registration {
   public:
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) = delete;
    ~Registration();
    // Whether a request runs; only busy sockets are looked at.
    void busy(bool running);

   private:
    friend class PeerWatch;
    Registration(std::shared_ptr<State> state, std::shared_ptr<Entry> entry)
        : state_(std::move(state)), entry_(std::move(entry)) {}
    std::shared_ptr<State> state_;
    std::shared_ptr<Entry> entry_;
  };

  PeerWatch();
  ~PeerWatch();
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;

  // Watches the socket `fd` while the registration lives; `departure` is
  // told on `executor`, at most once, if it still exists then.
  Registration add(int fd, boost::asio::any_io_executor executor, std::weak_ptr<Departure> departure);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarno::daemon::control
