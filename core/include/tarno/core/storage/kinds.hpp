#pragma once
// What the store knows about record kinds: which collections are bounded and
// which ones are configuration, whose writes move the configuration revision
// that the cloud sync follows. It knows nothing else of any record.
#include <cstddef>
#include <optional>
#include <string_view>

namespace tarno::core::storage {

// The most rows a kind may hold, or nullopt for a kind without a limit.
std::optional<std::size_t> collection_limit(std::string_view kind);

// Whether a committed write of the kind moves the configuration revision.
bool configuration_kind(std::string_view kind);

// Maxima of the bounded receipt inserts (Store::insert_bounded).
inline constexpr std::size_t kReceiptMaximum = 10'000;
inline constexpr std::size_t kBatchReceiptMaximum = 128;

// The id of the order row kept beside the group records of a scope.
inline constexpr std::string_view kGroupOrderId = "group_order";

}  // namespace tarno::core::storage
