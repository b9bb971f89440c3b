// The key browser's scan: SCAN walks the keyspace on the browse connection,
// pipelined TYPE and PTTL load each new key, and the scan record keeps what
// was found between pages. Bounded to 10,000 keys and 131,072 bytes of
// names per scan, and to 1,000 new keys and 4 SCAN requests per page.
#include <set>

#include <nlohmann/json.hpp>

#include "internal.hpp"
#include "tarno/core/redis/commands.hpp"
#include "tarno/core/redis/errors.hpp"
#include "tarno/platform/random.hpp"

namespace tarno::core::service::redis {
namespace asio = boost::asio;
using core::redis::input;
using core::redis::commands::KeyMetadata;
using core::redis::commands::member;
using core::redis::commands::Scan;
using core::redis::commands::whole_number;
using json::Value;

namespace {

constexpr std::size_t kMaxKeys = 10'000;
constexpr std::size_t kKeysPerPage = 1'000;
constexpr std::uint64_t kMaxNameBytes = 131'072;
// Counted over a whole load call, not per batch, and a SCAN whose reply was too large uses one up
// too.
constexpr int kScansPerPage = 4;
constexpr std::size_t kMaxPageSize = 1'000;

// Missing or non-boolean members read as false.
bool flag(const Value& params, std::string_view name) {
  const Value* value = member(params, name);
  return value && value->is_boolean() && value->get<bool>();
}

// A text member; absent or of another type reads as the default.
std::string text_or(const Value& params, std::string_view name, std::string fallback) {
  const Value* value = member(params, name);
  return value && value->is_string() ? value->get<std::string>() : std::move(fallback);
}

// Empty means no type filter. Other names are refused as a filter, though an unfiltered scan still
// lists a key under whatever TYPE reports.
bool known_kind(std::string_view kind) {
  return kind.empty() || kind == "string" || kind == "stream" || kind == "hash" || kind == "list" || kind == "zset" ||
         kind == "set";
}

// Glob queries go to MATCH as they are. A prefix has its glob characters escaped before the
// closing star, so a[1] becomes a\[1\]* and matches names that really start with a[1]; an empty
// prefix gives * and matches all keys.
std::string pattern(const Scan& scan) {
  if (scan.mode == "glob") return scan.query.empty() ? "*" : scan.query;
  std::string out;
  for (char c : scan.query) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  out += '*';
  return out;
}

// Looks up the query as one literal key name without SCAN. Clearing the cursor marks the scan as
// finished, so a later page has nothing more to load.
asio::awaitable<Result<void>> load_exact(const Route& route, core::redis::Connection& connection, Scan& scan) {
  const std::vector<wire::Command> commands{core::redis::commands::one("TYPE", scan.query),
                                            core::redis::commands::one("PTTL", scan.query)};
  auto piping = connection.pipeline(route, commands);
  auto replies = co_await std::move(piping);
  scan.cursor.reset();
  if (!replies) co_return std::unexpected(std::move(replies.error()));
  if (replies->size() < 2) co_return std::unexpected(input());
  auto type = core::redis::checked((*replies)[0]);
  if (!type) co_return std::unexpected(std::move(type.error()));
  const std::string kind(type->string());
  // A missing key, or one of another type than the filter, is a successful scan with no rows, not
  // an error.
  if (kind == "none" || (!scan.kind.empty() && kind != scan.kind)) co_return Result<void>{};
  auto ttl = core::redis::checked((*replies)[1]);
  std::optional<std::int64_t> ttl_ms;
  if (!ttl) {
    // A user who may not run PTTL still sees the key, with its expiry left unset; other errors
    // fail the scan.
    if (ttl.error().code != "redis_acl") co_return std::unexpected(std::move(ttl.error()));
  } else if (ttl->kind == wire::Reply::Kind::integer) {
    // PTTL answers -2 when the key is gone, here between the two commands. -1, a key without
    // expiry, is kept as it is.
    if (ttl->integer == -2) co_return Result<void>{};
    ttl_ms = ttl->integer;
  }
  scan.total += scan.query.size();
  scan.insert(scan.query, KeyMetadata{kind, ttl_ms});
  co_return Result<void>{};
}

// One SCAN request; a reply over the budget lowers COUNT for the next one.
asio::awaitable<Result<void>> scan_step(const Route& route, core::redis::Connection& connection, Scan& scan,
                                        const std::string& match) {
  wire::Command command{"SCAN", std::to_string(*scan.cursor), "MATCH", match, "COUNT", std::to_string(scan.count)};
  if (!scan.kind.empty()) core::redis::commands::append(command, {"TYPE", scan.kind});
  auto executing = connection.execute(route, command, false);
  auto reply = co_await std::move(executing);
  if (!reply) {
    // A COUNT above 64 drops to 64, a lower one to 1, and at 1 the error is returned. The cursor
    // has not moved, so the next step repeats the same position and skips no keys.
    if (reply.error().code == "redis_reply_limit" && scan.count > 1) {
      scan.count = scan.count > 64 ? 64 : 1;
      co_return Result<void>{};
    }
    co_return std::unexpected(std::move(reply.error()));
  }
  if (reply->kind != wire::Reply::Kind::array || reply->array.size() < 2 ||
      reply->array[0].kind != wire::Reply::Kind::bytes || reply->array[1].kind != wire::Reply::Kind::array)
    co_return std::unexpected(input());
  auto next = core::redis::commands::decimal(reply->array[0].bytes, std::numeric_limits<std::uint64_t>::max());
  if (!next) co_return std::unexpected(input());
  // All names are checked before the first is queued, so a malformed reply adds nothing to the
  // pending keys.
  for (const auto& key : reply->array[1].array) {
    if (key.kind != wire::Reply::Kind::bytes) co_return std::unexpected(input());
  }
  for (auto& key : reply->array[1].array) scan.pending.push_back(std::move(key.bytes));
  // The server ends an iteration with cursor 0, but sending 0 starts a new one, so the end is kept
  // as an empty cursor.
  if (*next == 0)
    scan.cursor.reset();
  else
    scan.cursor = *next;
  co_return Result<void>{};
}

// Loads type and expiry for a batch in one pipeline. With a type filter the server has already
// matched the type, so PTTL alone is sent and the filter serves as the kind.
asio::awaitable<Result<void>> load_batch(const Route& route, core::redis::Connection& connection, Scan& scan,
                                         const std::set<std::string>& batch) {
  const bool typed = scan.kind.empty();
  std::vector<wire::Command> commands;
  for (const auto& key : batch) {
    if (typed) commands.push_back(core::redis::commands::one("TYPE", key));
    commands.push_back(core::redis::commands::one("PTTL", key));
  }
  auto piping = connection.pipeline(route, commands);
  auto replies = co_await std::move(piping);
  if (!replies) co_return std::unexpected(std::move(replies.error()));
  const std::size_t per_key = typed ? 2 : 1;
  std::size_t at = 0;
  // The set iterates in the same order as when the commands were built, which is what pairs
  // replies with keys. Unfiltered, the second key has TYPE at index 2 and PTTL at 3; filtered, its
  // PTTL is at 1.
  for (const auto& key : batch) {
    if (at + per_key > replies->size()) break;
    std::string kind = typed ? std::string((*replies)[at].string()) : scan.kind;
    const auto& ttl = (*replies)[at + per_key - 1];
    at += per_key;
    std::optional<std::int64_t> ttl_ms;
    if (ttl.kind == wire::Reply::Kind::integer) ttl_ms = ttl.integer;
    // Keys that vanished since SCAN are left out and not counted, so the load loop may fetch
    // another batch in their place. A PTTL reply that is no integer keeps the key without an
    // expiry.
    if (kind == "none" || ttl_ms == -2) continue;
    scan.total += key.size();
    scan.insert(key, KeyMetadata{std::move(kind), ttl_ms});
  }
  co_return Result<void>{};
}

// Alternates between filling a batch of unseen names, from the pending queue first and SCAN when
// it is empty, and loading that batch, until the page's target, a limit or the end of the keyspace
// is reached.
asio::awaitable<Result<void>> load(const Route& route, core::redis::Connection& connection, Scan& scan) {
  if (scan.mode == "exact") {
    auto loading = load_exact(route, connection, scan);
    co_return co_await std::move(loading);
  }
  const std::string match = pattern(scan);
  // With 2,500 keys found the target is 3,500; with 9,600 it is 10,000.
  const std::size_t target = std::min(scan.keys.size() + kKeysPerPage, kMaxKeys);
  int scans_left = kScansPerPage;
  while (scan.keys.size() < target && !scan.limited && (scan.cursor || !scan.pending.empty())) {
    std::set<std::string> batch;
    // scan.total grows only once keys are loaded, so the names waiting in this batch are added up
    // here to hold the byte limit.
    std::uint64_t running = scan.total;
    while (batch.size() + scan.keys.size() < target) {
      if (scan.pending.empty()) {
        // With the cursor finished or the SCAN requests spent, what the batch already holds is
        // still loaded; an empty batch ends the outer loop below.
        if (!scan.cursor || scans_left == 0) break;
        --scans_left;
        auto stepping = scan_step(route, connection, scan, match);
        if (auto stepped = co_await std::move(stepping); !stepped) co_return stepped;
        // A SCAN reply may hold no keys and still not be the end, so the queue is tested again.
        continue;
      }
      std::string key = std::move(scan.pending.front());
      scan.pending.pop_front();
      // SCAN may return a key more than once in one iteration.
      if (scan.keys.contains(key) || batch.contains(key)) continue;
      if (running + key.size() > kMaxNameBytes) {
        scan.limited = true;
        break;
      }
      running += key.size();
      batch.insert(std::move(key));
    }
    if (batch.empty()) break;
    auto loading = load_batch(route, connection, scan, batch);
    if (auto loaded = co_await std::move(loading); !loaded) co_return loaded;
  }
  // Repeats of loaded keys must go before the test below, or a finished scan of exactly 10,000
  // keys would be reported as limited.
  std::erase_if(scan.pending, [&](const std::string& key) { return scan.keys.contains(key); });
  if (scan.keys.size() == kMaxKeys && (scan.cursor || !scan.pending.empty())) scan.limited = true;
  // A limited scan loads nothing further, so the queued names are of no more use.
  if (scan.limited) scan.pending.clear();
  co_return Result<void>{};
}

}  // namespace

// Starts a scan or continues the one in `slot`, loads more keys if needed, and builds the page.
// The slot is refilled only on success.
asio::awaitable<Answer> scan_keys(const Route& route, core::redis::Connection& connection, std::optional<Scan>& slot,
                                  const Value& params) {
  const bool more = flag(params, "more");
  const bool incremental = flag(params, "incremental");
  if (!more) {
    Scan scan;
    scan.mode = text_or(params, "mode", "prefix");
    scan.query = text_or(params, "query", "");
    scan.kind = text_or(params, "kind", "");
    // Checked before the slot is overwritten, so a bad request leaves the previous scan usable.
    if ((scan.mode != "glob" && scan.mode != "exact" && scan.mode != "prefix") || scan.query.size() > 1'024 ||
        !known_kind(scan.kind))
      co_return std::unexpected(input());
    scan.id = platform::uuid_v4_string();
    scan.flat = flag(params, "flat");
    slot = std::move(scan);
  } else if (!slot) {
    co_return std::unexpected(input());
  }
  std::size_t start = 0;
  // An incremental reader says how many keys it already has and from which scan; the id stops an
  // offset from being applied to a newer scan. `after` may equal the key count, which asks for
  // keys not loaded yet.
  if (incremental && more) {
    auto after = whole_number(params, "after");
    const Value* id = member(params, "scan_id");
    if (!after || *after > slot->keys.size() || !id || !id->is_string() || *id != slot->id)
      co_return std::unexpected(input());
    start = static_cast<std::size_t>(*after);
  }
  std::size_t page_size = kMaxPageSize;
  // 0 becomes 1 and 5,000 becomes 1,000.
  if (auto given = whole_number(params, "page_size"))
    page_size = static_cast<std::size_t>(std::clamp<std::uint64_t>(*given, 1, kMaxPageSize));

  // Taken out of the slot while loading, so a failure leaves no half-loaded scan behind: the next
  // `more` is refused and the caller has to start again.
  Scan scan = std::move(*slot);
  slot.reset();
  // An incremental reader triggers loading only after it has read all found keys. With 1,000
  // found, `after` 200 is served from the record and `after` 1,000 loads more; a new scan starts
  // at 0 of 0 and loads at once.
  const bool loads =
      !scan.limited && (scan.cursor || !scan.pending.empty()) && !(incremental && start != scan.keys.size());
  if (loads) {
    auto loading = load(route, connection, scan);
    if (auto loaded = co_await std::move(loading); !loaded) co_return std::unexpected(std::move(loaded.error()));
  }
  Value page = scan.result(incremental, start, page_size);
  slot = std::move(scan);
  co_return page;
}

}  // namespace tarno::core::service::redis
