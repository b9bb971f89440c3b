// The data methods of an open Redis session, one at a time on the command
// connection: server status, value inspection and collection pages, string
// windows and guarded string saves, stream reads, and the single-request
// key, list, channel and stream writes. A write must name the session's
// database and, but for redis.string.update, find the session's writing
// switch on.
#include <algorithm>
#include <cctype>
#include <limits>

#include <nlohmann/json.hpp>

#include "internal.hpp"
#include "tarno/core/redis/commands.hpp"
#include "tarno/core/redis/errors.hpp"
#include "tarno/core/redis/format.hpp"
#include "tarno/core/redis/values.hpp"
#include "tarno/text/base64.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::service::redis {
namespace asio = boost::asio;
using core::redis::bytes_info;
using core::redis::checked;
using core::redis::input;
using core::redis::input_bytes;
using core::redis::problem;
using core::redis::commands::element;
using core::redis::commands::member;
using core::redis::commands::one;
using core::redis::commands::whole_number;
using json::Value;
using Kind = wire::Reply::Kind;

namespace {

// unswitched is a write that does not need the session's writing switch. It must still name the
// database, and data refuses it when it asks to create a key.
enum class Class : std::uint8_t { read, write, unswitched };

struct Entry {
  std::string_view name;
  Class kind;
};

// The gate for data: a name missing here is refused as unknown. A new read entry also needs a
// branch in data, or it would fall through to mutate.
constexpr Entry kTable[] = {
    {"redis.status", Class::read},
    {"redis.inspect", Class::read},
    {"redis.collection.list", Class::read},
    {"redis.collection.value", Class::read},
    {"redis.string.read", Class::read},
    {"redis.string.save", Class::write},
    {"redis.string.update", Class::unswitched},
    {"redis.key.ttl", Class::write},
    {"redis.key.delete", Class::write},
    {"redis.list.push", Class::write},
    {"redis.list.pop", Class::write},
    {"redis.pubsub.publish", Class::write},
    {"redis.stream.groups", Class::read},
    {"redis.stream.consumers", Class::read},
    {"redis.stream.history", Class::read},
    {"redis.stream.summaries", Class::read},
    {"redis.stream.field", Class::read},
    {"redis.stream.pending", Class::read},
    {"redis.stream.add", Class::write},
    {"redis.stream.ack", Class::write},
    {"redis.stream.claim", Class::write},
    {"redis.stream.consume", Class::write},
    {"redis.stream.group_create", Class::write},
};

// Strict on purpose of type: a missing member, 1 and "true" all count as false.
bool is_true(const Value& params, std::string_view name) {
  const Value* value = member(params, name);
  return value && *value == true;
}

RpcError missing_key() { return problem("redis_missing_key", "core.redis.missing_key"); }
RpcError wrong_type() { return problem("redis_type", "core.redis.type"); }
RpcError conflict() { return problem("redis_conflict", "core.redis.conflict"); }

// Replies that are not integers, and negative ones, count as 0, which lets the callers cast the
// result to unsigned.
std::int64_t count_of(const wire::Reply& reply) {
  return reply.kind == Kind::integer && reply.integer >= 0 ? reply.integer : 0;
}

// The views point into text, which has to outlive them. INFO ends its lines with CRLF, so the CR
// is dropped too: "a\r\nb\r\n" gives "a" and "b", with no empty line at the end.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
  }
  return out;
}

// ---- redis.status ----

asio::awaitable<Answer> status(RedisSession& session, const Value& params) {
  auto executing = execute(session, core::redis::args({"INFO", "keyspace"}), nullptr);
  auto reply = co_await std::move(executing);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  Value databases = Value::array();
  for (const auto& entry : core::redis::commands::keyspace(*reply))
    databases.push_back({{"database", entry.database}, {"keys", entry.keys}});
  // Ends here so that a caller who wants just the key counts does not cost a second request.
  if (is_true(params, "keyspace_only")) co_return Value{{"databases", std::move(databases)}};
  // Stays null when the replication section cannot be read or names another role; the status is
  // still returned, as the role is an extra.
  Value role = nullptr;
  auto replicating = execute(session, core::redis::args({"INFO", "replication"}), nullptr);
  if (auto replication = co_await std::move(replicating)) {
    for (std::string_view line : lines(replication->string())) {
      if (line.size() < 5 || !line.starts_with("role:")) continue;
      std::string_view value = line.substr(5);
      while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
      if (value == "master") {
        role = "primary";
        break;
      }
      // Servers report either word for the same role, so both map to "replica".
      if (value == "replica" || value == "slave") {
        role = "replica";
        break;
      }
    }
  }
  co_return Value{{"databases", std::move(databases)}, {"role", std::move(role)}, {"version", session.version}};
}

// ---- Inspection ----

enum class Mode : std::uint8_t { inspect, list, value };

// Works on views into items, sorts them by bytes and drops repeats, since a scan may return a
// member more than once. Byte order puts "a10" before "a2". The order holds within one page, not
// across the whole set.
Value set_rows(const std::vector<wire::Reply>& items, bool descending) {
  std::vector<std::string_view> members;
  for (const auto& item : items) members.push_back(element(item));
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  if (descending) std::reverse(members.begin(), members.end());
  Value rows = Value::array();
  for (auto m : members) rows.push_back({{"value", bytes_info(m)}});
  return rows;
}

// Builds the rows of the inspect mode; sets go through set_rows instead. start is the position of
// the first item in the order read, and scanned tells that no such position exists.
Value inspector_rows(std::string_view kind, const std::vector<wire::Reply>& items, bool scanned, std::uint64_t start,
                     std::uint64_t count, bool descending) {
  Value rows = Value::array();
  if (kind == "hash") {
    for (const auto& [field, value] : core::redis::commands::kv(items))
      rows.push_back({{"label", bytes_info(element(*field))}, {"value", bytes_info(element(*value))}});
  } else if (kind == "zset") {
    std::uint64_t i = 0;
    for (const auto& [value, score] : core::redis::commands::kv(items)) {
      Value index = nullptr;
      if (!scanned) {
        const std::uint64_t position = start + i;
        // Turns a position in reverse order into the ascending rank. With count 10, the first row
        // read in descending order has position 0 and index 9. Should count not exceed the
        // position, the index is 0 instead of wrapping below zero.
        index = descending ? (count > position ? count - position - 1 : 0) : position;
      }
      // The score stays the server's own text, so no digits are lost in a conversion. Invalid
      // UTF-8 becomes empty because it could not be written out as JSON.
      const std::string_view text = element(*score);
      rows.push_back({{"value", bytes_info(element(*value))},
                      {"score", text::utf8::valid(text) ? std::string(text) : std::string()},
                      {"index", std::move(index)}});
      ++i;
    }
  } else if (kind == "list") {
    for (std::size_t i = 0; i < items.size(); ++i)
      rows.push_back({{"value", bytes_info(element(items[i]))}, {"index", start + i}});
  }
  return rows;
}

// Serves three methods. The type decides which commands follow: strings, streams and memory
// requests return early, hashes and sets are scanned, lists and sorted sets are read by position,
// unless a query turns the sorted set into a scan.
asio::awaitable<Answer> inspect(RedisSession& session, const Value& params, Mode mode) {
  auto key = input_bytes(params, "key");
  if (!key) co_return std::unexpected(std::move(key.error()));
  const bool memory = is_true(params, "memory");
  const Value* hint = member(params, "kind_hint");
  // The caller's guess that the key is a string. It saves a round trip when right and costs two
  // unused replies when wrong, since the kind is taken from TYPE.
  const bool string_hint = !memory && hint && *hint == "string";
  // Both ends of GETRANGE are inclusive, so this asks for 65,536 bytes.
  wire::Command range = one("GETRANGE", *key);
  core::redis::commands::append(range, {"0", "65535"});
  std::vector<wire::Command> first{one("TYPE", *key), one("PTTL", *key)};
  if (string_hint) {
    first.push_back(one("STRLEN", *key));
    first.push_back(range);
  }
  auto piping = pipeline(session, first);
  auto replies = co_await std::move(piping);
  if (!replies) co_return std::unexpected(std::move(replies.error()));
  if (replies->size() < 2) co_return std::unexpected(input());
  auto type = checked((*replies)[0]);
  if (!type) co_return std::unexpected(std::move(type.error()));
  const std::string kind(type->string());
  // TYPE answers "none" for a key that does not exist; it is not an error reply.
  if (kind == "none") co_return std::unexpected(missing_key());
  const bool collection = kind == "hash" || kind == "list" || kind == "zset" || kind == "set";
  if (mode != Mode::inspect && !collection) co_return std::unexpected(wrong_type());
  Value ttl = nullptr;
  // A user whose access rules forbid PTTL still gets the value, with ttl_ms null. Other failures
  // end the inspection.
  if (auto pttl = checked((*replies)[1]); !pttl) {
    if (pttl.error().code != "redis_acl") co_return std::unexpected(std::move(pttl.error()));
  } else if (pttl->kind == Kind::integer) {
    // -2 means the key vanished after TYPE was answered. -1, for a key without expiry, is passed
    // on as it is.
    if (pttl->integer == -2) co_return std::unexpected(missing_key());
    ttl = pttl->integer;
  }
  Value view = {{"key", bytes_info(*key)}, {"kind", kind}, {"rows", Value::array()}, {"ttl_ms", std::move(ttl)}};

  // A separate, smaller answer without value or rows. memory is null if the user may not run the
  // command or the server gives no number.
  if (memory) {
    auto executing = execute(session, wire::Command{"MEMORY", "USAGE", *key}, nullptr);
    auto used = co_await std::move(executing);
    if (!used && used.error().code != "redis_acl") co_return std::unexpected(std::move(used.error()));
    view["memory"] = used && used->kind == Kind::integer ? Value(used->integer) : Value(nullptr);
    co_return view;
  }
  if (kind == "string") {
    std::vector<wire::Reply> value;
    // With the hint, length and bytes are already replies 2 and 3 of the first pipeline; otherwise
    // they are fetched now. Both ways leave the length first and the bytes second.
    if (string_hint) {
      if (replies->size() < 4) co_return std::unexpected(input());
      value.assign(std::make_move_iterator(replies->begin() + 2), std::make_move_iterator(replies->begin() + 4));
    } else {
      auto reading = pipeline(session, {one("STRLEN", *key), range});
      auto read = co_await std::move(reading);
      if (!read) co_return std::unexpected(std::move(read.error()));
      if (read->size() < 2) co_return std::unexpected(input());
      value = std::move(*read);
    }
    auto length = checked(value[0]);
    if (!length) co_return std::unexpected(std::move(length.error()));
    auto bytes = checked(value[1]);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    const std::int64_t count = count_of(*length);
    view["count"] = count;
    view["value"] = bytes_info(element(*bytes));
    // Compares the full length with the window read above: a string of 70,000 bytes yields its
    // first 65,536 and true, one of exactly 65,536 yields false.
    view["truncated"] = count > 65'536;
    co_return view;
  }
  if (kind == "stream") {
    auto executing = execute(session, one("XLEN", *key), nullptr);
    auto length = co_await std::move(executing);
    if (!length) co_return std::unexpected(std::move(length.error()));
    view["count"] = count_of(*length);
    co_return view;
  }
  // Types other than the ones handled here come back with key, kind and expiry alone.
  if (!collection) co_return view;

  std::string query;
  if (const Value* given = member(params, "query"); given && given->is_string()) query = given->get<std::string>();
  if (query.size() > 1'024) co_return std::unexpected(input());
  const bool descending = is_true(params, "descending");
  // Hashes and sets have no positions, so they are walked with a cursor. A sorted set is read by
  // rank unless a query has to be matched, which just ZSCAN can do.
  const bool scanned = kind == "hash" || kind == "set" || (kind == "zset" && !query.empty());
  std::vector<wire::Reply> items;
  std::uint64_t start = 0;
  std::uint64_t count = 0;
  if (scanned) {
    auto cursor = core::redis::commands::cursor(params);
    if (!cursor) co_return std::unexpected(std::move(cursor.error()));
    const std::string size = kind == "hash" ? "HLEN" : kind == "set" ? "SCARD" : "ZCARD";
    const std::string walk = kind == "hash" ? "HSCAN" : kind == "set" ? "SSCAN" : "ZSCAN";
    // COUNT is a hint to the server, so a page may hold more or fewer than 64 items, even none
    // while the cursor is not yet "0". The walk is over when next_cursor is "0", not when a page
    // is empty.
    wire::Command scan{walk, *key, *cursor, "COUNT", "64"};
    if (!query.empty()) core::redis::commands::append(scan, {"MATCH", query});
    auto reading = pipeline(session, {one(size, *key), scan});
    auto read = co_await std::move(reading);
    if (!read) co_return std::unexpected(std::move(read.error()));
    if (read->size() != 2) co_return std::unexpected(input());
    count = static_cast<std::uint64_t>(count_of((*read)[0]));
    view["count"] = count;
    auto& page = (*read)[1];
    if (page.kind != Kind::array || page.array.size() < 2) co_return std::unexpected(input());
    view["next_cursor"] = std::string(page.array[0].string());
    if (page.array[1].kind == Kind::array) items = std::move(page.array[1].array);
  } else {
    auto sizing = execute(session, one(kind == "list" ? "LLEN" : "ZCARD", *key), nullptr);
    auto size = co_await std::move(sizing);
    if (!size) co_return std::unexpected(std::move(size.error()));
    count = static_cast<std::uint64_t>(count_of(*size));
    view["count"] = count;
    // The inspector shows larger pages than the collection methods; next_offset below follows the
    // same size.
    const std::uint64_t page_size = mode == Mode::inspect ? 64 : 16;
    std::uint64_t offset = core::redis::commands::offset(params);
    if (mode != Mode::inspect)
      offset = whole_number(params, "index").value_or(whole_number(params, "page_offset").value_or(0));
    // The sum is held at the largest value instead of wrapping; otherwise a huge offset would turn
    // into a small reach and a false next page.
    const std::uint64_t reach = offset > std::numeric_limits<std::uint64_t>::max() - page_size
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : offset + page_size;
    const std::uint64_t end = std::min(count, reach);
    // For a count of 100 and pages of 64, offset 0 gives next_offset 64, and offset 64 gives null
    // because the reach of 128 is past the end.
    view["next_offset"] = reach < count ? Value(end) : Value(nullptr);
    // Also covers an empty collection. A page past the end is simply empty, but a single value
    // that is not there is an error. Beyond this point end is greater than offset, so end - 1
    // cannot wrap.
    if (offset >= count) {
      if (mode == Mode::value) co_return std::unexpected(problem("not_found", "core.redis.missing_key"));
      co_return view;
    }
    std::uint64_t stop = end - 1;
    start = offset;
    // Counts pages from the end of the list. With count 100 and pages of 64, offset 0 reads 36 to
    // 99 and offset 64 reads 0 to 35. start is then the true index from the head, so the rows are
    // numbered correctly.
    if (kind == "list" && is_true(params, "tail")) {
      start = count - end;
      stop = count - offset - 1;
    }
    wire::Command read;
    if (kind == "list")
      read = {"LRANGE", *key, std::to_string(start), std::to_string(stop)};
    else
      read = {descending ? "ZREVRANGE" : "ZRANGE", *key, std::to_string(start), std::to_string(stop), "WITHSCORES"};
    auto ranging = execute(session, read, nullptr);
    auto got = co_await std::move(ranging);
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (got->kind == Kind::array) items = std::move(got->array);
  }

  // The collection methods have a page format of their own; scanned and start tell it whether
  // positions mean anything and where they begin.
  if (mode != Mode::inspect) {
    const auto page_mode =
        mode == Mode::list ? core::redis::commands::PageMode::list : core::redis::commands::PageMode::value;
    co_return core::redis::commands::collection_page(page_mode, kind, items, params, std::move(view), scanned, start);
  }
  if (kind == "set") {
    view["rows"] = set_rows(items, descending);
    // Tells the client that the order covers this page alone.
    view["page_sorted"] = true;
  } else {
    view["rows"] = inspector_rows(kind, items, scanned, start, count, descending);
  }
  co_return view;
}

// ---- Strings ----

constexpr std::uint64_t kMaxStringOffset = 9'223'372'036'854'743'039ull;  // 2^63 - 32,769
// The same size as the inspect window, so a string that inspect shows untruncated can also be
// saved back. It applies to the key and the value separately.
constexpr std::size_t kMaxSavedBytes = 65'536;

// Reads one window and tells where the next begins. Offsets count raw bytes, so a client adds up
// "bytes" or follows next_offset, not the length of the text.
asio::awaitable<Answer> read_string(RedisSession& session, const Value& params) {
  auto key = input_bytes(params, "key");
  if (!key) co_return std::unexpected(std::move(key.error()));
  // Keeps the offset within what a signed 64-bit range argument can hold, with room left for the
  // window added to it.
  const std::uint64_t offset = std::min(whole_number(params, "offset").value_or(0), kMaxStringOffset);
  const std::uint64_t limit = whole_number(params, "limit").value_or(core::redis::commands::kWindowBytes);
  const std::uint64_t n = std::min<std::uint64_t>(limit, core::redis::commands::kWindowBytes);
  // Inclusive end: offset 100 and limit 50 ask for 100 to 149. A limit of 0 still asks for one
  // byte, because at offset 0 the subtraction would wrap to the largest number.
  const std::uint64_t end = n == 0 ? offset : offset + n - 1;
  wire::Command range = one("GETRANGE", *key);
  range.push_back(std::to_string(offset));
  range.push_back(std::to_string(end));
  auto reading = pipeline(session, {one("TYPE", *key), one("STRLEN", *key), range});
  auto replies = co_await std::move(reading);
  if (!replies) co_return std::unexpected(std::move(replies.error()));
  if (replies->size() != 3) co_return std::unexpected(input());
  auto type = checked((*replies)[0]);
  if (!type) co_return std::unexpected(std::move(type.error()));
  // Checked before the other two replies, which would be a bare server error for a key of another
  // type. This way the caller hears wrong type or missing key.
  if (type->string() == "none") co_return std::unexpected(missing_key());
  if (type->string() != "string") co_return std::unexpected(wrong_type());
  auto length = checked((*replies)[1]);
  if (!length) co_return std::unexpected(std::move(length.error()));
  if (length->kind != Kind::integer || length->integer < 0) co_return std::unexpected(input());
  auto bytes = checked((*replies)[2]);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  const std::string_view window = element(*bytes);
  // With a total of 120, a window from 100 holds 20 bytes and next_offset is null; with 400 and a
  // window of 50 it is 150. An offset past the end gives an empty window and null.
  const auto total = static_cast<std::uint64_t>(length->integer);
  Value result = {
      {"offset", offset},
      {"total_bytes", total},
      {"bytes", window.size()},
      {"next_offset", offset + window.size() < total ? Value(offset + window.size()) : Value(nullptr)},
  };
  const Value* encoding = member(params, "encoding");
  // A window may begin or end inside a character, and text then carries replacements. base64 keeps
  // the exact bytes.
  if (!encoding || *encoding == "text")
    result["text"] = text::utf8::lossy(window);
  else if (*encoding == "base64")
    result["data"] = text::base64::encode(window);
  else
    co_return std::unexpected(input());
  co_return result;
}

// The save on a connection of its own: SET NX for a new key, else SET XX
// KEEPTTL inside MULTI/EXEC under a WATCH of the key whose value was
// compared with the one the caller saw, so another client's change between
// the comparison and the write discards the write.
asio::awaitable<Answer> save_string(RedisSession& session, const Value& params, std::uint32_t database, bool& written) {
  auto key = input_bytes(params, "key");
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto value = input_bytes(params, "value");
  if (!value) co_return std::unexpected(std::move(value.error()));
  if (key->size() > kMaxSavedBytes || value->size() > kMaxSavedBytes) co_return std::unexpected(input());
  if (is_true(params, "json")) {
    if (auto valid = core::redis::format::validate_json(*value); !valid)
      co_return std::unexpected(std::move(valid.error()));
  }
  // A new key has no earlier value to compare, so expected is required just for a change.
  const bool create = is_true(params, "create");
  std::string expected;
  if (!create) {
    auto given = input_bytes(params, "expected");
    if (!given) co_return std::unexpected(std::move(given.error()));
    expected = std::move(*given);
  }
  // The WATCH and the transaction belong to a connection; on the shared one they could catch other
  // requests. It is opened on the session's database, which data has already checked.
  auto connecting = core::redis::connect(*session.route, database);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  std::unique_ptr<wire::Wire> wire = std::move(*connected);
  // Closing the connection also makes the server forget a WATCH or a MULTI that was not finished,
  // so the early returns below need no UNWATCH or DISCARD.
  struct Close {
    std::unique_ptr<wire::Wire>& wire;
    ~Close() { wire.reset(); }
  } close{wire};

  wire::Command set{"SET", *key, *value};
  // Sends the one request that can change the key: SET NX, or EXEC. The lambda refers to locals of
  // this coroutine, so its result has to be awaited before they go.
  auto finish = [&](wire::Command last) -> asio::awaitable<Result<wire::Reply>> {
    // Set before sending. From here on a lost reply leaves it open whether the write took place,
    // so it is reported as unknown and not as a plain connection failure.
    written = true;
    auto exchanging = wire->command(last, core::redis::kCommandLimit);
    auto reply = co_await std::move(exchanging);
    if (!reply) co_return std::unexpected(core::redis::unknown_write());
    co_return checked(std::move(*reply));
  };
  if (create) {
    set.push_back("NX");
    auto writing = finish(std::move(set));
    auto reply = co_await std::move(writing);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // SET NX answers nil when the key already exists; nothing was overwritten.
    if (reply->kind == Kind::nil) co_return std::unexpected(conflict());
    co_return Value(true);
  }
  // WATCH has to come before GET. The other way round, a change between the two would be neither
  // seen in the comparison nor caught by EXEC.
  for (const auto& step : {one("WATCH", *key), one("GET", *key)}) {
    auto sending = core::redis::send(*wire, step);
    auto reply = co_await std::move(sending);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // A key that is gone is a conflict as well, even if the caller expected an empty string.
    if (step[0] == "GET" && (reply->kind != Kind::bytes || reply->bytes != expected))
      co_return std::unexpected(conflict());
  }
  set.push_back("XX");
  // KEEPTTL leaves the expiry in place, which a plain SET would remove. XX keeps a key that has
  // disappeared from being created again.
  set.push_back("KEEPTTL");
  for (const auto& step : {core::redis::args({"MULTI"}), set}) {
    auto sending = core::redis::send(*wire, step);
    if (auto reply = co_await std::move(sending); !reply) co_return std::unexpected(std::move(reply.error()));
  }
  auto executing = finish(core::redis::args({"EXEC"}));
  auto reply = co_await std::move(executing);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // EXEC answers with one result per queued command. Nil means that the watched key changed, and a
  // nil first result that XX found no key; both reach the conflict at the end.
  if (reply->kind == Kind::array && !reply->array.empty()) {
    const auto& first = reply->array[0];
    if (first.kind == Kind::error) co_return std::unexpected(core::redis::server(first.bytes));
    if (first.kind == Kind::bytes && first.bytes == "OK") co_return Value(true);
  }
  co_return std::unexpected(conflict());
}

// ---- Single-request writes ----

asio::awaitable<Answer> mutate(RedisSession& session, const std::string& method, const Value& params, bool& written) {
  // Builds one command, checks its size and sends it once. Everything is validated before execute,
  // so a refused request has not reached the server.
  wire::Command request;
  std::optional<std::string> key;
  if (method == "redis.pubsub.publish") {
    auto channel = core::redis::commands::nonempty(params, "channel");
    if (!channel) co_return std::unexpected(std::move(channel.error()));
    request = {"PUBLISH", std::move(*channel)};
  } else {
    auto decoded = input_bytes(params, "key");
    if (!decoded) co_return std::unexpected(std::move(decoded.error()));
    key = std::move(*decoded);
  }
  if (method == "redis.key.ttl") {
    const Value* ms = member(params, "milliseconds");
    const Value* seconds = member(params, "seconds");
    // A null counts as not given. Without either member the expiry is removed with PERSIST.
    const bool timed = (ms && !ms->is_null()) || (seconds && !seconds->is_null());
    if (!timed) {
      request = one("PERSIST", *key);
    } else {
      std::optional<std::uint64_t> time;
      if (ms) time = core::redis::commands::unsigned_value(*ms);
      if (!time && seconds) {
        // 90 seconds become 90,000 milliseconds. The division guards the multiplication, so a huge
        // number is refused instead of wrapping to a short expiry.
        auto s = core::redis::commands::unsigned_value(*seconds);
        if (s && *s <= std::numeric_limits<std::uint64_t>::max() / 1'000) time = *s * 1'000;
      }
      // Zero is refused because PEXPIRE with 0 deletes the key. The upper bound is the server's
      // signed 64-bit range.
      if (!time || *time == 0 || *time > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        co_return std::unexpected(input());
      request = {"PEXPIRE", *key, std::to_string(*time)};
    }
  } else if (method == "redis.key.delete") {
    // UNLINK removes the key at once and frees its memory in the background, so a large value does
    // not hold up the server.
    request = one("UNLINK", *key);
  } else if (method == "redis.list.push" || method == "redis.list.pop") {
    const Value* end = member(params, "end");
    if (!end || (*end != "head" && *end != "tail")) co_return std::unexpected(input());
    const bool head = *end == "head";
    if (method == "redis.list.push")
      request = one(head ? "LPUSH" : "RPUSH", *key);
    else
      request = one(head ? "LPOP" : "RPOP", *key);
  }
  // key is set here, since publishing to a channel is the one method that leaves it empty.
  const bool stream = method.starts_with("redis.stream.");
  if (stream) {
    auto built = stream_write(method, params, *key);
    if (!built) co_return std::unexpected(std::move(built.error()));
    request = std::move(*built);
  }
  // The value goes last, after the key or the channel.
  if (method == "redis.list.push" || method == "redis.pubsub.publish") {
    auto value = input_bytes(params, "value");
    if (!value) co_return std::unexpected(std::move(value.error()));
    request.push_back(std::move(*value));
  }
  // Sums the whole request, as several arguments that are each acceptable can be too large
  // together.
  std::size_t total = 0;
  for (const auto& argument : request) total += argument.size();
  if (total > wire::kMaxCommandBytes) co_return std::unexpected(input());
  auto executing = execute(session, request, &written);
  auto reply = co_await std::move(executing);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (stream) co_return stream_written(method, *reply);
  co_return core::redis::commands::read_value(*reply);
}

}  // namespace

// Entry point for the methods in kTable. The checks go from the database, over the name and the
// writing switch, to the parameters a write must carry, all before anything is sent. written tells
// the caller whether a write may have gone out.
asio::awaitable<Answer> data(RedisSession& session, const std::string& method, const Value& params, bool& written) {
  // Held until the method is finished, so replies on the shared connection cannot mix, and the
  // database and the writing switch are read under it.
  auto locking = session.command_lock.lock();
  auto guard = co_await std::move(locking);
  const std::uint32_t database = session.command.database();
  if (auto same = core::redis::commands::check_database(params, database); !same)
    co_return std::unexpected(std::move(same.error()));
  const auto* entry =
      std::find_if(std::begin(kTable), std::end(kTable), [&](const Entry& e) { return e.name == method; });
  if (entry == std::end(kTable)) co_return std::unexpected(problem("method_not_found", "core.redis.invalid_request"));
  // redis.string.update passes this check with the switch off; its limits are the two that follow.
  if (entry->kind == Class::write && !session.writing)
    co_return std::unexpected(problem("redis_read_only", "core.redis.read_only"));
  // Without the writing switch an existing string may be changed, but no key added.
  if (entry->kind == Class::unswitched && is_true(params, "create")) co_return std::unexpected(input());
  if (entry->kind != Class::read) {
    // For a write the number is mandatory and must fit 32 bits, so that a change cannot land in
    // whatever database the session happens to be on.
    auto named = whole_number(params, "database");
    if (!named || *named > 0xFFFF'FFFFu) co_return std::unexpected(input());
  }

  if (method == "redis.status") {
    auto running = status(session, params);
    co_return co_await std::move(running);
  }
  if (method == "redis.inspect" || method == "redis.collection.list" || method == "redis.collection.value") {
    const Mode mode = method == "redis.inspect"           ? Mode::inspect
                      : method == "redis.collection.list" ? Mode::list
                                                          : Mode::value;
    auto running = inspect(session, params, mode);
    co_return co_await std::move(running);
  }
  if (method.starts_with("redis.stream.") && entry->kind == Class::read) {
    auto running = stream_info(session, method, params);
    co_return co_await std::move(running);
  }
  if (method == "redis.string.read") {
    auto running = read_string(session, params);
    co_return co_await std::move(running);
  }
  if (method == "redis.string.save" || method == "redis.string.update") {
    // Uses a connection of its own but still runs under the command lock, so it does not overlap
    // with other data methods of the session.
    auto running = save_string(session, params, database, written);
    auto saved = co_await std::move(running);
    // Nobody knows whether this write took place, so the switch goes off and further switched
    // writes are refused until it is turned on again.
    if (!saved && saved.error().code == "result_unknown") session.writing = false;
    co_return saved;
  }
  // Just the remaining write entries get here, as the read entries and both string saves have
  // returned above.
  auto running = mutate(session, method, params, written);
  co_return co_await std::move(running);
}

}  // namespace tarno::core::service::redis
