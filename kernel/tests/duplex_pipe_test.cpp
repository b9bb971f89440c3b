/*
 * Runs Boost.Asio's own read and write algorithms over the two connected ends of an in-memory
 * pipe, which shows that an end behaves as an Asio stream. Most bodies are coroutines that get the
 * Runtime, create a pair on its executor and use one end against the other; the last test uses
 * plain callbacks. The capacities are small, 8 to 64 bytes, so that a full buffer is easy to
 * reach. The tests on closing tell apart the errors for a finished peer, a finished sending side
 * and an end that was closed itself.
 */
#include "tarno/kernel/duplex_pipe.hpp"

#include "async_test.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <string>
#include <vector>

namespace tarno::kernel {
namespace {

using namespace testing;
namespace asio = boost::asio;
using boost::system::error_code;

class DuplexPipeTest : public AsyncTest {};

TEST_F(DuplexPipeTest, LinesTravelBothWaysWithReadUntil) {
  run([](Runtime& rt) -> awaitable<void> {
    auto [client, server] = duplex_pipe(rt.executor(), 64);
    // The temporary string lives until the whole co_await expression is done, so the buffer stays
    // valid during the write.
    co_await asio::async_write(client, asio::buffer(std::string("ping\nsecond line\n")), asio::use_awaitable);
    std::string line;
    // Returns the length up to and including the newline, though `line` may already hold more: of
    // the 17 bytes written, the first line takes 5.
    std::size_t n = co_await asio::async_read_until(server, asio::dynamic_buffer(line), '\n', asio::use_awaitable);
    EXPECT_EQ(line.substr(0, n), "ping\n");
    // Removes just the first line and keeps what was read beyond it, since the next search starts
    // with the bytes already in `line`.
    line.erase(0, n);
    n = co_await asio::async_read_until(server, asio::dynamic_buffer(line), '\n', asio::use_awaitable);
    EXPECT_EQ(line.substr(0, n), "second line\n");

    co_await asio::async_write(server, asio::buffer(std::string("pong\n")), asio::use_awaitable);
    asio::streambuf reply;
    n = co_await asio::async_read_until(client, reply, '\n', asio::use_awaitable);
    EXPECT_EQ(n, 5u);
  }(runtime));
}

TEST_F(DuplexPipeTest, AWriterWaitsForRoomWhileTheBufferIsFull) {
  run([](Runtime& rt) -> awaitable<void> {
    auto [a, b] = duplex_pipe(rt.executor(), 16);
    std::string big(1000, 'x');
    // The pattern repeats after 26 bytes, so a 16-byte block that is lost, doubled or swapped no
    // longer matches.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    // One write of 16 bytes fits; the rest has to wait for the reader.
    std::size_t first = co_await a.async_write_some(asio::buffer(big), asio::use_awaitable);
    EXPECT_EQ(first, 16u);
    // Offers bytes 16 to 31, which the complete write below offers again. Had the timed-out write
    // put any of them in the pipe, `got` would differ from `big`.
    auto blocked = a.async_write_some(asio::buffer(big.data() + 16, 16), asio::use_awaitable);
    EXPECT_FALSE((co_await with_timeout(10ms, std::move(blocked))).has_value());

    std::string got(big.size(), '\0');
    auto reader = asio::async_read(b, asio::buffer(got), asio::use_awaitable);
    auto rest = asio::async_write(a, asio::buffer(big.data() + 16, big.size() - 16), asio::use_awaitable);
    // Reader and writer have to run together, since the 984 remaining bytes pass through a 16-byte
    // buffer. The writer is started on its own and the reader is awaited; awaiting the write first
    // would wait for ever.
    auto both = [](awaitable<std::size_t> r, awaitable<std::size_t> w) -> awaitable<std::size_t> {
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, std::move(w), asio::detached);
      co_return co_await std::move(r);
    };
    auto reading = both(std::move(reader), std::move(rest));
    std::size_t n = co_await std::move(reading);
    EXPECT_EQ(n, big.size());
    EXPECT_EQ(got, big);
  }(runtime));
}

TEST_F(DuplexPipeTest, HalfCloseGivesThePeerEndOfFileAfterTheData) {
  run([](Runtime& rt) -> awaitable<void> {
    auto [a, b] = duplex_pipe(rt.executor(), 64);
    co_await asio::async_write(a, asio::buffer(std::string("last words")), asio::use_awaitable);
    a.shutdown_send();
    std::string all;
    error_code ec;
    // Reading into a growing buffer goes on until an error, so end of file is the expected finish.
    // redirect_error puts it in `ec` instead of throwing.
    co_await asio::async_read(b, asio::dynamic_buffer(all), asio::redirect_error(asio::use_awaitable, ec));
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(all, "last words");
    // The other direction is still open.
    co_await asio::async_write(b, asio::buffer(std::string("ack")), asio::use_awaitable);
    char reply[3];
    co_await asio::async_read(a, asio::buffer(reply), asio::use_awaitable);
    EXPECT_EQ(std::string(reply, 3), "ack");
    std::size_t n = co_await a.async_write_some(asio::buffer("x", 1), asio::redirect_error(asio::use_awaitable, ec));
    EXPECT_EQ(ec, asio::error::broken_pipe) << "no writing after shutdown_send";
    EXPECT_EQ(n, 0u);
  }(runtime));
}

TEST_F(DuplexPipeTest, ClosingOneEndEndsBothDirectionsForThePeer) {
  run([](Runtime& rt) -> awaitable<void> {
    auto [a, b] = duplex_pipe(rt.executor(), 64);
    co_await asio::async_write(a, asio::buffer(std::string("bye")), asio::use_awaitable);
    char buf[8];
    error_code ec;
    // A read pending on b when a goes away ends too.
    auto pending = b.async_read_some(asio::buffer(buf), asio::use_awaitable);
    // Takes the three bytes first, so that the next read meets an empty pipe and can only end
    // through the close.
    EXPECT_EQ(co_await std::move(pending), 3u);
    auto waiting = b.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    a.close();
    EXPECT_EQ(co_await std::move(waiting), 0u);
    EXPECT_EQ(ec, asio::error::eof);
    co_await b.async_write_some(asio::buffer("x", 1), asio::redirect_error(asio::use_awaitable, ec));
    // Writing to a closed peer gives broken_pipe, while using the end that was closed itself gives
    // bad_descriptor below.
    EXPECT_EQ(ec, asio::error::broken_pipe);
    co_await a.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    EXPECT_EQ(ec, asio::error::bad_descriptor);
  }(runtime));
}

TEST_F(DuplexPipeTest, ACancelledReadTakesNoBytes) {
  run([](Runtime& rt) -> awaitable<void> {
    auto [a, b] = duplex_pipe(rt.executor(), 64);
    char buf[4];
    auto read = b.async_read_some(asio::buffer(buf), asio::use_awaitable);
    EXPECT_FALSE((co_await with_timeout(5ms, std::move(read))).has_value());
    co_await asio::async_write(a, asio::buffer(std::string("abcd")), asio::use_awaitable);
    // Needs exactly the four bytes that were written. If the cancelled read had taken even one of
    // them, this read would not complete.
    co_await asio::async_read(b, asio::buffer(buf), asio::use_awaitable);
    EXPECT_EQ(std::string(buf, 4), "abcd");
  }(runtime));
}

TEST_F(DuplexPipeTest, PlainCallbacksWorkToo) {
  // The text has 25 bytes and the buffer 8, so both operations need several rounds to complete.
  auto [a, b] = duplex_pipe(runtime.executor(), 8);
  std::promise<std::string> received;
  std::string text = "callbacks, not coroutines";
  std::string got(text.size(), '\0');
  // The handler uses the test's locals by reference, so the test has to wait for the promise
  // before it returns.
  asio::async_read(b, asio::buffer(got),
                   [&](error_code ec, std::size_t n) { received.set_value(ec ? ec.message() : got.substr(0, n)); });
  asio::async_write(a, asio::buffer(text), [](error_code ec, std::size_t) { EXPECT_FALSE(ec); });
  auto result = received.get_future();
  // The limited wait turns a lost completion into a failure instead of a hang.
  ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(result.get(), text);
}

}  // namespace
}  // namespace tarno::kernel
