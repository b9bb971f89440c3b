#pragma once
// The connection tasks of the server: spawned at once, each on a strand of
// its own, forgotten when they end, and aborted together at shut-down.
#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

namespace tarno::daemon {

class ConnectionTasks {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  ConnectionTasks();
  ~ConnectionTasks();  // aborts what still runs
  ConnectionTasks(const ConnectionTasks&) = delete;
  ConnectionTasks& operator=(const ConnectionTasks&) = delete;

  // Runs `task` on `strand`, which its sockets should be bound to as well.
  void spawn(Strand strand, boost::asio::awaitable<void> task);
  std::size_t size() const;
  // Waits until no task runs or `limit` has passed; true when none runs.
  boost::asio::awaitable<bool> drain(std::chrono::steady_clock::duration limit);
  // Cancels every running task where it stands.
  void abort();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tarno::daemon
