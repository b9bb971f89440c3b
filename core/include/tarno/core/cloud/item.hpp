#pragma once
// A sync item: one local record as it travels through the sync service,
// under the record id derived from its kind and local id; and the
// three-way merge of concurrent host edits.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarno/core/cloud/envelope.hpp"
#include "tarno/protocol/sync.hpp"

namespace tarno::core::cloud {

using protocol::sync::Change;
using protocol::sync::Mutation;
using protocol::sync::Uuid;

struct Item {
  std::string kind;
  std::string local_id;
  json::Value data;
  std::optional<Envelope> secret;

  friend bool operator==(const Item&, const Item&) = default;
  friend constexpr auto json_record(json::tag<Item>) {
    return json::record<Item>("Item", json::field("kind", &Item::kind), json::field("local_id", &Item::local_id),
                              json::field("data", &Item::data), json::field("secret", &Item::secret));
  }
};

// The first 16 bytes of SHA-256 over the item-id label, 0x00, the kind,
// 0x00 and the local id; no version bits are set.
Uuid item_id(std::string_view kind, std::string_view local_id);
std::array<std::uint8_t, 16> item_id_bytes(std::string_view kind, std::string_view local_id);

// The members that decide where and how a host connection goes; they
// merge only as a whole.
inline constexpr std::array<std::string_view, 8> kConnectionGroup{"address", "port",     "username", "identity_id",
                                                                  "auth",    "proxy_id", "jumps",    "options"};

// The merged host, or none when the two edits cannot be reconciled.
std::optional<Item> merge(const Item& base, const Item& local, const Item& remote);

bool is_known_host_mutation(const Mutation& mutation);

}  // namespace tarno::core::cloud
