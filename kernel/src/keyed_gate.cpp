#include "tarno/kernel/keyed_gate.hpp"

namespace tarno::kernel {

std::shared_ptr<Mutex> keyed_gate(GateMap& map, std::string_view key) {
  std::lock_guard lock(map.mutex);
  std::erase_if(map.gates, [](const auto& entry) { return entry.second.expired(); });
  std::string owned(key);
  if (auto it = map.gates.find(owned); it != map.gates.end()) {
    if (auto gate = it->second.lock()) return gate;
  }
  auto gate = std::make_shared<Mutex>();
  map.gates[std::move(owned)] = gate;
  return gate;
}

}  // namespace tarno::kernel
