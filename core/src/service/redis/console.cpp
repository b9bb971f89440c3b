// The console and stream follow of an open Redis session. Both run on
// private, short-lived connections under one of the session's two console
// permits, taken without waiting, so a slow command or a follow read's
// one-second wait never holds the command connection, and a third caller
// is refused rather than queued. The console runs only a fixed list of
// read-only commands, split into words the way a POSIX shell would (no
// expansion of any kind) and sent as typed.
#include <array>

#include <nlohmann/json.hpp>

#include "internal.hpp"
#include "tarno/core/redis/commands.hpp"
#include "tarno/core/redis/errors.hpp"
#include "tarno/core/redis/format.hpp"
#include "tarno/core/redis/streams.hpp"
#include "tarno/core/redis/values.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::service::redis {
namespace asio = boost::asio;
using core::redis::input;
using core::redis::problem;
using json::Value;

namespace {

// Upper bound passed to the reader of the command line; the reply has its own limit below.
constexpr std::size_t kCommandBytes = 4'096;
// Counted in Unicode scalars, not bytes, so a reply of three-byte characters may reach 36,000
// bytes.
constexpr std::size_t kTextScalars = 12'000;

struct Allowed {
  std::string_view name;
  // The most words the line may have, the command name included. Fewer are let through: a bare GET
  // goes to the server, which answers with its own error.
  std::size_t words;
};
// Names must be upper case, since console compares them with an upper-cased word. Keep the array
// size equal to the list: a larger one would add entries with an empty name. DBSIZE at 1 means
// that "DBSIZE x" is refused.
constexpr std::array<Allowed, 14> kWhitelist{{
    {"GET", 2},
    {"TTL", 2},
    {"PTTL", 2},
    {"TYPE", 2},
    {"EXISTS", 2},
    {"STRLEN", 2},
    {"HLEN", 2},
    {"LLEN", 2},
    {"XLEN", 2},
    {"SCARD", 2},
    {"ZCARD", 2},
    {"INFO", 2},
    {"PING", 2},
    {"DBSIZE", 1},
}};

// Failures of the connection, not of the request. follow tries again on these codes alone; a wrong
// type or a refused permission would just fail twice.
constexpr std::array<std::string_view, 5> kRetried{"redis_disconnected", "redis_ssh_channel", "redis_connect_timeout",
                                                   "redis_tcp", "redis_timeout"};

// ASCII letters alone, with no locale involved, so "get" matches GET and other bytes stay as they
// are.
std::string upper(std::string_view word) {
  std::string out(word);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The first 12,000 characters.
std::string cut(std::string text) {
  // Steps one whole scalar at a time, so the cut cannot fall inside a multi-byte character.
  std::size_t i = 0;
  for (std::size_t scalars = 0; i < text.size() && scalars < kTextScalars; ++scalars) text::utf8::next_scalar(text, i);
  text.resize(i);
  return text;
}

// Byte replies that are valid UTF-8 are shown as they are, others in the display form. Numbers,
// arrays and the remaining kinds are shown as JSON text.
std::string reply_text(const wire::Reply& reply) {
  if (reply.kind == wire::Reply::Kind::bytes)
    return text::utf8::valid(reply.bytes) ? reply.bytes : core::redis::display_bytes(reply.bytes);
  return core::redis::commands::read_value(reply).dump();
}

// The connection belongs to this call and closes with it, on errors too. The fixed list is checked
// on the first word after splitting, so quoting cannot hide a command from it.
asio::awaitable<Answer> console(RedisSession& session, const Value& params, std::uint32_t database) {
  auto connecting = core::redis::connect(*session.route, database);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  std::unique_ptr<wire::Wire> wire = std::move(*connected);
  auto line = core::redis::commands::text(params, "command", kCommandBytes);
  if (!line) co_return std::unexpected(std::move(line.error()));
  auto words = core::redis::commands::shell_words(*line);
  if (!words || words->empty()) co_return std::unexpected(input());
  const std::string name = upper(words->front());
  const auto* allowed =
      std::find_if(kWhitelist.begin(), kWhitelist.end(), [&](const Allowed& a) { return a.name == name; });
  if (allowed == kWhitelist.end()) co_return std::unexpected(problem("redis_console_command", "core.redis.console"));
  if (words->size() > allowed->words) co_return std::unexpected(input());
  auto sending = core::redis::send(*wire, *words);
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return Value{{"text", cut(reply_text(*reply))}};
}

// Key and start id are parsed once, before any connection, so the second try reads from the same
// place as the first and skips no entries.
asio::awaitable<Answer> follow(RedisSession& session, const Value& params, std::uint32_t database) {
  auto key = core::redis::input_bytes(params, "key");
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto after = core::redis::commands::stream_id(params, "after", {});
  if (!after) co_return std::unexpected(std::move(after.error()));
  auto reading = read_stream(session, *key, *after, database);
  auto read = co_await std::move(reading);
  // At most one retry: the second result is returned whatever it is.
  if (read || std::find(kRetried.begin(), kRetried.end(), read.error().code) == kRetried.end()) co_return read;
  auto again = read_stream(session, *key, *after, database);
  co_return co_await std::move(again);
}

}  // namespace

asio::awaitable<Answer> isolated(RedisSession& session, const std::string& method, const Value& params) {
  // Taken first and held until the coroutine ends, so the database check counts against the
  // permits too. try_acquire does not wait, hence the refusal.
  auto permit = session.console_permits.try_acquire();
  if (!permit) co_return std::unexpected(problem("resource_limit", "core.redis.busy"));
  auto reading = guarded_database(session, params);
  auto guarded = co_await std::move(reading);
  if (!guarded) co_return std::unexpected(std::move(guarded.error()));
  const std::uint32_t database = *guarded;
  if (method == "redis.console") {
    auto running = console(session, params, database);
    co_return co_await std::move(running);
  }
  auto running = follow(session, params, database);
  co_return co_await std::move(running);
}

}  // namespace tarno::core::service::redis
