#pragma once
// Values the known-hosts tests share: a direct scope and a replica that
// shares pins, with a stand-in for the cloud's item ids.
#include <cstdint>
#include <string>
#include <string_view>

#include "tarno/core/storage/known_hosts.hpp"

namespace tarno::core::testing {

inline storage::known_hosts::Scope direct(std::string address, std::uint16_t port = 22) {
  return {storage::known_hosts::Endpoint::make(address, port), {}, {}};
}

// A stable, distinct id per record, as the cloud's keyed hash would give.
inline storage::known_hosts::ItemId item_of(std::string_view kind, std::string_view id) {
  storage::known_hosts::ItemId out{};
  const std::string text = std::string(kind) + "/" + std::string(id);
  for (std::size_t i = 0; i < text.size(); ++i) out[i % 16] = static_cast<std::uint8_t>(out[i % 16] * 31 + text[i]);
  return out;
}

// Signed in with known-hosts sharing on.
inline storage::known_hosts::ReplicaView sharing_replica() {
  storage::known_hosts::ReplicaView r;
  r.known_hosts_enabled = true;
  r.known_hosts_supported = true;
  r.account = "11111111-1111-4111-8111-111111111111";
  r.generation = "22222222-2222-4222-8222-222222222222";
  r.item_id = &item_of;
  return r;
}

}  // namespace tarno::core::testing
