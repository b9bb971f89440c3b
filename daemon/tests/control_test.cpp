// The control connection against a stand-in core: framing, limits, token
// refusals, reply replacement and output streams over a real Unix socket.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include "tarno/kernel/awaitable_operators.hpp"
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarno/testing/eventually.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/daemon/control.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/testing/control_client.hpp"
#include "tarno/testing/daemon_process.hpp"
#include "tarno/testing/temp_dir.hpp"

// GCC 12 misreads Asio's frame allocation when a coroutine's ramp is inlined
// into a test body; the new and delete do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace asio = boost::asio;
namespace control = tarno::daemon::control;
namespace kernel = tarno::kernel;
using namespace tarno::kernel::awaitable_operators;
using namespace std::chrono_literals;
using nlohmann::json;
using tarno::protocol::Request;
using tarno::protocol::Response;
using tarno::protocol::RpcError;
using tarno::testing::ControlClient;
using tarno::testing::ControlError;

namespace {

// The token `request()` sends unless a test names another, and the one value `admin_token_matches`
// accepts.
const std::string kAdmin = "admin-token";

// A whole reply line, compared byte for byte. Its id is null even when the refused line held a
// readable one, such as `{"id":1,"method":"echo","token":null}`.
const char kParseError[] =
    R"({"id":null,"error":{"code":"parse_error","message":"Invalid request format","data":{"i18n":{"args":[],)"
    R"("fallback":"Invalid request format","key":"core.invalid.request.format.9e9ffd48"}}}})";

// Answers a connection by method name. Its calls run on the runtime's workers while the test
// thread looks on, so counters are atomic and containers are locked. Cancellation tokens serve as
// gates: a request or a denial record waits in `cancelled()` until the test cancels the token.
class FakeService final : public control::Service {
 public:
  explicit FakeService(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // The same token ends `serve_until`, so one cancel stops the accepting and tells the
  // connections.
  kernel::CancellationToken stop_token() const override { return stop; }
  bool admin_token_matches(std::string_view token) const override { return token == kAdmin; }

  // The token "slow" keeps its record unfinished until `slow_denials` is cancelled, which lets a
  // test fill the queue behind it. The high mark is taken on entry: two records at once would
  // raise it to 2.
  asio::awaitable<void> record_desktop_denial(std::string token, std::string method) override {
    if (token == "slow") {
      if (++recording > most_recording) most_recording = recording.load();
      co_await slow_denials.cancelled();
      --recording;
    }
    {
      // Locked after the wait, so the mutex is not held across a suspension, and an entry appears
      // in `denials` once its record is finished.
      std::lock_guard lk(mutex);
      denials.emplace_back(std::move(token), std::move(method));
    }
    co_return;
  }

  void count_unrecorded_refusal() override { ++unrecorded; }

  asio::awaitable<Response> dispatch(Request request) override {
    if (request.method == "echo") co_return Response::success(std::move(request.id), std::move(request.params));
    if (request.method == "text") {
      // The reply line is longer than `params` by the quotes, the id and the braces, so asking for
      // `kMaxLine` bytes already goes over the reply limit.
      co_return Response::success(std::move(request.id), std::string(request.params.get<std::size_t>(), 'x'));
    }
    if (request.method == "hold") {
      // Counted out however the request ends, cancelled included.
      struct Holding {
        std::atomic<int>& count;
        ~Holding() { --count; }
      };
      // Counted before the suspension: a test that sees 64 here knows that 64 requests are inside
      // `dispatch`.
      ++holding;
      Holding counted{holding};
      co_await released.cancelled();
      co_return Response::success(std::move(request.id), true);
    }
    if (request.method == "sleep") {
      ++sleeping;
      co_await kernel::sleep(std::chrono::milliseconds(request.params.get<int>()));
      co_return Response::success(std::move(request.id), request.params);
    }
    co_return Response::failure(std::move(request.id), RpcError("method_not_found", "no such method"));
  }

  // "early": the answer, a text of `params` bytes, is sent from another
  // thread while the request waits, as a blocking job does; what the
  // coroutine returns afterwards must then not be written. An even size
  // sends the answer as its text and the others as responses, an odd one
  // the other way round.
  asio::awaitable<Response> dispatch(Request request, std::shared_ptr<control::EarlyReply> early,
                                     std::uint64_t number) override {
    // Every other method, and "early" without an early reply to use, goes through the plain
    // overload.
    if (request.method != "early" || !early) {
      auto plain = dispatch(std::move(request));
      co_return co_await std::move(plain);
    }
    const std::size_t size = request.params.get<std::size_t>();
    const std::string text = json(std::string(size, 'x')).dump();
    // The thread borrows `request`, `early` and `text` by reference from this coroutine's frame.
    // There is no suspension before the join, and `request.id` is moved from after it, so the
    // borrowed values hold as long as the thread runs.
    std::thread sender([&] {
      auto send = [&](std::uint64_t n, const std::string& result, bool as_text) {
        if (as_text)
          early->send_text(n, request.id, result);
        else
          early->send(n, Response::success_text(request.id, result));
      };
      const bool even = size % 2 == 0;
      // One that names an earlier request is ignored.
      send(number - 1, "\"stale\"", !even);
      send(number, text, even);
      // A second answer to the same request must be dropped as well, or the client would read it
      // where it expects the reply to its next request.
      send(number, "\"twice\"", !even);
    });
    // Joining first means the early answer has been handed over before the coroutine returns its
    // own, which must then lose.
    sender.join();
    co_return Response::success(std::move(request.id), "not written");
  }

  // The token is checked before the session is looked up, so a wrong token gets
  // `permission_denied` whether or not the session exists. The returned pointer keeps the session
  // alive after the lock is released.
  std::expected<std::shared_ptr<tarno::core::terminal::Session>, RpcError> authorize_stream(
      std::string_view token, std::string_view session_id) override {
    if (token != kAdmin) return std::unexpected(RpcError("permission_denied", "admin only"));
    std::lock_guard lk(mutex);
    auto it = sessions.find(std::string(session_id));
    if (it == sessions.end()) return std::unexpected(RpcError("not_found", "Session not found"));
    return it->second;
  }

  // Adds the request bytes before the reply bytes: a test that has seen the expected `reply_total`
  // can read `request_total` without another wait.
  void count_line(std::size_t request_bytes, std::size_t reply_bytes) override {
    request_total += request_bytes;
    reply_total += reply_bytes;
  }

  // A new session with its control receiver kept alive.
  std::shared_ptr<tarno::core::terminal::Session> add_session() {
    auto created =
        tarno::core::terminal::Session::create(executor_, "local", "shell", tarno::protocol::SessionKind::terminal, "");
    std::lock_guard lk(mutex);
    sessions[created.session->id()] = created.session;
    receivers.push_back(std::move(created.control));
    return created.session;
  }

  // Takes the lock because connections append from the runtime's threads.
  std::size_t denial_count() {
    std::lock_guard lk(mutex);
    return denials.size();
  }

  kernel::CancellationToken stop;
  // Cancelling this lets every waiting "hold" request answer at once.
  kernel::CancellationToken released;
  std::atomic<int> holding{0};
  // "sleep" requests begun.
  std::atomic<int> sleeping{0};
  // Refusals answered without a record because the denial queue was full.
  std::atomic<int> unrecorded{0};
  // Records of the token "slow" wait for this.
  kernel::CancellationToken slow_denials;
  std::atomic<int> recording{0};
  std::atomic<int> most_recording{0};
  std::atomic<std::size_t> request_total{0};
  std::atomic<std::size_t> reply_total{0};
  // Guards `denials`, `sessions` and `receivers`; the counters above are atomic and need no lock.
  std::mutex mutex;
  // Token and method of each finished record, in the order they were finished.
  std::vector<std::pair<std::string, std::string>> denials;
  std::map<std::string, std::shared_ptr<tarno::core::terminal::Session>> sessions;
  std::vector<kernel::Receiver<tarno::core::terminal::Control>> receivers;

 private:
  asio::any_io_executor executor_;
};

// Gives each connection a strand of its own: one connection's steps do not overlap, while
// different connections run side by side on the workers. All of them share one `limits`, so the
// caps count across connections. The loop ends at the first accept error.
asio::awaitable<void> accept_loop(tarno::daemon::UnixAcceptor& acceptor, uid_t owner,
                                  std::shared_ptr<FakeService> service, std::shared_ptr<control::Limits> limits) {
  for (;;) {
    // `as_tuple` hands the error over as a value, so a cancelled or closed acceptor leaves through
    // `co_return` and not through an exception.
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto task = control::connection(std::move(socket), owner, service, limits);
    asio::co_spawn(asio::make_strand(acceptor.get_executor()), std::move(task), asio::detached);
  }
}

// Ends with whichever comes first, the stop or the end of the accept loop. The acceptor is
// borrowed by reference, so its owner must outlive this coroutine.
asio::awaitable<void> serve_until(kernel::CancellationToken stop, tarno::daemon::UnixAcceptor& acceptor, uid_t owner,
                                  std::shared_ptr<FakeService> service, std::shared_ptr<control::Limits> limits) {
  auto loop = accept_loop(acceptor, owner, std::move(service), std::move(limits));
  auto both = stop.cancelled() || std::move(loop);
  co_await std::move(both);
}

// Runs the server on the runtime's workers and blocking clients on the test thread, joined by a
// socket file in a temporary directory. Members are destroyed in reverse order, so the socket goes
// before the runtime whose executor it uses; keep `runtime` declared first.
class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service = std::make_shared<FakeService>(runtime.executor());
    auto bound = tarno::daemon::bind_private_socket(asio::make_strand(runtime.executor()), dir / "tarnod.sock");
    ASSERT_TRUE(bound) << bound.error().message();
    socket.emplace(std::move(*bound));
    // Made after `socket` is in its final place, because the coroutine keeps a reference to
    // `socket->acceptor`. It is then spawned on the acceptor's own strand, so accepting and
    // cancelling do not overlap.
    auto serve = serve_until(service->stop, socket->acceptor, socket->owner, service, limits);
    asio::co_spawn(socket->acceptor.get_executor(), std::move(serve), asio::detached);
  }

  // Opens both gates before the stop, so that no request or denial record is left waiting on the
  // test, then gives the coroutines 50 ms to finish before the runtime is shut down.
  void TearDown() override {
    service->released.cancel();
    service->slow_denials.cancel();
    service->stop.cancel();
    std::this_thread::sleep_for(50ms);
    runtime.shutdown();
  }

  ControlClient client() {
    auto c = ControlClient::connect(dir / "tarnod.sock");
    EXPECT_TRUE(c) << c.error().message;
    return std::move(*c);
  }

  // 64 connections whose "hold" requests take every request permit.
  void hold_every_request_permit(std::vector<ControlClient>& held) {
    // One connection for each permit, because a connection answers in order and so has a single
    // request under way. A failed ASSERT leaves just this helper, which is why callers check
    // `HasFatalFailure()` afterwards.
    for (int i = 0; i < 64; ++i) {
      held.push_back(client());
      ASSERT_TRUE(held.back().send(request(i, "hold")));
    }
    tarno::testing::eventually([&] { return service->holding >= 64; });
    ASSERT_EQ(service->holding, 64);
  }

  // Null `params` are left out of the line altogether, while an empty token is still sent as `""`.
  // Object keys are kept sorted, so the lines and the echoed values have a predictable text.
  static json request(json id, std::string_view method, json params = nullptr, const std::string& token = kAdmin) {
    json r = {{"id", std::move(id)}, {"method", method}, {"token", token}};
    if (!params.is_null()) r["params"] = std::move(params);
    return r;
  }

  kernel::Runtime runtime{kernel::Runtime::Options{.workers = 4}};
  tarno::testing::TempDir dir;
  std::shared_ptr<FakeService> service;
  // Made anew with each test's fixture, so every test starts with all its permits and places.
  std::shared_ptr<control::Limits> limits = std::make_shared<control::Limits>();
  std::optional<tarno::daemon::BoundSocket> socket;
};

// Checks that one connection answers strictly in order, and that a line is what lies between line
// feeds or before the end of input, however the bytes were split into writes.
TEST_F(ControlTest, RepliesInRequestOrderWhateverTheWritesLookLike) {
  auto c = client();
  // The first request takes a while; the second, written with it, must wait.
  std::string burst =
      request(1, "sleep", 200).dump() + "\n" + request("two", "echo", json{{"b", 1}, {"a", 2}}).dump() + "\n";
  ASSERT_TRUE(c.send_raw(burst));
  EXPECT_EQ(*c.read_line(), R"({"id":1,"result":200})");
  // The keys were sorted when the request was built, so `{"b":1,"a":2}` returns as
  // `{"a":2,"b":1}`.
  EXPECT_EQ(*c.read_line(), R"({"id":"two","result":{"a":2,"b":1}})");
  // Counted once each reply is out, which the client may see first.
  const std::size_t replies = std::string(R"({"id":1,"result":200})"
                                          "\n"
                                          R"({"id":"two","result":{"a":2,"b":1}})"
                                          "\n")
                                  .size();
  // Waits for at least the expected total, then compares exactly, so bytes counted twice would
  // show. Here that is 22 + 36 = 58 bytes, line feeds included.
  tarno::testing::eventually([&] { return service->reply_total >= replies; });
  EXPECT_EQ(service->reply_total, replies);
  EXPECT_EQ(service->request_total, burst.size());

  // A line in pieces, then a last line with no line feed before the half-close.
  const std::string line = request(json{{"z", 1}, {"a", json::array({1, "x"})}}, "echo", 5).dump();
  // The first piece is `{"id":{`, with no line feed: the connection must hold it without answering
  // until the rest arrives.
  ASSERT_TRUE(c.send_raw(line.substr(0, 7)));
  EXPECT_TRUE(c.silent_for(100ms));
  ASSERT_TRUE(c.send_raw(line.substr(7) + "\n"));
  EXPECT_EQ(*c.read_line(), R"({"id":{"a":[1,"x"],"z":1},"result":5})");
  // The end of the client's input completes this line. The reply must still be written before the
  // connection closes.
  ASSERT_TRUE(c.send_raw(request(9, "nope").dump()));
  c.shutdown_write();
  auto last = c.read_response();
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["id"], 9);
  EXPECT_EQ((*last)["error"]["code"], "method_not_found");
  EXPECT_TRUE(c.wait_closed());
}

// A reply line sent from another thread goes out once, whole, before the
// next reply: a small one at once, one larger than the socket takes at once
// finished by the connection.
TEST_F(ControlTest, AReplySentEarlyIsWrittenOnceAndWhole) {
  auto c = client();
  std::size_t replies = 0;
  // The two even sizes send the answer as text and the odd one as a response, so both paths are
  // used. Six MiB is the one meant to outgrow a single socket write.
  for (std::size_t size : {std::size_t(16), std::size_t(6) << 20, std::size_t(3)}) {
    const std::string expected = R"({"id":1,"result":")" + std::string(size, 'x') + "\"}";
    ASSERT_TRUE(c.send(request(1, "early", size)));
    // Sent without waiting for the first reply. A stray "stale", "twice" or "not written" line
    // would be read in place of this one's answer.
    ASSERT_TRUE(c.send(request(2, "echo", "next")));
    auto line = c.read_line(std::chrono::seconds(30));
    ASSERT_TRUE(line);
    EXPECT_EQ(line->size(), expected.size());
    // Compared inside `EXPECT_TRUE` so that a mismatch does not print megabytes of text; the size
    // check above gives the useful number.
    EXPECT_TRUE(*line == expected);
    EXPECT_EQ(*c.read_line(), R"({"id":2,"result":"next"})");
    // Both reply lines with their line feeds: for size 16 that is 36 + 1 + 24 + 1 = 62 bytes.
    replies += expected.size() + 1 + std::string(R"({"id":2,"result":"next"})").size() + 1;
  }
  tarno::testing::eventually([&] { return service->reply_total >= replies; });
  EXPECT_EQ(service->reply_total, replies);
}

TEST_F(ControlTest, UnreadableLinesAreAnsweredAndTheConnectionStays) {
  // 128 arrays inside the request object make 129 levels, which must count as unreadable even
  // though the brackets match.
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  // In turn: an empty line, no JSON, two values on one line, a repeated key at the top and inside
  // `params`, a null token, no id, too much nesting, and a byte sequence that is not UTF-8 (`\xc3`
  // needs a continuation byte and `\x28` is none).
  const std::string lines[] = {
      "",
      "not json",
      R"({"id":1,"method":"echo"}{"id":2,"method":"echo"})",
      R"({"id":1,"id":1,"method":"echo"})",
      R"({"id":1,"method":"echo","params":{"k":1,"k":2}})",
      R"({"id":1,"method":"echo","token":null})",
      R"({"method":"echo"})",
      R"({"id":1,"method":"echo","params":)" + deep + "}",
      "{\"id\":1,\"method\":\"\xc3\x28\"}",
  };
  auto c = client();
  for (const auto& bad : lines) {
    ASSERT_TRUE(c.send_raw(bad + "\n"));
    EXPECT_EQ(*c.read_line(), kParseError) << bad;
  }
  ASSERT_TRUE(c.send(request(3, "echo", "still here")));
  EXPECT_EQ(*c.read_line(), R"({"id":3,"result":"still here"})");
  // None of those lines carried the admin token, so one that had been parsed would have been
  // refused and recorded here.
  EXPECT_EQ(service->denial_count(), 0u);
}

TEST_F(ControlTest, AnythingButTheAdminTokenIsRefusedAndRecorded) {
  auto c = client();
  // A missing token is a refusal, unlike a null one, which makes the line unreadable. The refused
  // `stream.attach` gets an ordinary reply line, since the connection has not become a stream.
  const json requests[] = {
      json{{"id", 7}, {"method", "hello"}},
      request(8, "hello", nullptr, ""),
      request(9, "echo", 1, "agent-token"),
      request(10, "stream.attach", json{{"id", "x"}}, "wrong"),
  };
  for (const auto& r : requests) {
    ASSERT_TRUE(c.send(r));
    auto answer = c.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["id"], r["id"]);
    EXPECT_EQ((*answer)["error"]["code"], "permission_denied");
    EXPECT_EQ((*answer)["error"]["message"], "This action requires UI administration privileges");
  }
  // No wait is needed before looking: a refusal is recorded before it is answered, and all four
  // answers have been read. The missing token is recorded as an empty string.
  std::lock_guard lk(service->mutex);
  ASSERT_EQ(service->denials.size(), 4u);
  EXPECT_EQ(service->denials[0], (std::pair<std::string, std::string>{"", "hello"}));
  EXPECT_EQ(service->denials[3], (std::pair<std::string, std::string>{"wrong", "stream.attach"}));
}

TEST_F(ControlTest, LinesUpToTheLimitAreReadAndLongerOnesEndTheConnection) {
  const std::string head = R"({"id":1,"method":"echo","token":")" + kAdmin + R"(","params":")";
  const std::string tail = "\"}\n";
  // `total` counts the whole line with its line feed, which is part of `tail`, so
  // `padded(kMaxLine)` is the longest line that is still read.
  auto padded = [&](std::size_t total) { return head + std::string(total - head.size() - tail.size(), 'p') + tail; };

  auto c = client();
  ASSERT_TRUE(c.send_raw(padded(control::kMaxLine)));
  auto answer = c.read_response(30s);
  ASSERT_TRUE(answer);
  // The echo fits too: its reply drops the method and the token, and so is shorter than the
  // request.
  EXPECT_EQ((*answer)["result"].get_ref<const std::string&>().size(), control::kMaxLine - head.size() - tail.size());

  auto d = client();
  ASSERT_TRUE(d.send_raw(padded(control::kMaxLine + 1)));
  EXPECT_TRUE(d.wait_closed(30s));
}

// The resident kilobytes of each mapping of `bytes` in this process.
std::vector<std::size_t> mappings_of(std::size_t bytes) {
  std::ifstream smaps("/proc/self/smaps");
  std::vector<std::size_t> found;
  bool match = false;
  for (std::string entry; std::getline(smaps, entry);) {
    std::size_t start = 0, end = 0;
    // A mapping's first line starts with its address range; its fields follow.
    if (std::sscanf(entry.c_str(), "%zx-%zx ", &start, &end) == 2) {
      // Decided anew at each range line, so the fields of a mapping of another size are passed
      // over.
      match = end - start == bytes;
    } else if (match && entry.rfind("Rss:", 0) == 0) {
      // Skips the four characters of `Rss:`; `stoul` passes the blanks and stops before the unit.
      // Clearing `match` gives one number per mapping.
      found.push_back(std::stoul(entry.substr(4)));
      match = false;
    }
  }
  return found;
}

// The server runs inside this process, so its line buffers can be found among the process's own
// mappings by their size.
TEST_F(ControlTest, LongLinesWrittenAheadAreReadOneByOneAndTheirBufferIsGivenBackWhenIdle) {
  // Around the inline part of the line buffer, beyond what it keeps backed,
  // and short ones in between, each with bytes of its own.
  const std::size_t sizes[] = {3 << 20, 100, 1 << 20, 64 * 1024 - 60, 64 * 1024 + 1, 9000, 2 << 20, 5 << 20, 10};
  std::string burst;
  for (std::size_t i = 0; i < std::size(sizes); ++i)
    burst += request(static_cast<int>(i), "echo", std::string(sizes[i], static_cast<char>('a' + i))).dump() + "\n";
  auto c = client();
  // The burst is over 11 MiB, more than the sockets hold. Writing it from the test thread before
  // reading could leave both ends stuck, the client in its send and the connection in a reply
  // nobody reads.
  std::thread writer([&] { EXPECT_TRUE(c.send_raw(burst)); });
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    auto answer = c.read_response(30s);
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ((*answer)["id"], i);
    EXPECT_EQ((*answer)["result"], std::string(sizes[i], static_cast<char>('a' + i))) << i;
  }
  writer.join();

  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Mappings come in whole pages, so the size to look for is rounded up: with 4096-byte pages,
  // 8193 bytes would become 12288.
  const std::size_t reserved = (control::kMaxLine + 1 + page - 1) / page * page;
  // What a long line leaves between lines stays small.
  for (const std::size_t kb : mappings_of(reserved)) EXPECT_LE(kb, 2048u);
  // Given back once the connection has waited a while for its next line,
  // and made again for the next long one.
  tarno::testing::eventually([&] { return mappings_of(reserved).empty(); });
  EXPECT_TRUE(mappings_of(reserved).empty());
  // Another long line after the release shows that the connection can make its buffer again.
  ASSERT_TRUE(c.send(request("again", "echo", std::string(1 << 20, 'z'))));
  auto again = c.read_response(30s);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["result"], std::string(1 << 20, 'z'));
}

TEST_F(ControlTest, RepliesOverTheLimitAreReplaced) {
  auto c = client();
  // The text alone is as long as the limit, so the finished line cannot fit. The replacement keeps
  // the request's id.
  ASSERT_TRUE(c.send(request(1, "text", control::kMaxLine)));
  auto answer = c.read_response(30s);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["id"], 1);
  EXPECT_EQ((*answer)["error"]["code"], "message_too_large");
  EXPECT_FALSE(answer->contains("result"));

  // An id so large that even the replacement would not fit beside it.
  ASSERT_TRUE(c.send(request(std::string(control::kMaxLine - 100, 'i'), "text", 300)));
  // The request itself is accepted: its id of `kMaxLine - 100` bytes and about 60 bytes around it
  // stay below the limit. With 300 bytes of result the reply does not, and neither does an error
  // carrying that id, so the id becomes null.
  answer = c.read_response(30s);
  ASSERT_TRUE(answer);
  EXPECT_TRUE((*answer)["id"].is_null());
  EXPECT_EQ((*answer)["error"]["code"], "message_too_large");

  ASSERT_TRUE(c.send(request(2, "text", 10)));
  EXPECT_EQ(*c.read_line(), R"({"id":2,"result":"xxxxxxxxxx"})");
}

// With all 64 permits held, a further request is refused at once and not queued, and the refusal
// leaves its connection usable.
TEST_F(ControlTest, TheSixtyFifthRequestInFlightIsRefusedAtOnce) {
  std::vector<ControlClient> held;
  hold_every_request_permit(held);
  if (HasFatalFailure()) return;

  auto c = client();
  ASSERT_TRUE(c.send(request(65, "echo", 1)));
  auto busy = c.read_response();
  ASSERT_TRUE(busy);
  EXPECT_EQ((*busy)["id"], 65);
  EXPECT_EQ((*busy)["error"]["code"], "resource_limit");
  EXPECT_EQ((*busy)["error"]["message"], "The core is busy. Try again shortly.");
  // A refused token is answered as such even now, and recorded: refusals
  // take no request permit.
  ASSERT_TRUE(c.send(request(66, "echo", 1, "wrong")));
  auto denied = c.read_response();
  ASSERT_TRUE(denied);
  EXPECT_EQ((*denied)["error"]["code"], "permission_denied");
  EXPECT_EQ(service->denial_count(), 1u);

  // Ends all 64 waits together; each held connection then gets the one reply it was owed, under
  // its own id.
  service->released.cancel();
  for (int i = 0; i < 64; ++i) EXPECT_EQ(*held[i].read_line(), R"({"id":)" + std::to_string(i) + R"(,"result":true})");
  ASSERT_TRUE(c.send(request(67, "echo", 1)));
  EXPECT_EQ(*c.read_line(), R"({"id":67,"result":1})");
}

TEST_F(ControlTest, ARequestWhoseClientLeavesIsCancelledAndItsPermitGivenBack) {
  std::vector<ControlClient> held;
  hold_every_request_permit(held);
  if (HasFatalFailure()) return;

  // A client that only stops writing is still waited for.
  held[0].shutdown_write();
  // Silence alone could also mean a dropped request; the unchanged count of 64 shows that this one
  // is still waiting.
  EXPECT_TRUE(held[0].silent_for(100ms));
  EXPECT_EQ(service->holding, 64);

  // `released` is not cancelled in this test, so the count can fall only because the requests
  // themselves are cancelled and their `Holding` guards run.
  for (auto& c : held) c.close();
  tarno::testing::eventually([&] { return service->holding == 0; });
  EXPECT_EQ(service->holding, 0);
  auto c = client();
  // Were the permits still taken, this would be answered with `resource_limit`.
  ASSERT_TRUE(c.send(request(1, "echo", 1)));
  EXPECT_EQ(*c.read_line(), R"({"id":1,"result":1})");
}

TEST_F(ControlTest, RefusalsAreRecordedOneAtATimeAndThoseBeyondTheQueueAreCounted) {
  // The first refusal is being recorded, the next fifteen wait their turn.
  std::vector<ControlClient> queued;
  // Each refusal comes from its own connection, because a connection whose refusal is waiting to
  // be recorded reads no further request.
  for (std::size_t i = 0; i < control::DenialQueue::kPlaces; ++i) {
    queued.push_back(client());
    ASSERT_TRUE(queued.back().send(request(static_cast<int>(i), "echo", 1, "slow")));
  }
  tarno::testing::eventually([&] { return service->recording != 0; });
  ASSERT_EQ(service->recording, 1);
  EXPECT_TRUE(queued.back().silent_for(100ms)) << "answered before its refusal was recorded";

  // Beyond the queue, refusals are answered at once, unrecorded, and counted;
  // the desktop's requests are served meanwhile.
  auto c = client();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.send(request(100 + i, "echo", 1, "wrong")));
    auto denied = c.read_response();
    ASSERT_TRUE(denied);
    EXPECT_EQ((*denied)["error"]["code"], "permission_denied");
  }
  // Compared without a wait, since each refusal is counted before its answer is sent.
  EXPECT_EQ(service->unrecorded, 3);
  ASSERT_TRUE(c.send(request(200, "echo", 2)));
  EXPECT_EQ(*c.read_line(), R"({"id":200,"result":2})");

  service->slow_denials.cancel();
  for (auto& q : queued) {
    auto denied = q.read_response();
    ASSERT_TRUE(denied);
    EXPECT_EQ((*denied)["error"]["code"], "permission_denied");
  }
  // The three refusals beyond the queue are missing from the records, and the high mark of 1 shows
  // that no two records overlapped.
  EXPECT_EQ(service->denial_count(), control::DenialQueue::kPlaces);
  EXPECT_EQ(service->most_recording, 1);
}

TEST_F(ControlTest, TheTwoHundredFiftySeventhConnectionGetsOneLineAndIsClosed) {
  std::vector<ControlClient> open;
  for (int i = 0; i < 256; ++i) {
    open.push_back(client());
    ASSERT_TRUE(open.back().send(request(i, "echo", i)));
    // Reading each reply before opening the next connection makes sure that all 256 have been
    // admitted when the extra one arrives.
    ASSERT_TRUE(open.back().read_line());
  }
  // Sends nothing: the refusal comes unasked, which is why its id is null.
  auto extra = client();
  EXPECT_EQ(
      *extra.read_line(),
      R"({"id":null,"error":{"code":"resource_limit","message":"Too many control connections. Try again shortly.",)"
      R"("data":{"i18n":{"args":[],"fallback":"Too many control connections. Try again shortly.",)"
      R"("key":"core.too.many.control.connections.try.again.8aa1eb6e"}}}})");
  EXPECT_TRUE(extra.wait_closed());

  // A connection that turns into a stream gives its place back.
  auto session = service->add_session();
  ASSERT_TRUE(open[0].send(request(0, "stream.attach", json{{"id", session->id()}})));
  // Waiting for the first frame ensures that the change to a stream, and with it the freed place,
  // comes before the next connection.
  auto keep_alive = open[0].read_frame();
  ASSERT_TRUE(keep_alive);
  EXPECT_EQ(keep_alive->kind, 5);
  auto admitted = client();
  ASSERT_TRUE(admitted.send(request(1, "echo", 1)));
  EXPECT_EQ(*admitted.read_line(), R"({"id":1,"result":1})");
}

// The frame kinds checked here are 1 for output, 2 for a gap, 3 for the end and 5 for a
// keep-alive. A cursor is a position in the session's whole output, counted in bytes from its
// start.
TEST_F(ControlTest, AStreamCarriesGapOutputKeepAliveAndEnd) {
  auto session = service->add_session();
  const std::string mib(1 << 20, 'o');
  const auto bytes = [](std::string_view s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  // Pushes 3 MiB before anyone attaches. Reading from cursor 0 then starts with a gap up to
  // 1048576, because only the last 2 MiB are still held.
  for (int i = 0; i < 3; ++i) session->push_serial(bytes(mib));

  auto c = client();
  ASSERT_TRUE(c.send(request(1, "stream.attach", json{{"id", session->id()}, {"cursor", 0}})));
  auto gap = c.read_frame();
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->kind, 2);
  EXPECT_EQ(gap->cursor, 1u << 20);
  EXPECT_TRUE(gap->payload.empty());
  std::uint64_t seen = gap->cursor;
  // An output frame's cursor is the position after its payload, so adding up the payload sizes
  // must match it at each frame, up to 3145728.
  while (seen < 3u << 20) {
    auto out = c.read_frame();
    ASSERT_TRUE(out);
    ASSERT_EQ(out->kind, 1);
    EXPECT_LE(out->payload.size(), control::kFramePayload);
    seen += out->payload.size();
    EXPECT_EQ(out->cursor, seen);
  }
  const auto idle = std::chrono::steady_clock::now();
  // The read may take 4 s but the check below allows less than 3 s, so a somewhat late keep-alive
  // is reported as late and not as missing.
  auto keep_alive = c.read_frame(4s);
  ASSERT_TRUE(keep_alive);
  EXPECT_EQ(keep_alive->kind, 5);
  EXPECT_EQ(keep_alive->cursor, 3u << 20);
  EXPECT_LT(std::chrono::steady_clock::now() - idle, 3s);

  session->push_serial(bytes("tail"));
  // Finished straight after the last push: the four bytes must still go out ahead of the end
  // frame, whose cursor is 3145728 + 4 = 3145732.
  session->finish(0);
  auto tail = c.read_frame();
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->kind, 1);
  EXPECT_EQ(tail->payload, "tail");
  auto end = c.read_frame();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, 3);
  EXPECT_EQ(end->cursor, (3u << 20) + 4);
  auto info = json::parse(end->payload);
  EXPECT_EQ(info["id"], session->id());
  EXPECT_EQ(info["state"], "exited");
  EXPECT_TRUE(c.wait_closed());
}

TEST_F(ControlTest, AttachRefusalsAreOneErrorFrame) {
  auto session = service->add_session();
  auto attach = [&](json params) {
    auto c = client();
    EXPECT_TRUE(c.send(request(1, "stream.attach", std::move(params))));
    return c;
  };
  auto first = attach(json{{"id", session->id()}});
  auto second = attach(json{{"id", session->id()}, {"cursor", -5}});
  // Reading a first frame from both proves that they are attached before the refusals below. A
  // negative cursor is accepted and starts at 0 here, as a missing one does.
  for (auto* c : {&first, &second}) {
    auto f = c->read_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, 5);
    EXPECT_EQ(f->cursor, 0u);
  }
  struct Case {
    json params;
    std::string code;
  };
  // The two streams above use up the session's attachments, so a third gets `resource_limit`. Null
  // `params` name no session and end as `not_found`, like an unknown id.
  for (const auto& [params, code] : {Case{json{{"id", session->id()}}, "resource_limit"},
                                     Case{json{{"id", "missing"}}, "not_found"}, Case{nullptr, "not_found"}}) {
    auto c = attach(params);
    auto f = c.read_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, 4);
    EXPECT_EQ(f->cursor, 0u);
    EXPECT_EQ(json::parse(f->payload)["code"], code);
    EXPECT_TRUE(c.wait_closed());
  }
  // A stream whose reader left frees its attachment by the next keep-alive;
  // until then another attach is refused and closed.
  first.close();
  // Kept outside the lambda so that the check after the wait can show the last kind seen. Each try
  // opens a new connection, because a refused one is closed.
  std::optional<int> kind;
  EXPECT_TRUE(tarno::testing::eventually([&] {
    auto third = attach(json{{"id", session->id()}});
    auto f = third.read_frame();
    kind = f ? std::optional<int>(f->kind) : std::nullopt;
    return kind == 5;
  }));
  EXPECT_EQ(kind, 5);
}

TEST_F(ControlTest, AnotherUserIsClosedBeforeAnyByte) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // Opens the socket file and its directory to everyone, so that file permissions do not stop the
  // connect and the check of the peer's user is what gets tested.
  ASSERT_EQ(::chmod((dir / "tarnod.sock").c_str(), 0666), 0);
  ::chmod(dir.path().c_str(), 0755);
  // A valid request with the admin token: the right token must not help a client that runs as
  // another user.
  const std::string line = request(1, "echo", 1).dump() + "\n";
  EXPECT_EQ(tarno::testing::connect_as_nobody(dir / "tarnod.sock", line),
            tarno::testing::ForeignClient::closed_silently);
}

// Covers three states at the stop: a connection that has sent nothing, one with a request under
// way, and one that has become a stream.
TEST_F(ControlTest, StoppingEndsWaitingConnectionsAndStreams) {
  auto session = service->add_session();
  auto waiting = client();
  auto answered = client();
  auto streaming = client();
  ASSERT_TRUE(streaming.send(request(1, "stream.attach", json{{"id", session->id()}})));
  ASSERT_TRUE(streaming.read_frame());
  // Under way when the stop comes: answered, then closed.
  ASSERT_TRUE(answered.send(request(1, "sleep", 300)));
  // Makes sure that the request is inside `dispatch` before the stop; otherwise the stop could
  // come before it was read.
  ASSERT_TRUE(tarno::testing::eventually([&] { return service->sleeping == 1; }));
  service->stop.cancel();
  EXPECT_TRUE(waiting.wait_closed(1s));
  EXPECT_TRUE(streaming.wait_closed(1s));
  EXPECT_EQ(*answered.read_line(), R"({"id":1,"result":300})");
  // Every request was taken from the socket before it closed, so the
  // client's input ends rather than being reset.
  pollfd ready{answered.fd(), POLLIN, 0};
  // Bounds the wait to one second, so that the `recv` below finds something to report and does not
  // block.
  ASSERT_EQ(::poll(&ready, 1, 1000), 1);
  char byte;
  // Zero means an orderly end of input; a reset would give -1.
  EXPECT_EQ(::recv(answered.fd(), &byte, 1, 0), 0) << std::strerror(errno);
}

}  // namespace
