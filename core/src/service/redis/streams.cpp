// Streams of an open Redis session: the reads of consumer groups,
// consumers, entries, entry summaries, one field of one entry and a group's
// pending entries on the command connection; the requests of the stream
// writes (sent by the write path of the data methods); and the incremental
// read behind following a stream, on a connection of its own so that its
// one-second wait on the server never holds the command connection.
#include <nlohmann/json.hpp>

#include "internal.hpp"
#include "tarno/core/redis/commands.hpp"
#include "tarno/core/redis/errors.hpp"
#include "tarno/core/redis/format.hpp"
#include "tarno/core/redis/streams.hpp"
#include "tarno/core/redis/values.hpp"

namespace tarno::core::service::redis {
namespace asio = boost::asio;
using core::redis::input;
using core::redis::input_bytes;
using core::redis::problem;
using core::redis::commands::member;
using core::redis::commands::nonempty;
using core::redis::commands::stream_id;
using core::redis::commands::valid_range;
using json::Value;
using Kind = wire::Reply::Kind;

namespace {

// Serves as the page size for history, the most fields in one added entry and the largest `count`
// for a consume.
constexpr std::uint64_t kMaxCount = 64;
constexpr std::uint64_t kSummaryLimit = 20;

// A bound given as a text, checked; the default for any other value.
Result<std::string> bound(const Value& params, std::string_view name, std::string_view fallback) {
  const Value* given = member(params, name);
  std::string text = given && given->is_string() ? given->get<std::string>() : std::string(fallback);
  // The check covers the caller's text and the fallback alike, so what is returned has passed
  // `valid_range` either way.
  if (!valid_range(text)) return std::unexpected(input());
  return text;
}

// An unsigned integer given as a JSON number or as decimal text.
std::optional<std::uint64_t> count_member(const Value& params, std::string_view name) {
  const Value* given = member(params, name);
  if (!given) return std::nullopt;
  return core::redis::commands::unsigned_value(*given);
}

// A reply that is not an array gives an empty list, so callers can rely on getting an array.
Value infos(const wire::Reply& reply) {
  Value out = Value::array();
  if (reply.kind != Kind::array) return out;
  for (const auto& item : reply.array) out.push_back(core::redis::commands::info_object(item));
  return out;
}

// Reads the extended form of XPENDING, where each item holds the ID, the consumer, the idle time
// in milliseconds and the delivery count. Items with fewer than four parts are skipped, and a
// number that is not an integer reply becomes null.
Value pending_entries(const wire::Reply& reply) {
  Value out = Value::array();
  if (reply.kind != Kind::array) return out;
  for (const auto& item : reply.array) {
    if (item.kind != Kind::array || item.array.size() < 4) continue;
    const auto number = [](const wire::Reply& r) {
      return r.kind == Kind::integer ? Value(r.integer) : Value(nullptr);
    };
    out.push_back({{"id", std::string(item.array[0].string())},
                   {"consumer", std::string(item.array[1].string())},
                   {"idle", number(item.array[2])},
                   {"deliveries", number(item.array[3])}});
  }
  return out;
}

}  // namespace

// Works in two halves: the first checks the parameters and builds one request for the method, the
// second shapes the reply. A new method needs a branch in both, or it falls into the single-field
// code at the end. The caller must hold the command lock, as `execute` requires.
asio::awaitable<Answer> stream_info(RedisSession& session, const std::string& method, const Value& params) {
  auto key = input_bytes(params, "key");
  if (!key) co_return std::unexpected(std::move(key.error()));
  wire::Command request;
  if (method == "redis.stream.groups") {
    request = {"XINFO", "GROUPS", *key};
  } else if (method == "redis.stream.consumers") {
    auto group = nonempty(params, "group");
    if (!group) co_return std::unexpected(std::move(group.error()));
    request = {"XINFO", "CONSUMERS", *key, *group};
  } else if (method == "redis.stream.history" || method == "redis.stream.summaries") {
    auto end = bound(params, "end", "+");
    if (!end) co_return std::unexpected(std::move(end.error()));
    auto start = bound(params, "start", "-");
    if (!start) co_return std::unexpected(std::move(start.error()));
    std::uint64_t count = kMaxCount;
    if (method == "redis.stream.summaries") {
      // Unlike the bounds, the limit is corrected instead of refused: a missing one becomes 10, 0
      // becomes 1 and 50 becomes 20.
      count = core::redis::commands::whole_number(params, "limit").value_or(10);
      count = std::clamp<std::uint64_t>(count, 1, kSummaryLimit);
    }
    // XREVRANGE takes the higher bound first and returns the newest entries first. With the
    // default bounds, "+" and "-", the page is therefore the latest entries of the stream.
    request = {"XREVRANGE", *key, *end, *start, "COUNT", std::to_string(count)};
  } else if (method == "redis.stream.field") {
    const Value* entry = member(params, "entry");
    if (!entry || !entry->is_string() || !valid_range(entry->get_ref<const std::string&>()))
      co_return std::unexpected(input());
    // The same ID as both bounds selects that one entry, or nothing if it no longer exists.
    request = {"XREVRANGE", *key, entry->get<std::string>(), entry->get<std::string>(), "COUNT", "1"};
  } else if (method == "redis.stream.pending") {
    auto start = bound(params, "start", "-");
    if (!start) co_return std::unexpected(std::move(start.error()));
    auto group = nonempty(params, "group");
    if (!group) co_return std::unexpected(std::move(group.error()));
    request = {"XPENDING", *key, *group, *start, "+", "64"};
    // The consumer is optional: without it the request covers the pending entries of the whole
    // group. It has to come last, after the count.
    if (auto consumer = nonempty(params, "consumer")) request.push_back(std::move(*consumer));
  } else {
    co_return std::unexpected(problem("method_not_found", "core.redis.invalid_request"));
  }

  // The null flag marks a read, so a session stopped during it reports a disconnect and not an
  // unknown write.
  auto executing = execute(session, std::move(request), nullptr);
  auto reply = co_await std::move(executing);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (method == "redis.stream.groups" || method == "redis.stream.consumers") co_return infos(*reply);
  if (method == "redis.stream.pending") co_return pending_entries(*reply);
  // Stands in for the array when the reply is of another kind, which then gives no entries.
  const std::vector<wire::Reply> none;
  Value entries = core::redis::commands::rows(reply->kind == Kind::array ? reply->array : none, "");
  if (method == "redis.stream.history") co_return entries;
  if (method == "redis.stream.summaries") co_return core::redis::commands::stream_summaries(entries);

  // The field is chosen by position because a stream entry may repeat a field name. For an entry
  // with three fields, 0 to 2 are valid.
  const auto field = core::redis::commands::whole_number(params, "field");
  if (!field) co_return std::unexpected(input());
  // Has to come before `entries[0]`: an entry that was deleted or trimmed meanwhile leaves the
  // list empty.
  if (entries.empty()) co_return std::unexpected(problem("not_found", "core.redis.missing_key"));
  const Value& fields = entries[0]["fields"];
  if (*field >= fields.size()) co_return std::unexpected(input());
  const Value& chosen = fields[*field];
  // Returns the part of the value that the parameters ask for, and the field's display name is
  // added to it below. The name is null when the field has no label to show.
  auto window = core::redis::commands::value_range(chosen["value"], params);
  if (!window) co_return std::unexpected(std::move(window.error()));
  const Value* label = member(chosen, "label");
  const Value* display = label ? member(*label, "display") : nullptr;
  (*window)["field_name"] = display ? *display : Value(nullptr);
  co_return std::move(*window);
}

// Builds the command and sends nothing, so a refused parameter has no effect on the server. The
// key arrives already checked by the caller, while the other parameters are checked here.
Result<wire::Command> stream_write(const std::string& method, const Value& params, const std::string& key) {
  if (method == "redis.stream.add") {
    const Value* fields = member(params, "fields");
    if (!fields || !fields->is_array() || fields->empty() || fields->size() > kMaxCount)
      return std::unexpected(input());
    // The "*" lets the server assign the ID. Names and values follow in pairs in the given order,
    // so two fields make a command of seven parts.
    wire::Command request{"XADD", key, "*"};
    for (const auto& field : *fields) {
      auto name = nonempty(field, "name");
      if (!name) return std::unexpected(std::move(name.error()));
      auto value = input_bytes(field, "value");
      if (!value) return std::unexpected(std::move(value.error()));
      request.push_back(std::move(*name));
      request.push_back(std::move(*value));
    }
    return request;
  }
  if (method == "redis.stream.ack") {
    auto group = nonempty(params, "group");
    if (!group) return std::unexpected(std::move(group.error()));
    auto entry = stream_id(params, "entry", {});
    if (!entry) return std::unexpected(std::move(entry.error()));
    return wire::Command{"XACK", key, *group, *entry};
  }
  if (method == "redis.stream.claim") {
    const auto idle = count_member(params, "min_idle_ms");
    // An idle time of 0 is refused, because it would let a claim take an entry that another
    // consumer has only just received.
    if (!idle || *idle < 1) return std::unexpected(input());
    auto group = nonempty(params, "group");
    if (!group) return std::unexpected(std::move(group.error()));
    auto consumer = nonempty(params, "consumer");
    if (!consumer) return std::unexpected(std::move(consumer.error()));
    auto entry = stream_id(params, "entry", {});
    if (!entry) return std::unexpected(std::move(entry.error()));
    return wire::Command{"XCLAIM", key, *group, *consumer, std::to_string(*idle), *entry};
  }
  if (method == "redis.stream.consume") {
    std::uint64_t count = 10;
    // A missing count means 10, but one that is present and unusable is refused, not corrected: 0
    // and 65 both fail.
    if (member(params, "count")) {
      const auto given = count_member(params, "count");
      if (!given || *given < 1 || *given > kMaxCount) return std::unexpected(input());
      count = *given;
    }
    auto group = nonempty(params, "group");
    if (!group) return std::unexpected(std::move(group.error()));
    auto consumer = nonempty(params, "consumer");
    if (!consumer) return std::unexpected(std::move(consumer.error()));
    // The ">" asks for entries not yet delivered to the group. The server records them as pending
    // for this consumer, which is why this read is handled as a write. There is no BLOCK, so the
    // command connection does not wait for new entries.
    return wire::Command{"XREADGROUP", "GROUP", *group, *consumer, "COUNT", std::to_string(count), "STREAMS", key, ">"};
  }
  if (method == "redis.stream.group_create") {
    auto group = nonempty(params, "group");
    if (!group) return std::unexpected(std::move(group.error()));
    // Redis reads "$" as the last ID in the stream, so a group created there receives just the
    // entries added later.
    auto start = stream_id(params, "start", {"$"});
    if (!start) return std::unexpected(std::move(start.error()));
    // MKSTREAM is not sent, so the server answers with an error if the key does not exist, and no
    // empty stream is created.
    return wire::Command{"XGROUP", "CREATE", key, *group, *start};
  }
  return std::unexpected(problem("method_not_found", "core.redis.invalid_request"));
}

// The replies differ in shape: XCLAIM returns a plain list of entries, while XREADGROUP nests its
// entries under each stream's key. The remaining writes return simple values, such as the new ID
// or the number acknowledged.
Value stream_written(const std::string& method, const wire::Reply& reply) {
  if (method == "redis.stream.claim") {
    const std::vector<wire::Reply> none;
    return core::redis::commands::rows(reply.kind == Kind::array ? reply.array : none, "");
  }
  if (method == "redis.stream.consume") return core::redis::commands::reads(reply);
  return core::redis::commands::read_value(reply);
}

// Opens a connection for this one read and closes it on return. It takes its texts by value so
// that they live in the coroutine while it waits.
asio::awaitable<Answer> read_stream(RedisSession& session, std::string key, std::string after, std::uint32_t database) {
  auto connecting = core::redis::connect(*session.route, database);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  std::unique_ptr<wire::Wire> wire = std::move(*connected);
  // XREAD returns entries with IDs greater than `after`, so passing the last ID seen continues
  // without repeating it. The server waits at most 1,000 ms for a new entry.
  const wire::Command read{"XREAD", "COUNT", "64", "BLOCK", "1000", "STREAMS", key, after};
  auto sending = core::redis::send(*wire, read);
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  Value entries = core::redis::commands::reads(*reply);
  bool possible_gap = false;
  // The gap check costs a second request, so it is skipped when nothing arrived and when reading
  // from "0-0", where there is no earlier position to have lost entries after.
  if (after != "0-0" && !entries.empty()) {
    const wire::Command oldest{"XRANGE", key, "-", "+", "COUNT", "1"};
    auto asking = core::redis::send(*wire, oldest);
    auto first = co_await std::move(asking);
    const auto cursor = core::redis::commands::id_components(after);
    // If this second request fails or its reply cannot be read, the entries are still returned and
    // the gap stays false.
    if (first && first->kind == Kind::array && !first->array.empty() && cursor) {
      const auto& entry = first->array[0];
      if (entry.kind == Kind::array && !entry.array.empty())
        if (const auto oldest_id = core::redis::commands::id_components(entry.array[0].string()))
          possible_gap = *cursor < *oldest_id;
    }
  }
  co_return Value{{"entries", std::move(entries)}, {"possible_gap", possible_gap}};
}

}  // namespace tarno::core::service::redis
