/*
 * Limits how many forwarded connections run at once. A flow accepted by a local listener needs one
 * permit each from the process-wide pool, its connection's pool and its tunnel's pool, and nothing
 * here waits for a free one.
 */
#include "tarno/core/tunnels/flows.hpp"

namespace tarno::core::tunnels {

const std::shared_ptr<kernel::Semaphore>& global_forward_slots() {
  static const auto slots = std::make_shared<kernel::Semaphore>(kProcessFlowSlots);
  return slots;
}

std::size_t forward_connections_in_use() {
  const std::size_t free = global_forward_slots()->available();
  return free >= kProcessFlowSlots ? 0 : kProcessFlowSlots - free;
}

std::optional<FlowPermits> ForwardFlows::acquire(kernel::Semaphore& connection_pool) {
  if (token.is_cancelled()) return std::nullopt;
  auto process = global_forward_slots()->try_acquire();
  if (!process) return std::nullopt;
  auto connection = connection_pool.try_acquire();
  // Returning early drops the permits already taken, so a refused flow keeps no slot.
  if (!connection) return std::nullopt;
  auto tunnel = permits->try_acquire();
  if (!tunnel) return std::nullopt;
  return FlowPermits{std::move(*process), std::move(*connection), std::move(*tunnel)};
}

std::optional<kernel::Permit> ForwardFlows::acquire_remote() {
  if (token.is_cancelled()) return std::nullopt;
  return permits->try_acquire();
}

}  // namespace tarno::core::tunnels
