#pragma once
// Log sources on SSH hosts travel through the cloud sync, each with the
// user parser it uses (its id emptied); sources on this Mac and on Android
// devices stay here. This is the Logs side of that exchange: the travelling
// record and its check, the listing of the stored catalog as travelling
// records, and the merge of one received item inside the sync's store
// transaction.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarno/core/logs/records.hpp"
#include "tarno/json/record.hpp"
#include "tarno/protocol/error.hpp"

namespace tarno::core::storage {
class RecordTransaction;
}

namespace tarno::core::logs {

struct PortableRemoteSource {
  Source source;
  std::optional<Parser> parser;

  // Normalizes the source; the error is a text naming the failed
  // condition, or the RpcError of a check it ran.
  std::expected<void, std::variant<std::string, protocol::RpcError>> validate();

  friend bool operator==(const PortableRemoteSource&, const PortableRemoteSource&) = default;

  friend constexpr auto json_record(json::tag<PortableRemoteSource>) {
    return json::record<PortableRemoteSource>("PortableRemoteLogSource",
                                              json::field("source", &PortableRemoteSource::source),
                                              json::field("parser", &PortableRemoteSource::parser));
  }
};

// The sync object id of (kind, local id), as the sync engine derives it.
using ItemId = std::array<std::uint8_t, 16>;
using ItemIdFn = ItemId (*)(std::string_view kind, std::string_view id);

// The SSH-host sources of the stored record (none when there is no record).
std::expected<std::vector<PortableRemoteSource>, protocol::Error> portable_remote_sources(
    const std::optional<json::Value>& record);

// The stored record's value read as the stored catalog.
std::expected<StoredCatalog, protocol::Error> read_stored_value(const json::Value& value);

// Merges one received item (nothing for a deletion) of local id `id` into
// the stored catalog through the transaction.
std::expected<void, protocol::Error> apply_portable_remote_source(storage::RecordTransaction& tx, std::string_view id,
                                                                  const std::optional<PortableRemoteSource>& item,
                                                                  ItemIdFn item_id);

}  // namespace tarno::core::logs
