// The operations of an open Redis session: the call that races a stopped
// session, the command entry points that turn a lost wire into a read-only
// session, the session-state methods (context, writing switch, database
// switch), key pages that borrow the idle command wire, and the string
// prefetch on a connection of its own. Pub/sub, the console and stream
// follow have files of their own; everything else goes to the data methods.
#include <mutex>
#include <utility>
#include <variant>

#include "tarno/kernel/awaitable_operators.hpp"
#include <nlohmann/json.hpp>

#include "internal.hpp"
#include "tarno/core/redis/commands.hpp"
#include "tarno/core/redis/errors.hpp"
#include "tarno/core/redis/format.hpp"
#include "tarno/json/record.hpp"
#include "tarno/text/base64.hpp"

namespace tarno::core::service::redis {
namespace asio = boost::asio;
using namespace tarno::kernel::awaitable_operators;
using core::redis::input;
using core::redis::problem;
using json::Value;

// Connects first if needed, so a failed connect returns before `written` is set and the caller
// knows that nothing was sent. From the moment the flag is set, an interrupted call has to count
// as a write with an unknown outcome.
asio::awaitable<Result<wire::Reply>> execute(RedisSession& session, wire::Command command, bool* written) {
  auto connecting = session.command.connect(*session.route);
  auto ready = co_await std::move(connecting);
  if (!ready) co_return std::unexpected(std::move(ready.error()));
  if (written) *written = true;
  auto executing = session.command.execute(*session.route, command, written != nullptr);
  auto reply = co_await std::move(executing);
  // A new wire must not inherit permission to write, so the switch goes off with the lost one and
  // `writing` has to turn it on again.
  if (!session.command.connected()) session.writing = false;
  co_return reply;
}

// An empty list returns an empty result without touching the wire. Otherwise it shares the
// lost-wire rule of `execute`, and the caller must hold the command lock here too.
asio::awaitable<Result<std::vector<wire::Reply>>> pipeline(RedisSession& session, std::vector<wire::Command> commands) {
  if (commands.empty()) co_return std::vector<wire::Reply>{};
  auto piping = session.command.pipeline(*session.route, commands);
  auto replies = co_await std::move(piping);
  if (!session.command.connected()) session.writing = false;
  co_return replies;
}

void cancel_scan(RedisSession& session) {
  std::optional<kernel::CancellationToken> token;
  {
    std::lock_guard lock(session.scan_cancel_mutex);
    // Swapping empties the slot under the mutex, and the cancel runs after the mutex is released.
    // `Release` in `keys` locks the same mutex, so code woken by the cancel does not find it held
    // here. With no scan registered this does nothing.
    token.swap(session.scan_cancel);
  }
  if (token) token->cancel();
}

// Gives no value for a session that is not pinned, and does so without waiting. For a pinned one
// it waits for the command lock, since the connection object may be replaced under that lock.
asio::awaitable<std::optional<std::uint32_t>> pinned_database(RedisSession& session) {
  if (!session.pinned) co_return std::nullopt;
  auto locking = session.command_lock.lock();
  auto guard = co_await std::move(locking);
  co_return session.command.database();
}

// Copies the database number under the command lock and releases the lock before checking. The
// result is a snapshot: the session may switch databases afterwards, so a caller should work with
// the returned number rather than read it again.
asio::awaitable<Result<std::uint32_t>> guarded_database(RedisSession& session, const Value& params) {
  std::uint32_t database = 0;
  {
    auto locking = session.command_lock.lock();
    auto command = co_await std::move(locking);
    database = session.command.database();
  }
  if (auto same = core::redis::commands::check_database(params, database); !same)
    co_return std::unexpected(std::move(same.error()));
  co_return database;
}

namespace {

RpcError scan_cancelled() { return problem("redis_scan_cancelled", "core.redis.scan_cancelled"); }

// Reads everything under the command lock, so the database and the writing switch belong to the
// same moment; `select_database` changes both while holding that lock.
asio::awaitable<Answer> context(RedisSession& session) {
  auto locking = session.command_lock.lock();
  auto guard = co_await std::move(locking);
  co_return Value{
      {"database", session.command.database()},
      {"writing", session.writing},
      {"version", session.version},
      {"profile", json::to_value(session.route->profile)},
  };
}

// Accepts a JSON boolean and nothing else, so 1 or "true" is refused before any waiting. Taking
// the command lock means the switch cannot flip in the middle of a command whose caller holds it.
asio::awaitable<Answer> writing(RedisSession& session, const Value& params) {
  const Value* enabled = params.is_object() && params.contains("enabled") ? &params["enabled"] : nullptr;
  if (!enabled || !enabled->is_boolean()) co_return std::unexpected(input());
  auto locking = session.command_lock.lock();
  auto guard = co_await std::move(locking);
  session.writing = enabled->get<bool>();
  co_return Value{{"writing", session.writing}};
}

asio::awaitable<Answer> select_database(RedisSession& session, const Value& params) {
  const Value* given = params.is_object() && params.contains("database") ? &params["database"] : nullptr;
  std::optional<std::uint64_t> number;
  // The type check comes first because `unsigned_value` also reads decimal text, which is not
  // accepted here.
  if (given && (given->is_number_unsigned() || given->is_number_integer()))
    number = core::redis::commands::unsigned_value(*given);
  // The range is checked before the cast: 4294967296 would otherwise wrap to database 0.
  if (!number || *number > 0xFFFF'FFFFu) co_return std::unexpected(input());
  const auto database = static_cast<std::uint32_t>(*number);

  // Declared outside the block so that the browse lock is held until the function returns. The
  // order is browse lock, then command lock, as in `keys`; reversing it in one place could
  // deadlock the two. The scan is cancelled first so that the wait for a running page is short. A
  // pinned session skips this because it cannot change database and so leaves the browse state
  // alone.
  kernel::MutexGuard browse;
  if (!session.pinned) {
    cancel_scan(session);
    auto locking = session.browse_lock.lock();
    browse = co_await std::move(locking);
  }
  auto locking = session.command_lock.lock();
  auto command = co_await std::move(locking);
  // Choosing the current database keeps the wire and the writing switch as they are. It is also
  // the one choice a pinned session may make.
  if (session.command.database() == database) co_return Value{{"database", database}, {"writing", session.writing}};
  if (session.pinned) co_return std::unexpected(problem("redis_database_changed", "core.redis.database_changed"));
  // The new wire is opened before anything is replaced, so a failed connect leaves the old
  // connection, the writing switch and the scan in place.
  auto connecting = core::redis::connect(*session.route, database);
  auto wire = co_await std::move(connecting);
  if (!wire) co_return std::unexpected(std::move(wire.error()));
  session.command = core::redis::Connection(std::move(*wire), database);
  // Writing was allowed for the old database and does not carry over. The browse connection and
  // its scan also belong to the old database: going from 0 to 3, a kept scan would continue with a
  // position taken in 0.
  session.writing = false;
  session.browse.connection.reset();
  session.browse.scan.reset();
  co_return Value{{"database", database}, {"writing", false}};
}

// One key page on the browse connection, which borrows the command wire
// while the command connection is idle and hands it back after the page.
asio::awaitable<Answer> keys(RedisSession& session, const Value& params) {
  kernel::CancellationToken token;
  {
    std::lock_guard lock(session.scan_cancel_mutex);
    // A newer page request cancels the one before it, which then gives up the browse lock that
    // this request waits for below.
    if (session.scan_cancel) session.scan_cancel->cancel();
    session.scan_cancel = token;
  }
  // Clears the slot on each way out of the coroutine, but only while it still holds this request's
  // token. Without the comparison, an older request that ends late would remove the token of its
  // successor, and `cancel_scan` could no longer reach that one.
  struct Release {
    RedisSession& session;
    kernel::CancellationToken token;
    ~Release() {
      std::lock_guard lock(session.scan_cancel_mutex);
      if (session.scan_cancel && *session.scan_cancel == token) session.scan_cancel.reset();
    }
  } release{session, token};

  auto browse_locking = session.browse_lock.lock();
  auto browse_locked = co_await (token.cancelled() || std::move(browse_locking));
  // Index 0 means that the cancellation won the race. The token is tested as well because the lock
  // may be gained just as the cancel arrives.
  if (browse_locked.index() == 0 || token.is_cancelled()) co_return std::unexpected(scan_cancelled());
  kernel::MutexGuard browse = std::move(std::get<1>(browse_locked));
  auto& state = session.browse;

  // A browse connection left from an earlier page is checked against its own database, without
  // waiting for the command lock.
  if (state.connection && state.connection->connected()) {
    if (auto guard = core::redis::commands::check_database(params, state.connection->database()); !guard)
      co_return std::unexpected(std::move(guard.error()));
  } else {
    // Waiting for the command lock ensures that no command is using the wire when it is taken. The
    // lock is released at the end of this block, so commands can run during the scan; `execute`
    // then connects again for them.
    auto command_locking = session.command_lock.lock();
    auto command_locked = co_await (token.cancelled() || std::move(command_locking));
    if (command_locked.index() == 0 || token.is_cancelled()) co_return std::unexpected(scan_cancelled());
    kernel::MutexGuard command = std::move(std::get<1>(command_locked));
    if (auto guard = core::redis::commands::check_database(params, session.command.database()); !guard)
      co_return std::unexpected(std::move(guard.error()));
    state.connection.emplace(session.command.take_wire(), session.command.database());
  }

  auto scanning = scan_keys(*session.route, *state.connection, state.scan, params);
  auto scanned = co_await (token.cancelled() || std::move(scanning));
  Answer result;
  if (scanned.index() == 0 || token.is_cancelled()) {
    // The wire may be in the middle of a reply.
    state.connection.reset();
    state.scan.reset();
    result = std::unexpected(scan_cancelled());
  } else {
    result = std::move(std::get<1>(scanned));
  }
  // The wire goes back only if the lock is free at once, so a finished page does not wait behind a
  // command. It also stays here if the command connection has opened a wire of its own or has
  // moved to another database; the next page then reuses it. The scan slot is kept in either case.
  if (auto command = session.command_lock.try_lock()) {
    if (!session.command.connected() && state.connection && state.connection->connected() &&
        state.connection->database() == session.command.database()) {
      session.command = core::redis::Connection(state.connection->take_wire(), session.command.database());
      state.connection.reset();
    }
  }
  co_return result;
}

constexpr std::size_t kPrefetchKeys = 16;
// Base64 turns each 3 bytes into 4 characters, so 1,024 bytes need 342 groups, or 1,368
// characters. This bound rejects oversized text before it is decoded.
constexpr std::size_t kPrefetchKeyChars = 1'368;
constexpr std::size_t kPrefetchKeyBytes = 1'024;
constexpr std::int64_t kPrefetchValueBytes = 4'096;

// Checks the whole list before taking the lock, so one bad key refuses the request. A second
// prefetch during a running one is turned away as busy instead of queued.
asio::awaitable<Answer> prefetch(RedisSession& session, const Value& params) {
  const Value* list = params.is_object() && params.contains("keys") ? &params["keys"] : nullptr;
  if (!list || !list->is_array() || list->empty() || list->size() > kPrefetchKeys) co_return std::unexpected(input());
  std::vector<std::string> names;
  for (const auto& entry : *list) {
    if (!entry.is_string() || entry.get_ref<const std::string&>().size() > kPrefetchKeyChars)
      co_return std::unexpected(input());
    auto decoded = text::base64::decode(entry.get_ref<const std::string&>());
    if (!decoded || decoded->size() > kPrefetchKeyBytes) co_return std::unexpected(input());
    names.emplace_back(decoded->begin(), decoded->end());
  }
  auto guard = session.prefetch_lock.try_lock();
  if (!guard) co_return std::unexpected(problem("resource_limit", "core.redis.busy"));
  auto reading = guarded_database(session, params);
  auto guarded = co_await std::move(reading);
  if (!guarded) co_return std::unexpected(std::move(guarded.error()));
  const std::uint32_t database = *guarded;
  // The connection is kept between calls and replaced when the session's database has changed
  // since the last one.
  if (!session.prefetch || session.prefetch->database() != database) session.prefetch.emplace(database);

  std::vector<wire::Command> commands;
  for (const auto& name : names) {
    commands.push_back(core::redis::commands::one("PTTL", name));
    wire::Command range = core::redis::commands::one("GETRANGE", name);
    // Both ends of GETRANGE are inclusive, so this asks for up to 4,097 bytes, one more than the
    // limit. A reply of 4,097 bytes shows that the value is too long, without reading the rest of
    // it.
    core::redis::commands::append(range, {"0", "4096"});
    commands.push_back(std::move(range));
  }
  auto piping = session.prefetch->pipeline(*session.route, commands);
  auto replies = co_await std::move(piping);
  if (!replies) co_return std::unexpected(std::move(replies.error()));
  Value views = Value::array();
  // Each name sent two commands, so its replies sit at i and i + 1: i = 4 belongs to `names[2]`.
  // The order of the commands above must match this.
  for (std::size_t i = 0; i + 1 < replies->size() && i / 2 < names.size(); i += 2) {
    const auto& ttl = (*replies)[i];
    const auto& value = (*replies)[i + 1];
    // PTTL gives -1 for a key without expiry, which is kept, and -2 for a missing key, which is
    // skipped. This check is needed because GETRANGE answers a missing key with an empty string.
    if (ttl.kind != wire::Reply::Kind::integer || ttl.integer < -1) continue;
    // Keys of another type answer GETRANGE with an error and drop out here, as do values over the
    // limit. Skipped keys leave no placeholder, so results must be matched by `key` and not by
    // position.
    if (value.kind != wire::Reply::Kind::bytes || value.bytes.size() > kPrefetchValueBytes) continue;
    views.push_back({
        {"count", value.bytes.size()},
        {"key", core::redis::bytes_info(names[i / 2])},
        {"kind", "string"},
        {"rows", Value::array()},
        {"truncated", false},
        {"ttl_ms", ttl.integer},
        {"value", core::redis::bytes_info(value.bytes)},
    });
  }
  co_return views;
}

// Holds the session, method and parameters by value, so they outlive the inner coroutines that
// take them by reference. `written` refers to a local of `call`, which waits for this coroutine.
asio::awaitable<Answer> operation(std::shared_ptr<RedisSession> session, std::string method, Value params,
                                  bool& written) {
  if (method == "redis.context") {
    auto running = context(*session);
    co_return co_await std::move(running);
  }
  if (method == "redis.writing") {
    auto running = writing(*session, params);
    co_return co_await std::move(running);
  }
  if (method == "redis.database") {
    auto running = select_database(*session, params);
    co_return co_await std::move(running);
  }
  if (method == "redis.keys") {
    auto running = keys(*session, params);
    co_return co_await std::move(running);
  }
  if (method == "redis.keys.cancel") {
    cancel_scan(*session);
    co_return Value(true);
  }
  if (method == "redis.prefetch") {
    auto running = prefetch(*session, params);
    co_return co_await std::move(running);
  }
  // Publishing is left out of this branch and falls through to `data`, the one path that is given
  // the `written` flag.
  if (method.starts_with("redis.pubsub.") && method != "redis.pubsub.publish") {
    auto running = pubsub(*session, method, params);
    co_return co_await std::move(running);
  }
  if (method == "redis.console" || method == "redis.follow") {
    auto running = isolated(*session, method, params);
    co_return co_await std::move(running);
  }
  auto running = data(*session, method, params, written);
  co_return co_await std::move(running);
}

}  // namespace

asio::awaitable<Answer> call(std::shared_ptr<RedisSession> session, std::string method, Value params) {
  if (session->cancel.is_cancelled()) co_return std::unexpected(core::redis::disconnected());
  bool written = false;
  auto running = operation(session, std::move(method), std::move(params), written);
  auto raced = co_await (session->cancel.cancelled() || std::move(running));
  // A stopped session discards even an answer that arrived at the same moment. If a write had
  // already been started, the server may have carried it out, so the caller is told that the
  // outcome is unknown instead of a plain disconnect that would invite a retry.
  if (raced.index() == 0 || session->cancel.is_cancelled())
    co_return std::unexpected(written ? core::redis::unknown_write() : core::redis::disconnected());
  co_return std::move(std::get<1>(raced));
}

}  // namespace tarno::core::service::redis
