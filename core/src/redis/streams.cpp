/*
 * Checks stream IDs and range bounds given by a client and turns stream replies into JSON. Replies
 * with several streams are flattened into rows, one per entry, and those rows can then be cut down
 * to summaries for a list. A summary page ends with a bound in the form that the range check
 * accepts, so the caller can ask for the next page with it.
 */
#include "tarno/core/redis/streams.hpp"

#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "tarno/core/redis/commands.hpp"
#include "tarno/core/redis/errors.hpp"
#include "tarno/core/redis/format.hpp"
#include "tarno/core/redis/values.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::redis::commands {

using nlohmann::json;
using Kind = wire::Reply::Kind;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kSummaryFields = 6;
constexpr std::size_t kSummaryNameBytes = 64;

bool digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// Splits "1700-3" into 1700 and 3. Both halves must be present and fit 64 bits; a bare "1700"
// gives nullopt.
std::optional<std::pair<std::uint64_t, std::uint64_t>> id_components(std::string_view id) {
  const auto dash = id.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto ms = decimal(id.substr(0, dash), kMax);
  auto seq = decimal(id.substr(dash + 1), kMax);
  if (!ms || !seq) return std::nullopt;
  return std::pair{*ms, *seq};
}

// Accepts a full ID or one of the caller's special words, matched whole. The size limit comes
// first and covers both.
std::expected<std::string, protocol::RpcError> stream_id(const json& params, std::string_view name,
                                                         std::initializer_list<std::string_view> specials) {
  const json* value = member(params, name);
  if (!value || !value->is_string()) return std::unexpected(input());
  const auto& text = value->get_ref<const std::string&>();
  if (text.size() > kMaxStreamIdBytes) return std::unexpected(input());
  for (auto special : specials)
    if (text == special) return text;
  if (!id_components(text)) return std::unexpected(input());
  return text;
}

// Looser than id_components: a bare "1700" passes, as does a leading "(" for an exclusive bound.
// "(-" and "5-" fail because a half without digits is refused.
bool valid_range(std::string_view bound) {
  if (bound == "-" || bound == "+") return true;
  if (bound.starts_with('(')) bound.remove_prefix(1);
  const auto dash = bound.find('-');
  if (dash == std::string_view::npos) return digits(bound);
  return digits(bound.substr(0, dash)) && digits(bound.substr(dash + 1));
}

// Expects entries shaped as an ID followed by a flat list of names and values, and skips those
// that are not. An entry whose list is nil has been deleted from the stream: it keeps its row,
// with missing set and no fields.
json rows(const std::vector<wire::Reply>& entries, std::string_view stream) {
  json out = json::array();
  for (const auto& entry : entries) {
    if (entry.kind != Kind::array || entry.array.size() < 2) continue;
    const std::string id(entry.array[0].string());
    const auto parts = id_components(id);
    const auto& list = entry.array[1];
    json fields = json::array();
    if (list.kind == Kind::array) {
      // A stream entry may repeat a field name, so the ordinal is what tells its fields apart.
      std::size_t ordinal = 0;
      for (const auto& [name, value] : kv(list.array))
        fields.push_back(
            {{"ordinal", ordinal++}, {"label", bytes_info(element(*name))}, {"value", bytes_info(element(*value))}});
    }
    out.push_back({
        {"id", id},
        {"stream", std::string(stream)},
        {"time_ms", parts ? json(parts->first) : json(nullptr)},
        {"missing", list.kind == Kind::nil},
        {"fields", std::move(fields)},
    });
  }
  return out;
}

// Each element pairs a stream name with its entries. A nil reply, which Redis gives when there is
// nothing to read, becomes an empty array.
json reads(const wire::Reply& reply) {
  json out = json::array();
  if (reply.kind != Kind::array) return out;
  for (const auto& stream : reply.array) {
    if (stream.kind != Kind::array || stream.array.size() < 2 || stream.array[1].kind != Kind::array) continue;
    for (auto& row : rows(stream.array[1].array, stream.array[0].string())) out.push_back(std::move(row));
  }
  return out;
}

// Works on the JSON made by rows. At most kSummaryFields fields are described, yet field_count
// holds the full number: an entry with 10 fields lists 6 and reports 10.
json stream_summaries(const json& entries) {
  json items = json::array();
  const auto copied = [](const json& from, std::string_view name) {
    const json* value = member(from, name);
    return value ? *value : json(nullptr);
  };
  if (entries.is_array()) {
    for (const auto& entry : entries) {
      const json* fields = member(entry, "fields");
      json summary_fields = json::array();
      std::size_t count = 0;
      if (fields && fields->is_array()) {
        count = fields->size();
        for (std::size_t i = 0; i < std::min(count, kSummaryFields); ++i) {
          const json& field = (*fields)[i];
          std::string name;
          if (const json* label = member(field, "label"))
            if (const json* display = member(*label, "display"); display && display->is_string())
              name = text::utf8::prefix_within(display->get_ref<const std::string&>(), kSummaryNameBytes);
          const json* value = member(field, "value");
          // The size is worked out from the encoded text, so the value itself is neither decoded
          // nor copied into the summary.
          summary_fields.push_back({{"name", std::move(name)},
                                    {"ordinal", copied(field, "ordinal")},
                                    {"bytes", value ? value_size(*value) : 0}});
        }
      }
      items.push_back({
          {"id", copied(entry, "id")},
          {"time_ms", copied(entry, "time_ms")},
          {"missing", copied(entry, "missing")},
          {"field_count", count},
          {"fields", std::move(summary_fields)},
      });
    }
  }
  json next = nullptr;
  // The "(" leaves out the last entry shown, so it does not appear again: after "5-2" the next
  // bound is "(5-2". This has to be read before items is moved away below.
  if (!items.empty() && items.back()["id"].is_string()) next = "(" + items.back()["id"].get<std::string>();
  return {{"items", std::move(items)}, {"next_end", std::move(next)}};
}

// Reads a flat list of names and values into an object. Top-level byte values become plain
// strings, while nested ones go through read_value and become bytes_info objects. If a name
// repeats, the last value wins.
json info_object(const wire::Reply& reply) {
  json out = json::object();
  if (reply.kind != Kind::array) return out;
  for (const auto& [name, value] : kv(reply.array)) {
    const std::string key(name->string());
    out[key] = value->kind == Kind::bytes ? json(std::string(value->string())) : read_value(*value);
  }
  return out;
}

}  // namespace tarno::core::redis::commands
