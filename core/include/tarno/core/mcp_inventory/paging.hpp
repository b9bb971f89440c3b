#pragma once
// The inventory listing apart from its enumeration: the request, the
// filters, the order, the 1,350-byte pages and the stateless cursors.
//
// A cursor is the compact JSON of {filters, inventory_revision, after} in
// base64url without padding. `filters` binds it to the caller's token and
// the request's kind, query, group and state; `inventory_revision` to the
// whole filtered list as it was, so that any change between two pages is
// reported instead of skipping or repeating an item; `after` is the key of
// the page's last item.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarno/core/mcp_inventory/records.hpp"
#include "tarno/json/record.hpp"

namespace tarno::core::mcp_inventory {

inline constexpr std::size_t kFilterBytes = 256;
inline constexpr std::size_t kCursorBytes = 1024;
inline constexpr std::size_t kPageBytes = 1350;
inline constexpr std::size_t kDefaultLimit = 6;
inline constexpr std::size_t kMaxLimit = 20;

struct Inventory {
  std::optional<Kind> kind;
  std::optional<std::string> query, group, state, cursor;
  std::optional<std::uint64_t> limit;

  friend constexpr auto json_record(json::tag<Inventory>) {
    using I = Inventory;
    return json::record<I>("Inventory", json::field("kind", &I::kind), json::field("query", &I::query),
                           json::field("group", &I::group), json::field("state", &I::state),
                           json::field("cursor", &I::cursor),
                           json::field("limit", &I::limit).as<std::optional<json::usize>>())
        .ignore_unknown();
  }
};

struct PageCursor {
  std::string filters;
  std::string inventory_revision;
  Key after;
};

std::string encode_cursor(const PageCursor& cursor);
// invalid_input "Inventory cursor is too long." or "Invalid inventory cursor.".
std::expected<PageCursor, protocol::RpcError> decode_cursor(std::string_view text);

// White space trimmed, then the full Unicode lower-case mapping.
std::string search_text(std::string_view query);
std::string lower(std::string_view text);

// What one listing request asks, read and checked before the enumeration.
struct Listing {
  Inventory request;  // without cursor and limit
  std::size_t limit = kDefaultLimit;
  std::optional<PageCursor> cursor;
  std::string fingerprint;
  std::string search;
};

std::expected<Listing, protocol::RpcError> prepare(const json::Value& params, std::string_view token);

// Filters, sorts and pages the enumerated items: {items, next_cursor}, or
// cursor_expired when the list changed since the cursor's page.
std::expected<json::Value, protocol::RpcError> page(const Listing& listing, std::vector<Item> items);

}  // namespace tarno::core::mcp_inventory
