#pragma once
// Where refused requests of the control socket wait to be recorded. They
// are written one at a time, each after those queued before it, so that
// however many clients send wrong tokens they hold between them at most one
// of the database permits and none of the request permits that the
// desktop's calls need. A refusal that finds every place taken is answered
// without being recorded; the caller counts it.
#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "tarno/kernel/semaphore.hpp"

namespace tarno::daemon::control {

class DenialQueue {
 public:
  static constexpr std::size_t kPlaces = 16;

  explicit DenialQueue(std::size_t places = kPlaces) : places_(places) {}

  // Runs `record` once the records queued before it are written, and
  // returns true; false at once, `record` never started, when the queue is
  // full.
  boost::asio::awaitable<bool> run(boost::asio::awaitable<void> record);

 private:
  kernel::Semaphore places_;  // records queued or being written
  kernel::Semaphore writer_{1};
};

}  // namespace tarno::daemon::control
