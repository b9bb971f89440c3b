/*
 * Turns an inventory request into one sorted page of items and a cursor for the next. prepare
 * reads the request, decodes its cursor and builds the Listing; page then filters, sorts and cuts
 * the items by that Listing. Nothing is stored between calls: the cursor carries a hash of the
 * filters, a hash of the matching items and the key of the last item sent. A mismatch in either
 * hash is refused, so a continued page neither skips nor repeats items because the list changed
 * underneath.
 */
#include "tarno/core/mcp_inventory/paging.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "tarno/json/parse.hpp"
#include "tarno/json/write.hpp"
#include "tarno/protocol/host_profile.hpp"
#include "tarno/text/base64.hpp"

namespace tarno::core::mcp_inventory {

namespace {

protocol::RpcError bad_cursor() { return invalid("Invalid inventory cursor."); }

std::string sha256_hex(std::string_view text) { return protocol::revision_of(text); }

// decode_cursor reads these four by position, so the order here and there must change together.
json::Value key_json(const Key& key) {
  return json::Value::array({std::get<0>(key), std::get<1>(key), std::get<2>(key), std::get<3>(key)});
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Group and state compare exactly, and an item without a group fails a group filter. The search is
// a substring test on lowered fields, so listing.search must be lowered already, as search_text
// does. The kind filter is not applied here.
bool matches(const Item& item, const Listing& listing) {
  const auto& r = listing.request;
  if (r.group && (!item.group || *item.group != *r.group)) return false;
  if (r.state && item.state != *r.state) return false;
  if (listing.search.empty()) return true;
  if (contains(lower(item.name), listing.search)) return true;
  for (const auto* field : {&item.group, &item.address, &item.target})
    if (*field && contains(lower(**field), listing.search)) return true;
  return false;
}

}  // namespace

std::string lower(std::string_view text) {
  // ASCII maps to ASCII alone, and most names are ASCII: no ICU round trip.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale keeps the result independent of the machine's language; under Turkish rules,
  // for instance, "I" would lower to a dotless i.
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

// Trims Unicode white space at both ends, keeps it inside, and lowers the rest. "  Web 01 " sets
// begin to 2 and end to 8 and gives "web 01".
std::string search_text(std::string_view query) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(query.data());
  const auto length = static_cast<std::int32_t>(query.size());
  // These start crossed over, so a query that is empty or all white space leaves begin >= end and
  // gives an empty search, which matches takes as no search.
  std::size_t begin = query.size(), end = 0;
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // U8_NEXT moves i past one character and sets c negative for malformed bytes, which then count
    // as text, not as space.
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && u_isUWhiteSpace(c)) continue;
    if (begin == query.size()) begin = static_cast<std::size_t>(start);
    end = static_cast<std::size_t>(i);
  }
  if (begin >= end) return {};
  return lower(query.substr(begin, end - begin));
}

std::string encode_cursor(const PageCursor& cursor) {
  // Members in this order, not the key order of a value: the cursor is a
  // record.
  std::string text = "{\"filters\":";
  json::write_string(text, cursor.filters);
  text += ",\"inventory_revision\":";
  json::write_string(text, cursor.inventory_revision);
  text += ",\"after\":";
  text += json::write(key_json(cursor.after));
  text += '}';
  return text::base64url::encode(text);
}

// The text comes back from the client, so size, encoding, JSON shape and member types are checked
// before anything is extracted. Extra members are ignored.
std::expected<PageCursor, protocol::RpcError> decode_cursor(std::string_view text) {
  if (text.size() > kCursorBytes) return std::unexpected(invalid("Inventory cursor is too long."));
  auto bytes = text::base64url::decode(text);
  if (!bytes) return std::unexpected(bad_cursor());
  auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!parsed || !parsed->is_object()) return std::unexpected(bad_cursor());
  const json::Value& value = *parsed;
  const auto filters = value.find("filters");
  const auto revision = value.find("inventory_revision");
  const auto after = value.find("after");
  if (filters == value.end() || !filters->is_string() || revision == value.end() || !revision->is_string() ||
      after == value.end() || !after->is_array() || after->size() != 4)
    return std::unexpected(bad_cursor());
  const json::Value& a = *after;
  // The rank is narrowed to eight bits below: without the bound, 256 would become 0 and place the
  // cursor at the front. Negative and fractional numbers fail the unsigned test.
  if (!a[0].is_number_unsigned() || a[0].get<std::uint64_t>() > 255 || !a[1].is_string() || !a[2].is_string() ||
      !a[3].is_string())
    return std::unexpected(bad_cursor());
  PageCursor out;
  out.filters = filters->get<std::string>();
  out.inventory_revision = revision->get<std::string>();
  out.after = Key{static_cast<std::uint8_t>(a[0].get<std::uint64_t>()), a[1].get<std::string>(),
                  a[2].get<std::string>(), a[3].get<std::string>()};
  return out;
}

// Checks the filters and hashes them together with token into the fingerprint, so a cursor issued
// under one token or filter set does not continue another.
std::expected<Listing, protocol::RpcError> prepare(const json::Value& params, std::string_view token) {
  auto read = json::read<Inventory>(params);
  if (!read) return std::unexpected(invalid(std::move(read.error())));
  Listing listing;
  listing.request = std::move(*read);
  auto& r = listing.request;
  for (const auto* filter : {&r.query, &r.group, &r.state})
    if (*filter && (*filter)->size() > kFilterBytes) return std::unexpected(invalid("Inventory filters are too long."));
  std::uint64_t limit = r.limit.value_or(kDefaultLimit);
  // Out-of-range limits are corrected, not refused: 0 becomes 1, and anything above kMaxLimit
  // becomes kMaxLimit.
  listing.limit = static_cast<std::size_t>(std::clamp<std::uint64_t>(limit, 1, kMaxLimit));
  // Position and page size are not filters, so both leave the request, and the caller may change
  // the limit between pages.
  std::optional<std::string> cursor = std::move(r.cursor);
  r.cursor.reset();
  r.limit.reset();
  if (cursor) {
    auto decoded = decode_cursor(*cursor);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    listing.cursor = std::move(*decoded);
  }
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); };
  // The written text of this object is what gets hashed, so adding or renaming a member
  // invalidates cursors already handed out. The query goes in as typed: "web" and "Web " search
  // alike but have different fingerprints.
  json::Value filters = json::Value::object();
  filters["cursor"] = nullptr;
  filters["group"] = text_or_null(r.group);
  filters["kind"] = r.kind ? json::Value(wire_name(*r.kind)) : json::Value(nullptr);
  filters["limit"] = nullptr;
  filters["query"] = text_or_null(r.query);
  filters["state"] = text_or_null(r.state);
  std::string hashed(token);
  hashed += ':';
  hashed += json::write(filters);
  listing.fingerprint = sha256_hex(hashed);
  if (listing.cursor && listing.cursor->filters != listing.fingerprint)
    return std::unexpected(invalid("Use the same inventory filters when continuing a page."));
  listing.search = search_text(r.query.value_or(""));
  return listing;
}

// Sorts indices, not items, so kept, keys and texts share one index while order gives the
// sequence.
std::expected<json::Value, protocol::RpcError> page(const Listing& listing, std::vector<Item> items) {
  std::vector<Item> kept;
  kept.reserve(items.size());
  for (auto& item : items)
    if (matches(item, listing)) kept.push_back(std::move(item));
  std::vector<Key> keys;
  keys.reserve(kept.size());
  std::vector<std::size_t> order(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    keys.push_back(kept[i].key());
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });

  // The revision covers all matching items in sorted order, not just this page. A changed field,
  // or an item added or removed anywhere in the list, therefore expires the cursor.
  std::vector<std::string> texts(kept.size());
  std::string all = "[";
  for (std::size_t n = 0; n < order.size(); ++n) {
    if (n > 0) all += ',';
    texts[order[n]] = kept[order[n]].compact();
    all += texts[order[n]];
  }
  all += ']';
  const std::string revision = sha256_hex(all);
  if (listing.cursor && listing.cursor->inventory_revision != revision)
    return std::unexpected(protocol::RpcError("cursor_expired", "The inventory changed. Restart from the first page."));

  json::Value page_items = json::Value::array();
  std::size_t taken = 0, total = 0;
  std::optional<Key> last;
  bool waiting = false;
  for (std::size_t index : order) {
    // The cursor names the last item already sent, so the page resumes at the first key strictly
    // after it.
    if (listing.cursor && !(listing.cursor->after < keys[index])) continue;
    if (taken == listing.limit) {
      waiting = true;
      break;
    }
    total += texts[index].size();
    // The first item is taken whatever its size; otherwise one larger than kPageBytes would give
    // an empty page and stall the listing. The total counts item texts, not the commas or the
    // wrapper.
    if (taken > 0 && total > kPageBytes) {
      waiting = true;
      break;
    }
    page_items.push_back(kept[index].to_json());
    last = keys[index];
    ++taken;
  }
  json::Value out = json::Value::object();
  out["items"] = std::move(page_items);
  // A cursor is given only if an item was left waiting. With limit 2, three matches give a cursor
  // after the second, while two matches fill the page and give null.
  out["next_cursor"] =
      waiting && last ? json::Value(encode_cursor({listing.fingerprint, revision, *last})) : json::Value(nullptr);
  return out;
}

}  // namespace tarno::core::mcp_inventory
