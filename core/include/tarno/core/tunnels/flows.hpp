#pragma once
// Admission of forwarded flows. Every flow a tunnel carries holds three
// permits at once: one of the process-wide pool of 128, one of its SSH
// connection's 64 and one of its tunnel's 32. They are only ever taken
// without waiting, always in that order, so that an accept loop or the SSH
// event loop is never held up by a full pool: a flow that finds no permit is
// closed or refused at once.
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "tarno/kernel/cancellation_token.hpp"
#include "tarno/kernel/semaphore.hpp"
#include "tarno/kernel/task_tracker.hpp"

namespace tarno::core::tunnels {

inline constexpr std::size_t kProcessFlowSlots = 128;
inline constexpr std::size_t kTunnelFlowSlots = 32;

// The process-wide pool, made on first use.
const std::shared_ptr<kernel::Semaphore>& global_forward_slots();
// Flows in use in the whole process: 128 minus the free permits.
std::size_t forward_connections_in_use();

struct FlowPermits {
  kernel::Permit process;
  kernel::Permit connection;
  kernel::Permit tunnel;
};

// One tunnel's limiter, shared by the tunnel, its listener, its remote route
// and every flow task. Once the token is cancelled no permit is handed out.
class ForwardFlows {
 public:
  explicit ForwardFlows(boost::asio::any_io_executor executor)
      : permits(std::make_shared<kernel::Semaphore>(kTunnelFlowSlots)), tracker(std::move(executor)) {}

  kernel::CancellationToken token;
  std::shared_ptr<kernel::Semaphore> permits;
  kernel::TaskTracker tracker;

  // For a local or dynamic flow over the connection whose pool is given.
  std::optional<FlowPermits> acquire(kernel::Semaphore& connection_pool);
  // The tunnel's own permit of a remote flow; the caller takes the other two.
  std::optional<kernel::Permit> acquire_remote();
};

}  // namespace tarno::core::tunnels
