#pragma once
// Keyed gates: one asynchronous lock per key (a host, a connection, a
// client operation), made on first use. The map holds weak references only,
// so an entry keeps no lock alive; it is pruned on the next lookup after its
// last holder lets go.
//
//   auto gate = keyed_gate(core.host_gates(), target);
//   auto guard = co_await gate->lock();
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tarno/kernel/mutex.hpp"

namespace tarno::kernel {

struct GateMap {
  std::mutex mutex;
  std::unordered_map<std::string, std::weak_ptr<Mutex>> gates;
};

// The lock for `key`, created when absent. The map's own mutex is held only
// for the lookup, never while the returned lock is awaited.
std::shared_ptr<Mutex> keyed_gate(GateMap& map, std::string_view key);

}  // namespace tarno::kernel
