// The rows a replica transaction hands to the log catalog's merge.
#include "tarno/core/storage/cloud.hpp"

namespace tarno::core::storage::cloud {

std::expected<std::optional<json::Value>, protocol::Error> read(Transaction& tx, std::string_view kind,
                                                                std::string_view id) {
  return tx.read(kind, id);
}

std::expected<void, protocol::Error> set(Transaction& tx, std::string_view kind, std::string_view id,
                                         const json::Value& value) {
  return tx.set(kind, id, value);
}

}  // namespace tarno::core::storage::cloud
