/*
 * Checks terminal sessions from creation to their end, with fakes standing in for the notification
 * sink, the recorder and the transfer controller. Bytes go in through the push methods, and the
 * tests look at what came of them in the output buffers, the snapshot, the control channel and the
 * fakes; finish then settles state, signal, recorder and permits. Tests on the SessionTest fixture
 * use an io_context that nothing runs, so whatever they expect must not depend on work posted to
 * it. The two tests that need the session's own executor to run, for a delayed report and for
 * waiting reads, start a kernel Runtime instead. A separate test covers the JSON form of
 * SessionInfo.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "tarno/core/terminal/session.hpp"
#include "tarno/json/json.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/platform/bytes.hpp"
#include "tarno/testing/co_assert.hpp"

namespace asio = boost::asio;
namespace terminal = tarno::core::terminal;
namespace stream = tarno::core::stream;
using tarno::core::notifications::parser::Signal;
using tarno::protocol::SessionInfo;
using tarno::protocol::SessionState;
using terminal::Session;
using namespace std::chrono_literals;

namespace {

// The view owns nothing, so the string must outlive its use. A temporary passed inside a push call
// lives until that call returns, which is enough for a callee that is done with the bytes by then.
tarno::ByteView bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

std::string text(const tarno::Bytes& b) { return {b.begin(), b.end()}; }

struct Submitted {
  std::string terminal_id, target;
  Signal signal;
};

// Signals can arrive from a Runtime worker while the test thread reads them, hence the mutex
// around both sides.
class FakeHub : public tarno::core::notifications::NotificationSink {
 public:
  void submit(const std::string& terminal_id, const std::string& target, Signal signal) override {
    std::lock_guard lk(mutex);
    got.push_back({terminal_id, target, std::move(signal)});
  }
  // Hands out a copy and leaves the list as it is, so counts add up over the whole test: a second
  // signal makes the size 2, not 1.
  std::vector<Submitted> taken() {
    std::lock_guard lk(mutex);
    return got;
  }
  std::mutex mutex;
  std::vector<Submitted> got;
};

struct RecorderLog {
  std::vector<std::size_t> output, error;
  // The outer optional tells whether finish was called, the inner one is the exit code it got. A
  // finish without a code is therefore different from no finish at all.
  std::optional<std::optional<std::int32_t>> finished;
};

// Writes into a log owned by the test, because the session drops its recorder on finish and the
// results must still be readable afterwards. Sizes are kept rather than bytes, which shows how the
// output was cut into pieces.
class FakeRecorder : public terminal::SessionRecorder {
 public:
  explicit FakeRecorder(RecorderLog& log, bool on = true) : log_(log), on_(on) {}
  bool recording() const override { return on_; }
  void output(tarno::ByteView b) override { log_.output.push_back(b.size()); }
  void error_output(tarno::ByteView b) override { log_.error.push_back(b.size()); }
  void finish(std::optional<std::int32_t> code) override { log_.finished = code; }

 private:
  RecorderLog& log_;
  bool on_;
};

// Keeps every "Z" out of the display and lets transfer "t1" send.
class FakeTransfers : public terminal::TransferController {
 public:
  tarno::Bytes feed(tarno::ByteView in) override {
    tarno::Bytes out;
    for (auto b : in)
      if (b != 'Z') out.push_back(b);
    return out;
  }
  void cancel() override { ++cancelled; }
  bool allows_outgoing(std::string_view id) override { return id == "t1"; }
  int cancelled = 0;
};

// Each test gets a fresh fixture, and sessions made within one test share its budget, which the
// budget test at the end depends on.
class SessionTest : public ::testing::Test {
 protected:
  Session::Created make(std::string target = "local",
                        tarno::protocol::SessionKind kind = tarno::protocol::SessionKind::terminal) {
    return Session::create(io.get_executor(), std::move(target), "This Mac", kind, "local", budget);
  }
  asio::io_context io;
  std::shared_ptr<stream::OutputBudget> budget = stream::OutputBudget::create();
};

// Reads from offset 0 with a limit of 16 MiB, far more than the tests using it push. The lock
// lasts until the end of the expression, by which time text has made its own copy.
std::string held(Session& s) { return text(s.output.lock()->read(0, 1 << 24).bytes); }

TEST_F(SessionTest, ANewSessionAndItsJson) {
  auto [session, rx] = make();
  const SessionInfo info = session->snapshot();
  // The id has the shape of a version 4 UUID: 36 characters with hyphens, and the version digit at
  // index 14, after 8 + 1 + 4 + 1 characters.
  EXPECT_EQ(info.id.size(), 36u);
  EXPECT_EQ(info.id[14], '4');
  EXPECT_EQ(info.state, SessionState::running);
  EXPECT_EQ(info.cols, 100);
  EXPECT_EQ(info.rows, 30);
  EXPECT_FALSE(info.idle);
  // Compares the exact text, so field order counts. An unset cwd or exit_code is written as null,
  // whereas an unset remote_session_key is left out.
  EXPECT_EQ(
      tarno::json::write(info),
      R"({"id":")" + info.id +
          R"(","target":"local","title":"This Mac","state":"running","cwd":null,"idle":false,"cols":100,"rows":30,"exit_code":null,"kind":"terminal"})");
  EXPECT_NE(
      Session::create(io.get_executor(), "local", "t", tarno::protocol::SessionKind::terminal, "local").session->id(),
      info.id);
  // Without a transfer controller no transfer id may send, not even the one FakeTransfers would
  // let through.
  EXPECT_FALSE(session->allows_transfer_input("t1"));
  EXPECT_EQ(session->stream_permits.available(), 2u);
}

TEST(SessionInfoJson, Reading) {
  const std::string base =
      R"("id":"a","target":"local","title":"T","state":"exited","idle":false,"cols":80,"rows":24,"kind":"terminal")";
  // Explicit nulls read as unset, and the unknown field "extra" is passed over instead of refused.
  auto full = tarno::json::read_text<SessionInfo>(
      "{" + base + R"(,"cwd":null,"exit_code":3,"title_message":null,"extra":1,"remote_session_key":"k"})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->state, SessionState::exited);
  EXPECT_EQ(full->exit_code, 3);
  EXPECT_EQ(full->remote_session_key, "k");
  EXPECT_EQ(full->cwd, std::nullopt);
  EXPECT_EQ(tarno::json::read_text<SessionInfo>(tarno::json::write(*full)), full);

  // Each text breaks one thing in otherwise valid input, and the error only has to contain the
  // given words. The replacements hit the first match in base: "80" is cols, and 70000 is above
  // the u16 limit of 65535.
  const struct {
    std::string text;
    std::string error;
  } refused[] = {
      {R"({"target":"local","title":"T","state":"running","idle":false,"cols":80,"rows":24,"kind":"terminal"})",
       "missing field `id`"},
      {"{" + std::string(base).replace(base.find("terminal"), 8, "k") + "}", "unknown variant"},
      {"{" + base + R"(,"id":"b"})", "duplicate field"},
      {"{" + std::string(base).replace(base.find("exited"), 6, "paused") + "}", "unknown variant"},
      {"{" + std::string(base).replace(base.find("80"), 2, "70000") + "}", "u16"},
  };
  for (const auto& c : refused) {
    auto r = tarno::json::read_text<SessionInfo>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
}

// A zero code is a normal close, a nonzero code is a disconnect with the code as its summary, and
// a missing code leaves the state disconnected with an empty summary.
TEST_F(SessionTest, FinishReportsTheEndToTheDesktop) {
  const struct {
    std::optional<std::int32_t> code;
    SessionState state;
    const char* kind;
    const char* title;
    const char* summary;
  } cases[] = {
      {0, SessionState::exited, "session_closed", "", ""},
      {2, SessionState::exited, "disconnected", "Tarno", "2"},
      {std::nullopt, SessionState::disconnected, "disconnected", "Tarno", ""},
  };
  for (const auto& c : cases) {
    auto [session, rx] = make();
    auto hub = std::make_shared<FakeHub>();
    session->bind_notifications(hub);
    RecorderLog log;
    *session->recorder.lock() = std::make_unique<FakeRecorder>(log);
    auto events = std::make_shared<tarno::core::events::ResourceEvents>();
    *session->events.lock() = events;
    session->finish(c.code);
    const auto info = session->snapshot();
    EXPECT_EQ(info.state, c.state);
    EXPECT_EQ(info.exit_code, c.code);
    EXPECT_FALSE(info.idle);
    const auto got = hub->taken();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].terminal_id, session->id());
    EXPECT_EQ(got[0].target, "local");
    EXPECT_EQ(got[0].signal, terminal::runtime_signal(c.kind, c.title, c.summary));
    EXPECT_TRUE(session->ended.is_cancelled());
    EXPECT_TRUE(session->finished_at.copy().has_value());
    // The expected value is wrapped so that the outer optional is set even when the code is
    // nullopt; a recorder that was never finished would fail here in that case too.
    EXPECT_EQ(log.finished, std::optional<std::optional<std::int32_t>>(c.code));
    EXPECT_FALSE(*session->recorder.lock());
    // One finish raises the sessions version exactly once, although it changes several things.
    EXPECT_EQ(events->versions().sessions, 1u);
  }
}

// Code 9 alone would be reported as a disconnect, as code 2 is above. Either a cancelled stop
// token or the state cancel_requested turns it into a plain close.
TEST_F(SessionTest, AnEndAskedForIsAnExpectedOne) {
  for (int variant = 0; variant < 2; ++variant) {
    auto [session, rx] = make();
    auto hub = std::make_shared<FakeHub>();
    session->bind_notifications(hub);
    if (variant == 0)
      session->stop.cancel();
    else
      session->info.lock()->state = SessionState::cancel_requested;
    session->finish(9);
    ASSERT_EQ(hub->taken().size(), 1u);
    EXPECT_EQ(hub->taken()[0].signal.kind, "session_closed");
  }
}

// With a remote session key, a lost connection is first reported as session_closed. The
// disconnected signal follows after kDisconnectGrace, unless stop is cancelled in the meantime.
// This needs a running executor, hence the Runtime.
TEST(SessionRemote, APersistentSessionIsReportedDisconnectedOnlyWhenNobodyClosesIt) {
  tarno::kernel::Runtime runtime({.workers = 2});
  for (bool closed : {true, false}) {
    auto [session, rx] =
        Session::create(runtime.executor(), "host-1", "srv", tarno::protocol::SessionKind::terminal, "srv");
    session->info.lock()->remote_session_key = "tmux:main";
    auto hub = std::make_shared<FakeHub>();
    session->bind_notifications(hub);
    session->finish(std::nullopt);
    ASSERT_EQ(hub->taken().size(), 1u);
    EXPECT_EQ(hub->taken()[0].signal.kind, "session_closed");
    // The coroutine uses the captures of a temporary lambda, which lives until this full
    // expression ends. That holds because run_until is called within the same expression and waits
    // for the coroutine.
    runtime.run_until([&]() -> asio::awaitable<void> {
      if (closed) {
        co_await tarno::kernel::sleep(1s);
        session->stop.cancel();
      }
      // Both variants wait for the grace time plus 500ms in total, since the second already slept
      // is taken off. Checking sooner could miss a late signal and let the closed variant pass
      // wrongly.
      co_await tarno::kernel::sleep(terminal::kDisconnectGrace + 500ms - (closed ? 1s : 0s));
    }());
    const auto got = hub->taken();
    if (closed) {
      EXPECT_EQ(got.size(), 1u);
    } else {
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[1].signal, terminal::runtime_signal("disconnected", "Tarno"));
    }
  }
}

// Neither the notification sequences nor the nonzero exit code gives a signal for a serial target,
// yet the escape bytes stay in the output unchanged.
TEST_F(SessionTest, SerialConsolesNeverNotify) {
  auto [session, rx] = make("serial:p1");
  auto hub = std::make_shared<FakeHub>();
  session->bind_notifications(hub);
  session->push(bytes("\x1b]9;hello\x07"));
  session->push_serial(bytes("\x1b]9;raw\x07"));
  session->finish(1);
  EXPECT_TRUE(hub->taken().empty());
  EXPECT_EQ(held(*session), "\x1b]9;hello\x07\x1b]9;raw\x07");
}

TEST_F(SessionTest, NotificationsWaitForAHubUpToSixtyFour) {
  auto [session, rx] = make();
  // One more than fits: n0 to n63 are kept in order and n64, the newest, is dropped.
  for (int i = 0; i < 65; ++i) session->push(bytes("\x1b]9;n" + std::to_string(i) + "\x07"));
  auto hub = std::make_shared<FakeHub>();
  session->bind_notifications(hub);
  auto got = hub->taken();
  ASSERT_EQ(got.size(), 64u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(got[i].signal.summary, "n" + std::to_string(i));
  EXPECT_TRUE(session->pending_notifications.lock()->empty());
  // With a hub bound, a signal goes straight through and no longer waits in the queue.
  session->push(bytes("\x1b]9;live\x07"));
  EXPECT_EQ(hub->taken().back().signal.summary, "live");
}

TEST_F(SessionTest, QueryRepliesAreOfferedAndDroppedWhenTheChannelIsFull) {
  auto [session, rx] = make();
  session->push(bytes("\x1b]99;i=q:p=?;\x1b\\"));
  auto reply = rx.try_recv();
  ASSERT_TRUE(reply);
  ASSERT_TRUE(std::holds_alternative<terminal::Input>(*reply));
  EXPECT_EQ(text(std::get<terminal::Input>(*reply).bytes), "\x1b]99;i=q:p=?;p=title,body,close,?:o=always\x1b\\");

  // The first reply has been taken out, so every slot is free again and this loop fills the
  // channel exactly.
  for (std::size_t i = 0; i < terminal::kControlSlots; ++i) ASSERT_TRUE(session->control.try_send(terminal::Close{}));
  // This same thread drains the channel further down, so a push that waited for a free slot would
  // hang the test.
  session->push(bytes("\x1b]99;i=q:p=?;\x1b\\"));  // must not wait
  std::size_t queued = 0;
  while (rx.try_recv()) ++queued;
  EXPECT_EQ(queued, terminal::kControlSlots);
}

TEST_F(SessionTest, ThePermitsGoBackAtTheEnd) {
  // Declared before the session, so the semaphore is still there when the session and any permits
  // it holds go away.
  tarno::kernel::Semaphore slots(4);
  auto [session, rx] = make();
  std::vector<tarno::kernel::Permit> held_permits;
  held_permits.push_back(*slots.try_acquire());
  session->hold_permits(std::move(held_permits));
  EXPECT_EQ(slots.available(), 3u);
  std::vector<tarno::kernel::Permit> more;
  // Takes the free count from 3 to 1; replacing the held permit then gives one back, which makes
  // 2.
  more.push_back(*slots.try_acquire_many(2));
  session->hold_permits(std::move(more));  // replaces, releasing the first
  EXPECT_EQ(slots.available(), 2u);
  session->finish(0);
  EXPECT_EQ(slots.available(), 4u);
  std::vector<tarno::kernel::Permit> late;
  late.push_back(*slots.try_acquire());
  session->hold_permits(std::move(late));  // an ended session keeps none
  EXPECT_EQ(slots.available(), 4u);
}

TEST_F(SessionTest, ShellReportsReachTheInfoAndAreAnnouncedOnlyWhenTheyChange) {
  auto [session, rx] = make();
  auto events = std::make_shared<tarno::core::events::ResourceEvents>();
  *session->events.lock() = events;
  session->bind_shell_history_token("tok");
  // Two reports in one push, a directory and a prompt, are announced together: the version goes to
  // 1, not 2.
  session->push(bytes("\x1b]7;file://local/tmp\x07\x1b]133;A\x07"));
  EXPECT_EQ(session->snapshot().cwd, "/tmp");
  EXPECT_TRUE(session->snapshot().idle);
  EXPECT_EQ(events->versions().sessions, 1u);
  session->push(bytes("plain output\r\n"));
  session->push({});
  EXPECT_EQ(events->versions().sessions, 1u);
  // The history report carries the token bound above. The running command also leaves the cwd
  // unset again, and the whole push counts as one more change.
  session->push(bytes("\x1b]633;TarnoHistory;tok;zsh;/h/.zh\x07\x1b]133;C\x07"));
  EXPECT_TRUE(session->shell_command_running());
  EXPECT_EQ(session->snapshot().cwd, std::nullopt);
  EXPECT_EQ(session->shell_history_source(), (stream::ShellHistory{stream::HistoryShell::zsh, "/h/.zh"}));
  EXPECT_EQ(events->versions().sessions, 2u);
}

TEST_F(SessionTest, EmptyPushChangesNothingAndWakesNobody) {
  auto [session, rx] = make();
  // Listening starts before the pushes, so a wake-up caused by either of them could not be missed.
  auto listener = session->output_changed.listen();
  session->push({});
  session->push_serial({});
  EXPECT_EQ(session->output.lock()->total(), 0u);
  asio::io_context local;
  bool woken = false;
  asio::co_spawn(
      local,
      [&]() -> asio::awaitable<void> {
        auto r = co_await tarno::kernel::with_timeout(50ms, listener.wait());
        woken = r.has_value();
      },
      asio::detached);
  // Returns once the coroutine has ended and no work is left, so woken is final when it is
  // checked.
  local.run();
  EXPECT_FALSE(woken);
}

TEST_F(SessionTest, ReadOutputGivesBytesGapsAndTheEnd) {
  auto [session, rx] = make();
  const std::string three_mib(3 << 20, 'o');
  // The cases share one session and run in order, each building on the output and state left by
  // those before it. After the large push the total is 5 + 3145728 = 3145733 bytes. A cursor of 0
  // then points at dropped output, so the read starts at the total minus the capacity and next
  // lies 2 bytes further.
  const struct {
    const char* what;
    std::function<void()> before;
    std::uint64_t cursor, most;
    std::string bytes;
    std::uint64_t next;
    bool gap, ended;
  } cases[] = {
      {"nothing yet", [] {}, 0, 10, "", 0, false, false},
      {"a first piece", [&] { session->push_serial(bytes("hello")); }, 0, 3, "hel", 3, false, false},
      {"the rest", [] {}, 3, 100, "lo", 5, false, false},
      {"past the end comes back to it", [] {}, 99, 100, "", 5, false, false},
      {"dropped output is a gap", [&] { session->push_serial(bytes(three_mib)); }, 0, 2, "oo",
       (5 + (3u << 20)) - stream::kStandardOutputCapacity + 2, true, false},
      {"the end, all read", [&] { session->finish(0); }, 5 + (3u << 20), 10, "", 5 + (3u << 20), false, true},
      {"output still held after the end", [] {}, 5 + (3u << 20) - 1, 10, "o", 5 + (3u << 20), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    const auto read = session->read_output(c.cursor, c.most);
    EXPECT_EQ(text(read.bytes), c.bytes);
    EXPECT_EQ(read.next, c.next);
    EXPECT_EQ(read.gap, c.gap);
    EXPECT_EQ(read.ended, c.ended);
  }
}

// The state is looked at before the output: one that ends between the two
// is seen running, so that its last output is read before its end is.
TEST_F(SessionTest, ARunningReadStillSeesOutputPushedJustBeforeTheEnd) {
  auto [session, rx] = make();
  std::optional<terminal::OutputChunk> read;
  std::thread reader;
  {
    // The read stops at the output, held here, having seen the state.
    auto held_output = session->output.lock();
    reader = std::thread([&, s = session] { read = s->read_output(0, 100); });
    // Gives the reader time to look at the state and reach the lock. Only a read that saw the
    // session running can come back with ended false.
    std::this_thread::sleep_for(100ms);
    held_output->push(bytes("LAST"));
    // The output is still locked here, so the reader gets it only after both the last bytes and
    // the end are in place.
    session->finish(0);
  }
  reader.join();
  ASSERT_TRUE(read);
  EXPECT_EQ(text(read->bytes), "LAST");
  EXPECT_FALSE(read->ended);
  // Cursor 4 is just past "LAST"; this second read looks at the state afresh and reports the end.
  EXPECT_TRUE(session->read_output(4, 100).ended);
}

// next_output gives true for new output and also for the end of the session, and false when the
// token is cancelled.
TEST(SessionOutput, NextOutputWaitsForOutputTheEndOrCancellation) {
  tarno::kernel::Runtime runtime({.workers = 2});
  const struct {
    const char* what;
    std::function<void(Session&, const tarno::kernel::CancellationToken&)> then;
    bool woken;
  } cases[] = {
      {"output", [](Session& s, auto&) { s.push_serial(bytes("x")); }, true},
      {"the end", [](Session& s, auto&) { s.finish(1); }, true},
      {"cancellation", [](Session&, const auto& cancel) { cancel.cancel(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [session, rx] =
        Session::create(runtime.executor(), "local", "t", tarno::protocol::SessionKind::terminal, "local");
    // Four bytes, so cursor 0 has output waiting and cursor 4 stands at the end.
    session->push_serial(bytes("seen"));
    const tarno::kernel::CancellationToken cancel;
    // Stays empty if the last wait times out, which keeps a hang apart from a wait that returned
    // false.
    std::optional<bool> woken;
    runtime.run_until([&, s = session]() -> asio::awaitable<void> {
      // Output already past the cursor needs no wait.
      auto at_once = co_await tarno::kernel::with_timeout(1s, s->next_output(0, cancel));
      EXPECT_TRUE(at_once && *at_once);
      // Nothing past the end yet: it waits.
      auto waited = co_await tarno::kernel::with_timeout(100ms, s->next_output(4, cancel));
      EXPECT_FALSE(waited);
      auto executor = co_await asio::this_coro::executor;
      // The trigger runs as its own coroutine because this one is about to suspend in next_output.
      // co_spawn is given the lambda itself, not its result, and so keeps the captures alive while
      // it runs.
      asio::co_spawn(
          executor,
          [&, s]() -> asio::awaitable<void> {
            // Lets the wait below begin first, so that the trigger has to wake it rather than be
            // found already done.
            co_await tarno::kernel::sleep(50ms);
            c.then(*s, cancel);
          },
          asio::detached);
      auto got = co_await tarno::kernel::with_timeout(5s, s->next_output(4, cancel));
      if (got) woken = *got;
    }());
    ASSERT_TRUE(woken);
    EXPECT_EQ(*woken, c.woken);
  }
}

// The controller sees the bytes before the buffer does, so what it swallows is never held.
// Finishing the session cancels the controller once.
TEST_F(SessionTest, OutputPassesTheTransferControllerFirst) {
  auto [session, rx] = make();
  auto transfers = std::make_shared<FakeTransfers>();
  *session->zmodem.lock() = transfers;
  session->push(bytes("aZbZc"));
  EXPECT_EQ(held(*session), "abc");
  EXPECT_TRUE(session->allows_transfer_input("t1"));
  EXPECT_FALSE(session->allows_transfer_input("t2"));
  session->finish(0);
  EXPECT_EQ(transfers->cancelled, 1);
}

TEST_F(SessionTest, RecorderScreenAndBufferGetTheSameBytes) {
  auto [session, rx] = make("host-1");
  RecorderLog log;
  *session->recorder.lock() = std::make_unique<FakeRecorder>(log);
  *session->screen.lock() = std::make_unique<terminal::Screen>(30, 100);
  const std::string big(40'000, 'x');
  session->push(bytes(big));
  // Output reaches the recorder in pieces of at most 16384 bytes: 40000 = 2 * 16384 + 7232.
  EXPECT_EQ(log.output, (std::vector<std::size_t>{16'384, 16'384, 7'232}));
  EXPECT_EQ(session->output.lock()->total(), 40'000u);
  EXPECT_NE((*session->screen.lock())->plain_text().find("xxxx"), std::string::npos);

  // Error output is cut the same way, 20000 = 16384 + 3616, but goes to its own buffer, so the
  // total of the normal output stays at 40000.
  session->push_execution_stderr(bytes(std::string(20'000, 'e')));
  EXPECT_EQ(log.error, (std::vector<std::size_t>{16'384, 3'616}));
  EXPECT_EQ(session->error_output.lock()->total(), 20'000u);
  EXPECT_EQ(session->output.lock()->total(), 40'000u);
}

// While recording() is false the recorder is passed over, but the session goes on holding output
// for its readers.
TEST_F(SessionTest, ARecorderThatLostEventsGetsNoMore) {
  auto [session, rx] = make("host-1");
  RecorderLog log;
  *session->recorder.lock() = std::make_unique<FakeRecorder>(log, false);
  session->push(bytes("abc"));
  EXPECT_TRUE(log.output.empty());
  EXPECT_EQ(held(*session), "abc");
}

// Pushes 400 MB in all, with the limit checked after each session. The lower bound of half the
// limit makes sure that staying within it does not come from throwing nearly everything away.
TEST_F(SessionTest, TwoHundredSessionsStayWithinTheBudget) {
  std::vector<std::shared_ptr<Session>> sessions;
  const std::string chunk(1'000'000, 'o');
  for (int i = 0; i < 200; ++i) {
    auto created = make();
    created.session->push(bytes(chunk));
    created.session->push(bytes(chunk));
    sessions.push_back(created.session);
    ASSERT_LE(budget->used(), stream::kOutputBudgetLimit);
  }
  EXPECT_GT(budget->used(), stream::kOutputBudgetLimit / 2);
  // Drops the last handles the test has on the sessions; their share of the budget must come back
  // with them, down to zero.
  sessions.clear();
  EXPECT_EQ(budget->used(), 0u);
}

}  // namespace
