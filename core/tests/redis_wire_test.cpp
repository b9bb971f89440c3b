// The RESP2 codec against scripted bytes: replies, the reply budget, line
// and depth limits, malformed input, command encoding and the wipe of the
// write buffer; and the error classes, parameter readers and keyspace
// lines built on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarno/core/redis/commands.hpp"
#include "tarno/core/redis/errors.hpp"
#include "tarno/core/redis/wire.hpp"
#include "tarno/kernel/runtime.hpp"

namespace {

namespace asio = boost::asio;
using tarno::core::redis::wire::IoKind;
using tarno::core::redis::wire::IoResult;
using tarno::core::redis::wire::Reply;
using tarno::core::redis::wire::ReplyBudget;
using tarno::core::redis::wire::Transport;
using tarno::core::redis::wire::Wire;
namespace redis = tarno::core::redis;
namespace commands = tarno::core::redis::commands;
using Json = nlohmann::json;

// Serves `input` in chunks of `chunk` bytes, then the end of the stream;
// keeps what was written.
class Scripted final : public Transport {
 public:
  // The script keeps its own copy of the input but shares `written` with the fixture, so a test
  // can still inspect the sent bytes after the Wire has taken ownership of the transport.
  Scripted(std::string input, std::size_t chunk, std::shared_ptr<std::string> written)
      : input_(std::move(input)), chunk_(chunk), written_(std::move(written)) {}
  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> into) override {
    // The smallest of three bounds wins: the scripted chunk, the room the caller offers, and what
    // is left of the input. With "+OK\r\n" and a chunk of 3 the reads give 3, 2 and then 0 bytes.
    // The codec takes that zero as the end of the stream, which is how the truncated inputs below
    // come to fail with eof.
    const std::size_t n = std::min({chunk_, into.size(), input_.size() - at_});
    std::copy_n(input_.data() + at_, n, into.data());
    at_ += n;
    co_return n;
  }
  asio::awaitable<IoResult<void>> write_all(std::span<const std::uint8_t> bytes) override {
    written_->append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    co_return IoResult<void>{};
  }
  asio::awaitable<void> shutdown() override { co_return; }

 private:
  std::string input_;
  std::size_t at_ = 0;
  std::size_t chunk_;
  std::shared_ptr<std::string> written_;
};

// One runtime with a single worker drives the coroutines to completion, so the tests themselves
// stay ordinary blocking code. The budget overload of read lets a test carry a partly spent budget
// from one reply to the next; the string overload starts with a fresh Wire and a default budget.
class RedisWire : public ::testing::Test {
 protected:
  std::unique_ptr<Wire> wire(std::string input, std::size_t chunk = 1 << 20) {
    return std::make_unique<Wire>(std::make_unique<Scripted>(std::move(input), chunk, written));
  }
  IoResult<Reply> read(Wire& w, ReplyBudget& budget) {
    // The wire and the budget come in as parameters rather than captures: the references are then
    // kept in the coroutine frame and nothing depends on how long the closure lives.
    return runtime.run_until([](Wire& w, ReplyBudget& b) -> asio::awaitable<IoResult<Reply>> {
      auto reading = w.frame(b, 0);
      co_return co_await std::move(reading);
    }(w, budget));
  }
  IoResult<Reply> read(std::string input, std::size_t chunk = 1 << 20) {
    auto w = wire(std::move(input), chunk);
    ReplyBudget budget;
    return read(*w, budget);
  }

  tarno::kernel::Runtime runtime{{.workers = 1}};
  std::shared_ptr<std::string> written = std::make_shared<std::string>();
};

// Wraps `inner` in one-element arrays: nested(2, ":1\r\n") gives "*1\r\n*1\r\n:1\r\n".
std::string nested(int depth, std::string inner) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += "*1\r\n";
  return out + inner;
}

TEST_F(RedisWire, RepliesDecodeWhateverTheChunking) {
  struct Case {
    std::string input;
    Reply expected;
  };
  // Both null forms, "$-1" and "*-1", decode to the same nil, while "$0" stays an empty string. An
  // error line keeps just its first word, so the server's free text does not reach the Reply. The
  // last two rows sit on the accepted side of the limits: 24 nested arrays, and a line of 8,190
  // bytes, which is 8,192 with its CR LF.
  const Case cases[] = {
      {"+OK\r\n", Reply::of_bytes("OK")},
      {"$2\r\nOK\r\n", Reply::of_bytes("OK")},
      {"$0\r\n\r\n", Reply::of_bytes("")},
      {"$-1\r\n", Reply::nil()},
      {"*-1\r\n", Reply::nil()},
      {":-9223372036854775808\r\n", Reply::of_integer(INT64_MIN)},
      {":+5\r\n", Reply::of_integer(5)},
      {"-WRONGTYPE Operation against a key holding the wrong kind of value\r\n", Reply::error("WRONGTYPE")},
      {"-ERR\r\n", Reply::error("ERR")},
      {"*3\r\n$1\r\na\r\n:2\r\n*0\r\n",
       Reply::of_array({Reply::of_bytes("a"), Reply::of_integer(2), Reply::of_array({})})},
      {nested(24, ":1\r\n"),
       [] {
         Reply r = Reply::of_integer(1);
         // Builds the expected value from the inside out, one array per header that nested(24,
         // ...) writes.
         for (int i = 0; i < 24; ++i) r = Reply::of_array({r});
         return r;
       }()},
      {"+" + std::string(8190, 'x') + "\r\n", Reply::of_bytes(std::string(8190, 'x'))},
  };
  // A chunk of 1 separates each CR from its LF and each length from its body, so the decoder has
  // to resume in the middle of a token; 1 << 20 is larger than any input here, leaving the
  // reader's own buffer as the bound.
  for (const auto& c : cases)
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
      auto got = read(c.input, chunk);
      ASSERT_TRUE(got) << c.input.substr(0, 40) << " chunk " << chunk << ": " << got.error().message;
      EXPECT_EQ(*got, c.expected) << c.input.substr(0, 40);
    }
}

TEST_F(RedisWire, MalformedAndOversizedRepliesFailByKind) {
  struct Case {
    std::string input;
    IoKind kind;
  };
  // Neighbours of accepted input: 9223372036854775808 is one above the largest int64, 8,191 is one
  // byte over the line limit and 25 one level over the depth limit. "$600000" comes without a
  // body, so too_large shows that the announced length alone is enough to refuse it; waiting for
  // the body would have ended in eof.
  const Case cases[] = {
      {"$-2\r\n", IoKind::invalid_data},
      {":9223372036854775808\r\n", IoKind::invalid_data},
      {": 1\r\n", IoKind::invalid_data},
      {":+\r\n", IoKind::invalid_data},
      {":\r\n", IoKind::invalid_data},
      {"+OK\n", IoKind::invalid_data},
      {"_\r\n", IoKind::invalid_data},
      {"$2\r\nOKxx", IoKind::invalid_data},
      {"+" + std::string(8191, 'x') + "\r\n", IoKind::too_large},
      {nested(25, ":1\r\n"), IoKind::too_large},
      {"$600000\r\n", IoKind::too_large},
      {"", IoKind::eof},
      {"+OK", IoKind::eof},
      {"$5\r\nab", IoKind::eof},
  };
  for (const auto& c : cases) {
    auto got = read(c.input);
    ASSERT_FALSE(got) << c.input.substr(0, 40);
    EXPECT_EQ(got.error().kind, c.kind) << c.input.substr(0, 40);
  }
  // The messages are fixed texts that carry none of the bytes received.
  EXPECT_EQ(read("$-2\r\n").error().message, "Redis protocol response");
  EXPECT_EQ(read("$600000\r\n").error().message, "Redis response exceeds budget");
}

TEST_F(RedisWire, TheBudgetCountsBytesAndItemsBeforeAllocating) {
  // Both replies are complete in the input, so the second read cannot fail for want of data. The
  // budget is passed by reference and what the first reply spends stays spent: 1 + 3 + 2 bytes
  // leave 94 of 100.
  auto w = wire("$0\r\n\r\n*2\r\n:1\r\n:2\r\n");
  ReplyBudget budget{100, 2};
  ASSERT_TRUE(read(*w, budget));
  EXPECT_EQ(budget.bytes, 94u);  // type byte, "0" line, final CR LF
  EXPECT_EQ(budget.items, 1u);
  // Two announced elements with one item left: refused before reading them.
  auto refused = read(*w, budget);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IoKind::too_large);
}

TEST_F(RedisWire, APipelineSharesOneBudget) {
  // On the wire this reply takes 1 + 8 + 400,000 + 2 = 400,011 bytes. One fits a default budget;
  // two need 800,022, which is more than the 600,000 already refused for a single string.
  const std::string big = "$400000\r\n" + std::string(400000, 'v') + "\r\n";
  auto w = wire(big + big);
  auto replies = runtime.run_until([](Wire& w) -> asio::awaitable<IoResult<std::vector<Reply>>> {
    // The command list lives in the coroutine frame across the await, so it outlasts the pipeline
    // operation that works from it.
    const std::vector<redis::wire::Command> two{{"GET", "a"}, {"GET", "b"}};
    auto piping = w.pipeline(two, std::chrono::seconds(4));
    co_return co_await std::move(piping);
  }(*w));
  ASSERT_FALSE(replies);
  EXPECT_EQ(replies.error().kind, IoKind::too_large);
  // Each alone fits.
  auto single = wire(big);
  ReplyBudget budget;
  EXPECT_TRUE(read(*single, budget));
}

TEST_F(RedisWire, CommandsAreArraysOfBulkStringsWithinTheArgumentLimit) {
  auto w = wire("+OK\r\n");
  ASSERT_TRUE(w->write_command(redis::args({"SELECT", "3"})));
  ASSERT_TRUE(w->write_command({}));
  // The limit applies to the arguments' bytes added together: 524,288 + 1 is refused, 524,287 + 1
  // is exactly 524,288 and passes. The size check at the end also shows that the refused command
  // left no partial bytes in the buffer.
  EXPECT_FALSE(w->write_command({std::string(524'288, 'x'), "y"}));
  ASSERT_TRUE(w->write_command({std::string(524'287, 'x'), "y"}));
  ASSERT_TRUE(runtime.run_until(w->flush()));
  EXPECT_EQ(written->substr(0, 27), "*2\r\n$6\r\nSELECT\r\n$1\r\n3\r\n*0\r\n");
  // The 27 bytes are the two small commands. The large one adds "*2\r\n" (4), "$524287\r\n" (9),
  // its body and CR LF, then "$1\r\n" (4), "y" and CR LF.
  EXPECT_EQ(written->size(), 27u + 4 + 9 + 524'287 + 2 + 4 + 1 + 2);
}

TEST_F(RedisWire, WrittenBytesAreWipedFromTheWriteBuffer) {
  auto w = wire("+OK\r\n");
  auto reply = runtime.run_until(w->command({"AUTH", "app", "s3cret-password"}, std::chrono::seconds(4)));
  ASSERT_TRUE(reply);
  // Finding the password in the transport's copy proves it was encoded and sent, so the check on
  // the buffer below is not met merely because nothing was written.
  EXPECT_NE(written->find("s3cret-password"), std::string::npos);
  const auto buffer = w->write_buffer_for_testing();
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(RedisErrors, ServerWordsAndTransportFailuresHaveTheirCodes) {
  // The match is on the whole word and is case-sensitive: "wrongpass", "MOVEDX" and "MOVE" all
  // fall through to redis_command, as does an empty word.
  const std::pair<const char*, const char*> words[] = {
      {"WRONGPASS", "redis_auth"},
      {"NOAUTH", "redis_auth"},
      {"wrongpass", "redis_command"},
      {"MOVED", "redis_cluster"},
      {"ASK", "redis_cluster"},
      {"CLUSTERDOWN", "redis_cluster"},
      {"MOVEDX", "redis_command"},
      {"MOVE", "redis_command"},
      {"", "redis_command"},
      {"NOPERM", "redis_acl"},
      {"READONLY", "redis_replica"},
      {"WRONGTYPE", "redis_type"},
      {"BUSYGROUP", "redis_existing_group"},
      {"NOGROUP", "redis_missing_group"},
      {"ERR", "redis_command"},
  };
  for (const auto& [word, code] : words) {
    const auto error = redis::server(word);
    EXPECT_EQ(error.code, code) << word;
    EXPECT_TRUE(error.data.contains("i18n")) << word;
  }
  using redis::wire::IoError;
  // The flag decides how a timeout is reported: set, the outcome of the command counts as unknown;
  // clear, it is a plain timeout that a caller can tell apart from it.
  EXPECT_EQ(redis::transport(IoError{IoKind::timed_out, ""}, true).code, "result_unknown");
  EXPECT_EQ(redis::transport(IoError{IoKind::timed_out, ""}, false).code, "redis_timeout");
  EXPECT_EQ(redis::transport(IoError{IoKind::too_large, ""}, false).code, "redis_reply_limit");
  EXPECT_EQ(redis::transport(IoError{IoKind::eof, ""}, false).code, "redis_disconnected");
  // A nil passes through as a value; an error reply becomes an error carrying the code of its
  // first word.
  EXPECT_EQ(redis::checked(Reply::nil()).value(), Reply::nil());
  EXPECT_EQ(redis::checked(Reply::error("NOGROUP")).error().code, "redis_missing_group");
  EXPECT_EQ(redis::server("ERR").message, "Redis rejected this command.");
}

TEST(RedisCommands, ParameterReadersRefuseWithoutNamingTheParameter) {
  // Replies are taken two at a time and an unpaired last one is dropped: five give two pairs, one
  // gives none.
  EXPECT_EQ(commands::kv({Reply::nil(), Reply::nil(), Reply::nil(), Reply::nil(), Reply::nil()}).size(), 2u);
  EXPECT_TRUE(commands::kv({Reply::nil()}).empty());
  EXPECT_FALSE(commands::nonempty({{"group", ""}}, "group"));
  // The length limit is inclusive, 1,024 bytes pass and 1,025 do not. A value that is not a string
  // is refused with the same kind of result as an empty one.
  EXPECT_FALSE(commands::nonempty({{"group", std::string(1025, 'g')}}, "group"));
  EXPECT_TRUE(commands::nonempty({{"group", std::string(1024, 'g')}}, "group"));
  EXPECT_FALSE(commands::nonempty({{"group", 5}}, "group"));
  EXPECT_EQ(commands::nonempty({{"group", ""}}, "group").error().message, "Invalid Redis operation parameters.");
  // The cursor is checked as an unsigned number but handed on as the text received, so the plus
  // sign survives. 18446744073709551616 below is 2^64, one more than 64 bits hold.
  EXPECT_EQ(commands::cursor({{"cursor", "+17"}}).value(), "+17");
  for (const char* bad : {"-1", "", "0x10", "18446744073709551616"})
    EXPECT_FALSE(commands::cursor({{"cursor", bad}})) << bad;
  // A cursor that is not a string falls back to "0" instead of failing, unlike a string that does
  // not parse.
  EXPECT_EQ(commands::cursor({{"cursor", 5}}).value(), "0");
  // Offsets are clamped, not refused: 3,000,000,000 comes down to 2^31 - 1, a negative number goes
  // up to 0, and a string counts as 0 even when it holds digits.
  EXPECT_EQ(commands::offset({{"offset", 3000000000LL}}), 2147483647u);
  EXPECT_EQ(commands::offset({{"offset", -1}}), 0u);
  EXPECT_EQ(commands::offset({{"offset", "7"}}), 0u);
  EXPECT_EQ(commands::unsigned_value(Json("42")), 42u);
  EXPECT_EQ(commands::unsigned_value(Json(42)), 42u);
  // A float is refused even when it is whole, and "-0" is refused although its value would fit.
  for (const Json& none : {Json("-0"), Json(4.0), Json(true), Json("+")})
    EXPECT_FALSE(commands::unsigned_value(none)) << none.dump();
}

TEST(RedisCommands, TheDatabaseGuardReadsIntegersAndDecimalStrings) {
  EXPECT_TRUE(commands::check_database({{"database", 3}}, 3));
  // A request that names no database passes, so the guard binds just those callers that state
  // which one they expect.
  EXPECT_TRUE(commands::check_database(Json::object(), 3));
  EXPECT_TRUE(commands::check_database({{"database", "3"}}, 3));
  EXPECT_EQ(commands::check_database({{"database", 0}}, 3).error().code, "redis_database_changed");
  // A write prepared for database 0 must not land in 3.
  EXPECT_EQ(commands::check_database({{"database", "0"}}, 3).error().code, "redis_database_changed");
}

TEST(RedisCommands, KeyspaceLinesGiveDatabasesAndCounts) {
  // Three lines survive. The others fail on a count that is not a number, a database number of
  // 2^32, a missing or non-numeric database number, or no keys field. A plus sign and a bare LF
  // are accepted, and the result keeps the order of the lines: 0, 15, 2.
  const Reply info = Reply::of_bytes(
      "# Keyspace\r\ndb0:keys=12,expires=0,avg_ttl=0\r\ndb15:keys=3\r\ndb1:keys=x\r\ndb4294967296:keys=1\r\n"
      "db:keys=1\r\ndbx:keys=1\r\ndb1:expires=0\r\ndb+2:keys=+5\n");
  EXPECT_EQ(commands::keyspace(info), (std::vector<commands::KeyspaceEntry>{{0, 12}, {15, 3}, {2, 5}}));
  // Anything but a byte string gives an empty list rather than an error.
  EXPECT_TRUE(commands::keyspace(Reply::error("ERR")).empty());
  EXPECT_TRUE(commands::keyspace(Reply::of_integer(1)).empty());
}

}  // namespace
