// The wire gateway against a stand-in core over a real Unix socket pair:
// concurrent requests and their cancellation, the terminal methods' checks
// and errors, output streams under credit, and what a connection gives back
// when it ends. The sessions are real Session objects fed by the test.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "tarno/api/encoding.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/daemon/wire_gateway/gateway.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/platform/bytes.hpp"
#include "tarno/testing/eventually.hpp"
#include "tarno/testing/wire_client.hpp"

// GCC 12 misreads Asio's frame allocation when a coroutine's ramp is inlined
// into a test body; the new and delete do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using tarno::testing::eventually;

namespace asio = boost::asio;
namespace api = tarno::api;
namespace gw = tarno::daemon::wire_gateway;
namespace kernel = tarno::kernel;
namespace terminal = tarno::core::terminal;
namespace wire = tarno::wire;
using namespace std::chrono_literals;
using api::ErrorCode;
using tarno::protocol::RpcError;
using tarno::testing::WireClient;
using tarno::testing::WireError;

// The credential connect() puts in its hello, and the one value FakeService::admin_token_matches()
// accepts. Both sides read this constant, so a changed token still matches.
const std::string kAdmin = "admin-token";

// One control that passed all checks, with the session and generation it was sent for. Tests
// compare these fields with the request, so the generation must be stored as it came and not be
// normalised here.
struct Queued {
  std::string session;
  std::uint64_t generation = 0;
  terminal::Control control;
};

// Stands in for the core behind the gateway. Sessions come from add_session(), refusals from
// refuse() and transferring(), and what a request achieved is read back through queued(). Gateway
// coroutines run on the runtime's workers while the test thread changes this state, so the
// containers and transferring_ are touched under mutex_, and the flags used outside it are atomics
// or cancellation tokens.
class FakeService final : public gw::Service {
 public:
  explicit FakeService(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Returned by value, yet the shutdown test looks for the cancellation on the member `stop`.
  // Copies of the token therefore have to share one state.
  kernel::CancellationToken stop_token() const override { return stop; }
  bool admin_token_matches(std::string_view credential) const override { return credential == kAdmin; }

  // Takes mutex_ itself, so it must not be called with the mutex held: std::mutex is not
  // recursive.
  Result<std::shared_ptr<Session>> session(std::string_view id) override {
    std::lock_guard lk(mutex_);
    auto it = sessions_.find(std::string(id));
    if (it == sessions_.end()) return std::unexpected(RpcError("not_found", "Session not found"));
    return it->second;
  }

  // Looks the session up without taking mutex_, because session() locks it. An unknown id keeps
  // its not_found error; only a session that exists but is of another kind becomes invalid_input.
  Result<std::shared_ptr<Session>> interactive_terminal(std::string_view id) override {
    auto found = session(id);
    if (found && (*found)->kind() != tarno::protocol::SessionKind::terminal) {
      return std::unexpected(RpcError("invalid_input", "Expected an interactive terminal."));
    }
    return found;
  }

  // Compares with a single stored id, so one session at a time can be in transfer. A second call
  // of transferring() replaces the first.
  Result<void> require_idle_transfer(Session& s) override {
    std::lock_guard lk(mutex_);
    if (transferring_ == s.id()) return std::unexpected(RpcError("transfer_active", "ZMODEM is transferring"));
    return {};
  }

  // The last step of an accepted input or resize. With `hold` set it parks until `released` is
  // cancelled, which lets a test keep requests running for as long as it likes. After that it
  // either refuses or records the control; a refused control never shows up in queued().
  asio::awaitable<Result<void>> desktop_pty_control(std::shared_ptr<Session> s, std::uint64_t generation,
                                                    terminal::Control control) override {
    // Read once on entry: clearing `hold` later does not free a call that is already parked, it
    // only lets new calls through.
    if (hold) {
      ++holding;
      // Counts down in a destructor, so `holding` drops both when the call goes on and when its
      // coroutine is torn down in mid-wait. The cancellation tests rely on the second case: they
      // see `holding` reach 0 although `released` was never cancelled.
      struct Leave {
        std::atomic<int>& n;
        ~Leave() { --n; }
      } leave{holding};
      co_await released.cancelled();
    }
    // Locked only after the wait. A lock held across the co_await would block every other call on
    // the mutex and could be released on a different thread.
    std::lock_guard lk(mutex_);
    if (auto it = refusals_.find(s->id()); it != refusals_.end()) co_return std::unexpected(RpcError(it->second, "no"));
    queued_.push_back({s->id(), generation, std::move(control)});
    co_return Result<void>{};
  }

  // A new session of `kind`, its control receiver kept alive.
  std::shared_ptr<terminal::Session> add_session(
      tarno::protocol::SessionKind kind = tarno::protocol::SessionKind::terminal) {
    // The real Session hands back two halves: the session itself, which the gateway looks up by
    // id, and the receiver of its controls. Nothing reads the receiver here, since
    // desktop_pty_control() records controls in queued_ instead.
    auto created = terminal::Session::create(executor_, "local", "shell", kind, "");
    std::lock_guard lk(mutex_);
    sessions_[created.session->id()] = created.session;
    receivers_.push_back(std::move(created.control));
    return created.session;
  }

  // Holds for one session until the service goes away, and affects inputs and resizes alike. The
  // code is the core's own string; the gateway turns it into a wire code.
  void refuse(const std::string& session, std::string code) {
    std::lock_guard lk(mutex_);
    refusals_[session] = std::move(code);
  }
  void transferring(const std::string& session) {
    std::lock_guard lk(mutex_);
    transferring_ = session;
  }
  // Hands out a copy, so a caller can walk it without the lock while requests still add to the
  // original.
  std::vector<Queued> queued() {
    std::lock_guard lk(mutex_);
    return queued_;
  }

  // Cancelled by the gateway on a shutdown request and by TearDown() to end the connections that
  // are left.
  kernel::CancellationToken stop;
  // Set before the requests that are to be parked are sent; a request that got past the check
  // earlier is not caught.
  std::atomic<bool> hold{false};
  // How many calls are parked at this moment. Tests wait for an exact value here before they go
  // on, as that proves the requests were started and not merely sent.
  std::atomic<int> holding{0};
  // A gate for the parked calls: cancelling it lets all of them go on to be queued. It does not
  // stop them, despite being a cancellation token.
  kernel::CancellationToken released;

 private:
  asio::any_io_executor executor_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<terminal::Session>> sessions_;
  std::vector<kernel::Receiver<terminal::Control>> receivers_;
  std::map<std::string, std::string> refusals_;
  std::string transferring_;
  std::vector<Queued> queued_;
};

// Folds an outcome into an optional code, with nullopt for success, so that one table column can
// hold both expected errors and expected successes.
template <class Answer>
std::optional<ErrorCode> error_of(const api::Outcome<Answer>& outcome) {
  if (outcome) return std::nullopt;
  return outcome.error().code;
}

// An input of exactly `n` bytes. The content does not matter to these tests, only the length, the
// session and the generation; n = 0 gives the empty input that the method refuses.
api::TerminalInput input_of(const std::string& id, std::size_t n, std::uint64_t generation = 0) {
  return {id, generation, tarno::Bytes(n, 'x')};
}

// Each test gets its own runtime, service, gateway and semaphores, so permits and rate windows
// start fresh. connect() yields a client past its hello; call(), open() and chunk() then each read
// the very next frame, which means a test must know the order of what it is sent. The runtime is
// declared first and so destroyed last, after the objects that use its executor.
class WireGatewayTest : public ::testing::Test {
 protected:
  // A connection served by the gateway; the client has not said hello yet.
  WireClient connect_raw() {
    // Two connected ends of one socket: fds[0] goes to the gateway and fds[1] to the client. No
    // file system path is involved, and the peer the gateway sees is the test process itself.
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    // The runtime has two workers. Socket and serve task share this strand, so the handlers of one
    // connection do not run at the same time.
    auto strand = asio::make_strand(runtime.executor());
    tarno::daemon::UnixSocket socket(strand, asio::local::stream_protocol(), fds[0]);
    // The permit moves into serve(), so it is held for the length of the connection.
    // AClosedConnectionGivesEverythingBack expects all 32 back at the end.
    auto permit = connections.try_acquire();
    if (!permit) throw std::runtime_error("no connection permit");
    // Counted before the task is spawned. If the task counted itself, TearDown() could see 0 while
    // a connection was about to start and let the fixture be destroyed under it.
    ++serving;
    auto task = gw::serve(std::move(socket), std::move(*permit), gateway, service, streams);
    // The completion handler captures `this` and ignores the exception, so a serve() that throws
    // looks to the test like a connection that ended.
    asio::co_spawn(strand, std::move(task), [this](std::exception_ptr) { --serving; });
    return WireClient::adopt(fds[1]);
  }

  WireClient connect(wire::Codec codec = wire::Codec::compact) {
    auto client = connect_raw();
    auto reply = client.hello(kAdmin, {.codec = codec});
    EXPECT_TRUE(reply && *reply == wire::HelloReply::accepted);
    return client;
  }

  // Sends one request and reads its answer.
  template <class Answer, class Request>
  api::Outcome<Answer> call(WireClient& client, std::uint32_t id, const Request& request) {
    // Reads the next response whatever its id and then checks the id, so no other answer may be
    // outstanding on this client. With requests in flight, read the responses one by one instead.
    EXPECT_TRUE(client.send_request(id, request));
    auto response = client.read_response<Answer>();
    if (!response) {
      ADD_FAILURE() << "no response: " << response.error().message;
      // The failure is already recorded; the default error only gives the caller something to
      // return, so that the test can run on without touching a missing response.
      return std::unexpected(api::ApiError{});
    }
    EXPECT_EQ(response->first.id, id);
    return std::move(response->second);
  }

  // Opens a stream and reads the acceptance.
  void open(WireClient& client, std::uint32_t id, const std::string& session, std::uint64_t cursor = 0) {
    // The ASSERT macros leave only this helper, not the calling test. A failed open is reported
    // here and the test goes on to its next line.
    ASSERT_TRUE(client.send_open(id, {session, cursor}));
    auto accepted = client.read_frame();
    ASSERT_TRUE(accepted) << accepted.error().message;
    EXPECT_EQ(accepted->kind, wire::FrameKind::open);
    EXPECT_EQ(accepted->id, id);
    EXPECT_TRUE(accepted->payload.empty());
  }

  // The chunk of the next frame, which must be a data frame of `id`.
  std::optional<api::TerminalOutputChunk> chunk(WireClient& client, std::uint32_t id) {
    // Decodes with the codec the client said hello with, so the same helper serves compact and
    // JSON connections. It sends no credit; the test grants that itself.
    auto frame = client.read_frame();
    if (!frame) {
      ADD_FAILURE() << frame.error().message;
      return std::nullopt;
    }
    EXPECT_EQ(frame->kind, wire::FrameKind::data);
    EXPECT_EQ(frame->id, id);
    auto decoded = wire::decode<api::TerminalOutputChunk>(client.codec(), frame->payload);
    if (!decoded) ADD_FAILURE() << decoded.error().message;
    return decoded ? std::optional(std::move(*decoded)) : std::nullopt;
  }

  // True only if the wait ran out. A connection that closed is not silent, and a frame that does
  // arrive is consumed and lost, so a false result should end the test's reading.
  static bool silent(WireClient& client, std::chrono::milliseconds quiet = 300ms) {
    auto frame = client.read_frame(quiet);
    return !frame && frame.error().kind == WireError::Kind::timeout;
  }

  // Ends whatever the test left open: `stop` for the connections, `released` for calls still
  // parked. The wait is needed because the serve tasks' handlers write to `serving`, a member that
  // is gone once the fixture is destroyed.
  void TearDown() override {
    service->stop.cancel();
    service->released.cancel();
    EXPECT_TRUE(eventually([&] { return serving == 0; }));
  }

  kernel::Runtime runtime{kernel::Runtime::Options{.workers = 2}};
  std::shared_ptr<FakeService> service = std::make_shared<FakeService>(runtime.executor());
  std::shared_ptr<gw::Gateway> gateway = std::make_shared<gw::Gateway>(::getuid());
  // Handed to serve() at connect time. A test that wants another limit must replace the pointer
  // before its first connect(), as the shared limit test does.
  std::shared_ptr<kernel::Semaphore> streams = std::make_shared<kernel::Semaphore>(128);
  kernel::Semaphore connections{32};
  std::atomic<int> serving{0};
};

// ---- Requests ----

TEST_F(WireGatewayTest, SixtyFourRequestsRunAtOnceAndTheNextIsRefusedUnrun) {
  auto session = service->add_session();
  service->hold = true;
  auto client = connect();
  // No answer is read in between, so all 64 are unfinished together. Waiting for `holding` to be
  // exactly 64 makes sure that none is still on its way when the 65th is sent.
  for (std::uint32_t id = 1; id <= 64; ++id) ASSERT_TRUE(client.send_request(id, input_of(session->id(), 1)));
  ASSERT_TRUE(eventually([&] { return service->holding == 64; }));

  // The refusal arrives while the other 64 are still parked, so it does not wait for a place. That
  // it never ran shows at the end: 64 controls are queued, not 65.
  auto refused = call<api::ControlAck>(client, 65, input_of(session->id(), 1));
  ASSERT_EQ(error_of(refused), ErrorCode::resource_limit);
  EXPECT_EQ(refused.error().retry, api::Retry::never());
  EXPECT_EQ(refused.error().trace_id.size(), 36u);

  service->released.cancel();
  std::set<std::uint32_t> answered;
  // Parked requests may finish in any order, hence a set. 64 distinct ids with smallest 1 and
  // largest 64 can only be 1 to 64, each answered once.
  for (int i = 0; i < 64; ++i) {
    auto response = client.read_response<api::ControlAck>();
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_TRUE(response->second.has_value());
    answered.insert(response->first.id);
  }
  EXPECT_EQ(answered.size(), 64u);
  EXPECT_EQ(*answered.begin(), 1u);
  EXPECT_EQ(*answered.rbegin(), 64u);
  EXPECT_EQ(service->queued().size(), 64u);
}

TEST_F(WireGatewayTest, ARequestIdStillRunningClosesTheConnectionAndIsFreeOnceAnswered) {
  auto session = service->add_session();
  {
    // An id used twice in turn is fine, because call() reads the first answer before it sends
    // again. These two inputs are the 2 that the last line of the test counts.
    auto client = connect();
    EXPECT_TRUE(call<api::ControlAck>(client, 7, input_of(session->id(), 1)).has_value());
    EXPECT_TRUE(call<api::ControlAck>(client, 7, input_of(session->id(), 1)).has_value());
  }
  service->hold = true;
  auto client = connect();
  ASSERT_TRUE(client.send_request(7, input_of(session->id(), 1)));
  ASSERT_TRUE(eventually([&] { return service->holding == 1; }));
  // Another method under the same id, so it is the id alone that clashes. The status would
  // otherwise be answered at once, even while the input is parked.
  ASSERT_TRUE(client.send_request(7, api::CoreStatus{}));
  EXPECT_TRUE(client.wait_closed());
  // The closed connection's request was let go without being queued.
  EXPECT_TRUE(eventually([&] { return service->holding == 0; }));
  EXPECT_EQ(service->queued().size(), 2u);
}

TEST_F(WireGatewayTest, ACancelledRequestEndsWithoutAnAnswer) {
  auto session = service->add_session();
  service->hold = true;
  auto client = connect();
  ASSERT_TRUE(client.send_request(3, input_of(session->id(), 1)));
  ASSERT_TRUE(eventually([&] { return service->holding == 1; }));
  // Sent on the bulk lane, which must not keep the cancel from finding its request: the id
  // decides.
  ASSERT_TRUE(client.send_cancel(3, wire::Lane::bulk));
  // `released` is untouched, so the count can fall only because the parked coroutine was torn
  // down. It never reaches the line that queues the control.
  ASSERT_TRUE(eventually([&] { return service->holding == 0; }));
  // The next answer is the status's: nothing came for the cancelled one.
  auto status = call<api::CoreStatusInfo>(client, 4, api::CoreStatus{});
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(service->queued().empty());
  // Its id is free again.
  service->hold = false;
  EXPECT_TRUE(call<api::ControlAck>(client, 3, input_of(session->id(), 1)).has_value());
}

// Frames sent in one write, as a client that types fast sends them.
tarno::Bytes one_write(const std::vector<std::pair<std::uint32_t, tarno::Bytes>>& requests,
                       std::optional<std::uint32_t> cancel = std::nullopt) {
  // encode_frame() appends, so the frames lie back to back in the order given, with the cancel
  // last. Sent through send_raw(), they can be read by the gateway together, before it has started
  // on the first.
  tarno::Bytes out;
  for (const auto& [id, payload] : requests) {
    EXPECT_TRUE(wire::encode_frame({wire::FrameKind::request, wire::Lane::interactive, id, payload}, out));
  }
  if (cancel) {
    EXPECT_TRUE(wire::encode_frame({wire::FrameKind::cancel, wire::Lane::interactive, *cancel, {}}, out));
  }
  return out;
}

TEST_F(WireGatewayTest, AnswersThatNeedNoWaitingKeepTheOrderOfTheirRequests) {
  auto session = service->add_session();
  auto client = connect();
  // Inputs, whose controls are queued, among answers known at once: a
  // status, a refusal of the method and a refusal of the core.
  const auto compact = wire::Codec::compact;
  std::vector<std::pair<std::uint32_t, tarno::Bytes>> requests;
  for (std::uint32_t id = 1; id <= 24; ++id) {
    // The ids 1 to 24 fall into four groups of six: 1, 5, 9 and so on are valid inputs, 2, 6, 10
    // are empty inputs, 3, 7, 11 name an unknown session, and 4, 8, 12 ask for the status. Only
    // the first group queues a control, which gives the 6 counted below. Six status requests also
    // stay under the rate window of 20.
    switch (id % 4) {
      case 0:
        requests.emplace_back(id, wire::request_payload(compact, api::CoreStatus{}));
        break;
      case 1:
        requests.emplace_back(id, wire::request_payload(compact, input_of(session->id(), 1)));
        break;
      case 2:
        requests.emplace_back(id, wire::request_payload(compact, input_of(session->id(), 0)));
        break;
      default:
        requests.emplace_back(id, wire::request_payload(compact, input_of("no-such-session", 1)));
    }
  }
  ASSERT_TRUE(client.send_raw(one_write(requests)));
  // Answers are read in arrival order and compared with the sending order, refusals included. A
  // client may depend on this for requests that do not wait.
  for (std::uint32_t id = 1; id <= 24; ++id) {
    auto response = client.read_frame();
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->kind, wire::FrameKind::response);
    ASSERT_EQ(response->id, id);
  }
  ASSERT_EQ(service->queued().size(), 6u);
  for (const Queued& queued : service->queued()) EXPECT_EQ(queued.session, session->id());
}

TEST_F(WireGatewayTest, ACancelRightBehindItsRequestStopsItBeforeItsControlIsQueued) {
  auto session = service->add_session();
  auto client = connect();
  const auto compact = wire::Codec::compact;
  // The wire carries request 7, request 8, then the cancel of 7. Nothing is parked here, so the
  // cancel has to take effect between reading request 7 and queueing its control.
  ASSERT_TRUE(client.send_raw(one_write({{7, wire::request_payload(compact, input_of(session->id(), 1))},
                                         {8, wire::request_payload(compact, api::CoreStatus{})}},
                                        7)));
  // The status is the only answer, and the input never reached the session.
  auto status = client.read_response<api::CoreStatusInfo>();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->first.id, 8u);
  EXPECT_TRUE(silent(client));
  EXPECT_TRUE(service->queued().empty());
  // Its id is free again.
  EXPECT_TRUE(call<api::ControlAck>(client, 7, input_of(session->id(), 1)).has_value());
}

TEST_F(WireGatewayTest, AResponseTravelsOnTheRequestsLane) {
  auto client = connect();
  // The background lane is named explicitly and has to come back in the answer's header together
  // with the id.
  ASSERT_TRUE(client.send_request(11, api::CoreStatus{}, wire::Lane::background));
  auto response = client.read_response<api::CoreStatusInfo>();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->first.lane, wire::Lane::background);
  EXPECT_EQ(response->first.id, 11u);
  EXPECT_EQ(response->second->version, "0.4.0");
}

TEST_F(WireGatewayTest, TerminalInputIsBoundedAndReachesTheSession) {
  auto session = service->add_session();
  auto execution = service->add_session(tarno::protocol::SessionKind::execution);
  auto client = connect();
  // Five refusals, then two successes. 32,768 bytes is the largest input and 32,769 the first one
  // refused. An empty id is invalid_request and not not_found, so it is checked before the lookup.
  // The core's invalid_input for the execution session reaches the client as invalid_request.
  struct Case {
    api::TerminalInput input;
    std::optional<ErrorCode> error;
  } cases[] = {
      {input_of(session->id(), 0), ErrorCode::invalid_request},
      {input_of(session->id(), 32'769), ErrorCode::invalid_request},
      {input_of("", 1), ErrorCode::invalid_request},
      {input_of("no-such-session", 1), ErrorCode::not_found},
      {input_of(execution->id(), 1), ErrorCode::invalid_request},
      {input_of(session->id(), 32'768, 9), std::nullopt},
      {input_of(session->id(), 1, 10), std::nullopt},
  };
  std::uint32_t id = 1;
  for (const Case& c : cases) {
    auto outcome = call<api::ControlAck>(client, id++, c.input);
    EXPECT_EQ(error_of(outcome), c.error) << c.input.id << " " << c.input.data.size();
  }
  const auto queued = service->queued();
  // Only the two successes got this far, in the order sent: generation 9 with the full 32,768
  // bytes, then generation 10. The generation is passed on untouched.
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].session, session->id());
  EXPECT_EQ(queued[0].generation, 9u);
  ASSERT_TRUE(std::holds_alternative<terminal::Input>(queued[0].control));
  EXPECT_EQ(std::get<terminal::Input>(queued[0].control).bytes.size(), 32'768u);
  EXPECT_EQ(queued[1].generation, 10u);
}

TEST_F(WireGatewayTest, TerminalResizeIsClampedIntoTwoToOneThousand) {
  auto session = service->add_session();
  auto client = connect();
  // Out of range sizes are not refused but moved to the nearest bound: 1 by 5000 becomes 2 by
  // 1000. The second case takes the extremes of 16 bits, and the last one shows that the bounds
  // themselves pass unchanged.
  struct Case {
    std::uint16_t cols, rows, want_cols, want_rows;
  } cases[] = {{1, 5000, 2, 1000}, {0, 65535, 2, 1000}, {80, 24, 80, 24}, {1000, 2, 1000, 2}};
  std::uint32_t id = 1;
  for (const Case& c : cases) {
    EXPECT_TRUE(call<api::ControlAck>(client, id++, api::TerminalResize{session->id(), 4, c.cols, c.rows}));
  }
  const auto queued = service->queued();
  ASSERT_EQ(queued.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& resize = std::get<terminal::Resize>(queued[i].control);
    EXPECT_EQ(resize.cols, cases[i].want_cols) << i;
    EXPECT_EQ(resize.rows, cases[i].want_rows) << i;
    EXPECT_EQ(queued[i].generation, 4u);
  }
}

TEST_F(WireGatewayTest, RefusalsOfTheCoreBecomeTheirWireCodes) {
  auto client = connect();
  // Several codes change their name on the way: session_ended becomes disconnected, busy becomes
  // resource_busy, and terminal_busy has no wire code of its own here and ends up as internal.
  // Each case has a new session, as a refusal stays with its session.
  struct Case {
    const char* code;
    ErrorCode want;
  } cases[] = {
      {"control_required", ErrorCode::control_required},
      {"permission_denied", ErrorCode::permission_denied},
      {"terminal_busy", ErrorCode::internal},
      {"session_ended", ErrorCode::disconnected},
      {"busy", ErrorCode::resource_busy},
      {"not_found", ErrorCode::not_found},
  };
  std::uint32_t id = 1;
  for (const Case& c : cases) {
    auto session = service->add_session();
    service->refuse(session->id(), c.code);
    auto outcome = call<api::ControlAck>(client, id++, input_of(session->id(), 1));
    EXPECT_EQ(error_of(outcome), c.want) << c.code;
    // This code alone is checked for parameters: the client learns why it was denied, not just
    // that it was.
    if (c.want == ErrorCode::permission_denied) {
      EXPECT_EQ(outcome.error().params, api::ErrorParams(api::DenialReason::missing_grant));
    }
  }
  auto busy = service->add_session();
  service->transferring(busy->id());
  // The transfer_active of require_idle_transfer() arrives as resource_busy, the same wire code as
  // busy.
  EXPECT_EQ(error_of(call<api::ControlAck>(client, id++, input_of(busy->id(), 1))), ErrorCode::resource_busy);
  // Resizes are not held back by a transfer.
  EXPECT_TRUE(call<api::ControlAck>(client, id++, api::TerminalResize{busy->id(), 0, 80, 24}));
}

TEST_F(WireGatewayTest, TheRateWindowHoldsForAllConnectionsTogether) {
  auto first = connect();
  auto second = connect();
  std::uint32_t id = 1;
  // Ten status calls on each connection. Either one alone is far below the limit, so the refusal
  // of the 21st shows that the window is shared through the Gateway object. The calls have to fit
  // into one second, or the window would have moved on.
  for (int i = 0; i < 20; ++i) {
    auto& client = i % 2 ? second : first;
    ASSERT_TRUE(call<api::CoreStatusInfo>(client, id++, api::CoreStatus{}).has_value()) << i;
  }
  const auto refused = call<api::CoreStatusInfo>(first, id++, api::CoreStatus{});
  ASSERT_EQ(error_of(refused), ErrorCode::rate_limited);
  EXPECT_EQ(refused.error().retry, api::Retry::after_millis(1000));
  // Other methods have windows of their own.
  auto session = service->add_session();
  EXPECT_TRUE(call<api::ControlAck>(second, id++, input_of(session->id(), 1)).has_value());
  // A little more than the 1000 ms the refusal told the client to wait.
  std::this_thread::sleep_for(1100ms);
  EXPECT_TRUE(call<api::CoreStatusInfo>(second, id++, api::CoreStatus{}).has_value());
}

TEST_F(WireGatewayTest, JsonConnectionsAnswerInJson) {
  auto client = connect(wire::Codec::json);
  // Two bytes of method number, high byte first, then the arguments as JSON. Method 1 takes none,
  // hence the empty array. The method number stays binary on a JSON connection as well.
  const tarno::Bytes request = {0, 1, '[', ']'};
  ASSERT_TRUE(client.send_frame({wire::FrameKind::request, wire::Lane::interactive, 5, request}));
  auto frame = client.read_frame();
  ASSERT_TRUE(frame);
  const std::string text(frame->payload.begin(), frame->payload.end());
  EXPECT_EQ(text, R"({"Ok":{"version":"0.4.0","pid":)" + std::to_string(::getpid()) + "}}");
  // A compact record on a JSON connection does not decode.
  const tarno::Bytes compact = {0, 4, 1, 's', 0, 80, 24};
  ASSERT_TRUE(client.send_frame({wire::FrameKind::request, wire::Lane::interactive, 6, compact}));
  auto refused = client.read_response<api::ControlAck>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(error_of(refused->second), ErrorCode::invalid_request);
}

TEST_F(WireGatewayTest, ShutdownIsAnsweredThenStopsTheCore) {
  auto other = connect();
  auto client = connect();
  // The acknowledgement must be read before the connections are seen to close. `other` never sent
  // a request and is closed all the same, since the stop is for the whole core.
  EXPECT_TRUE(call<api::ControlAck>(client, 1, api::CoreShutdown{}).has_value());
  EXPECT_TRUE(eventually([&] { return service->stop.is_cancelled(); }));
  EXPECT_TRUE(client.wait_closed());
  EXPECT_TRUE(other.wait_closed());
}

TEST_F(WireGatewayTest, FramesAClientMayNotSendCloseTheConnection) {
  // Four kinds that this client may not send after its hello, and two values cast from plain
  // numbers. Each closes the connection, so every kind needs a client of its own.
  const wire::FrameKind kinds[] = {wire::FrameKind::hello,          wire::FrameKind::response,
                                   wire::FrameKind::data,           wire::FrameKind::close,
                                   static_cast<wire::FrameKind>(9), static_cast<wire::FrameKind>(10)};
  for (auto kind : kinds) {
    auto client = connect();
    ASSERT_TRUE(client.send_frame({kind, wire::Lane::interactive, 1, {}}));
    EXPECT_TRUE(client.wait_closed()) << static_cast<int>(kind);
  }
  struct Bad {
    const char* what;
    wire::Frame frame;
  } bad[] = {
      {"request id 0", {wire::FrameKind::request, wire::Lane::interactive, 0, {}}},
      {"cancel id 0", {wire::FrameKind::cancel, wire::Lane::interactive, 0, {}}},
  };
  for (const Bad& b : bad) {
    auto client = connect();
    ASSERT_TRUE(client.send_frame(b.frame));
    EXPECT_TRUE(client.wait_closed()) << b.what;
  }
  auto client = connect();
  // The id is not 0, so it is the payload alone that makes this cancel unacceptable.
  const tarno::Bytes payload = {1};
  ASSERT_TRUE(client.send_frame({wire::FrameKind::cancel, wire::Lane::interactive, 4, payload}));
  EXPECT_TRUE(client.wait_closed());
}

// ---- Output streams ----

TEST_F(WireGatewayTest, NothingFlowsBeforeCreditAndCreditBuysWholeChunks) {
  for (auto codec : {wire::Codec::compact, wire::Codec::json}) {
    // The largest chunk of output bytes for each codec. Credit is not counted in these bytes: one
    // chunk costs a full 65,536 whether it carries 32,768 or 12,288.
    const std::size_t most = codec == wire::Codec::json ? 12'288 : 32'768;
    auto session = service->add_session();
    // More than the three chunks asked for (3 × 32,768 = 98,304), so each silence below means that
    // credit ran out and not output. The factor 7 is odd, so the bytes run through all 256 values.
    tarno::Bytes output(200'000);
    for (std::size_t i = 0; i < output.size(); ++i) output[i] = static_cast<std::uint8_t>(i * 7);
    session->push_serial(output);

    auto client = connect(codec);
    open(client, 2, session->id());
    EXPECT_TRUE(silent(client));
    // Two units of 65,536, therefore exactly two chunks. The compact cursors are 32,768 and
    // 65,536; the single unit granted later brings 98,304.
    ASSERT_TRUE(client.send_credit(2, 131'072));
    std::uint64_t cursor = 0;
    for (int i = 0; i < 2; ++i) {
      auto got = chunk(client, 2);
      ASSERT_TRUE(got);
      ASSERT_EQ(got->data.size(), most);
      EXPECT_FALSE(got->gap);
      EXPECT_TRUE(std::equal(got->data.begin(), got->data.end(), output.begin() + static_cast<std::ptrdiff_t>(cursor)));
      cursor += most;
      EXPECT_EQ(got->cursor, cursor);
    }
    EXPECT_TRUE(silent(client));
    ASSERT_TRUE(client.send_credit(2, 65'536));
    auto third = chunk(client, 2);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->cursor, cursor + most);
    EXPECT_TRUE(silent(client));
  }
}

TEST_F(WireGatewayTest, BadCreditClosesTheConnectionAndCreditForNoStreamIsIgnored) {
  // The payload is a 32-bit number, high byte first. 0xFFFF is one short of a unit, and 0x410000
  // is 65 units where 64 is the ceiling. The lane case carries a valid amount of one unit, so only
  // its lane is wrong.
  struct Case {
    const char* what;
    wire::Lane lane;
    tarno::Bytes payload;
  } cases[] = {
      {"65,535", wire::Lane::interactive, {0, 0, 0xFF, 0xFF}},
      {"zero", wire::Lane::interactive, {0, 0, 0, 0}},
      {"three bytes", wire::Lane::interactive, {0, 1, 0}},
      {"lane 1", wire::Lane::bulk, {0, 1, 0, 0}},
      {"one unit too many", wire::Lane::interactive, {0, 0x41, 0, 0}},
  };
  for (const Case& c : cases) {
    auto session = service->add_session();
    auto client = connect();
    open(client, 2, session->id());
    ASSERT_TRUE(client.send_frame({wire::FrameKind::credit, c.lane, 2, c.payload}));
    EXPECT_TRUE(client.wait_closed()) << c.what;
  }

  auto session = service->add_session();
  auto client = connect();
  open(client, 2, session->id());
  // The ceiling counts what is granted and not yet used.
  ASSERT_TRUE(client.send_credit(2, 4'194'304));
  ASSERT_TRUE(client.send_credit(9, 65'536));
  // An answer proves that the credit for stream 9, which was never opened, did not close the
  // connection.
  EXPECT_TRUE(call<api::CoreStatusInfo>(client, 1, api::CoreStatus{}).has_value());
  ASSERT_TRUE(client.send_credit(2, 65'536));
  EXPECT_TRUE(client.wait_closed());
}

TEST_F(WireGatewayTest, AnEndedSessionDeliversItsRestThenClosesWithSuccess) {
  auto session = service->add_session();
  const tarno::Bytes output(40'000, 'o');
  session->push_serial(output);
  auto client = connect();
  open(client, 8, session->id());
  ASSERT_TRUE(client.send_credit(8, 65'536));
  auto first = chunk(client, 8);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data.size(), 32'768u);
  // Output keeps coming to an armed stream that waits.
  session->finish(0);
  EXPECT_TRUE(silent(client));
  // One unit would do for the rest. The cursor of 40,000 shows that nothing was dropped before the
  // close frame.
  ASSERT_TRUE(client.send_credit(8, 131'072));
  auto rest = chunk(client, 8);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->cursor, 40'000u);
  auto closed = client.read_close();
  ASSERT_TRUE(closed) << closed.error().message;
  EXPECT_EQ(closed->first.id, 8u);
  EXPECT_TRUE(closed->second.has_value());
  // The stream's permits are back.
  EXPECT_TRUE(eventually([&] { return session->stream_permits.available() == 2 && streams->available() == 128; }));
  EXPECT_TRUE(call<api::CoreStatusInfo>(client, 1, api::CoreStatus{}).has_value());
}

TEST_F(WireGatewayTest, AnArmedStreamWakesOnNewOutput) {
  auto session = service->add_session();
  auto client = connect();
  open(client, 4, session->id());
  ASSERT_TRUE(client.send_credit(4, 65'536));
  // The stream has credit but nothing to send, so it waits on the session. The output pushed next
  // has to wake it without another frame from the client.
  EXPECT_TRUE(silent(client));
  const tarno::Bytes hi = {'h', 'i'};
  session->push_serial(hi);
  auto got = chunk(client, 4);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, hi);
  EXPECT_EQ(got->cursor, 2u);
}

TEST_F(WireGatewayTest, AReaderOlderThanTheRetainedOutputSeesAGapFirst) {
  auto session = service->add_session();
  const tarno::Bytes mib(1 << 20, 'g');
  // Three MiB go in and the reader asks for position 0. Its first chunk ends at 1,048,576 +
  // 32,768, so it started at 1 MiB: the last 2 MiB were still held. The gap is flagged once, on
  // the chunk that follows the hole.
  for (int i = 0; i < 3; ++i) session->push_serial(mib);
  auto client = connect();
  open(client, 1, session->id(), 0);
  ASSERT_TRUE(client.send_credit(1, 131'072));
  auto first = chunk(client, 1);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->gap);
  EXPECT_EQ(first->cursor, (1u << 20) + 32'768u);
  auto second = chunk(client, 1);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->gap);
}

TEST_F(WireGatewayTest, RefusedOpensAnswerWithACloseFrame) {
  auto session = service->add_session();
  auto client = connect();
  // These two streams use up both permits of the session, which the first case below depends on.
  open(client, 1, session->id());
  open(client, 2, session->id());
  // Bad opens end in a close frame with an error and leave the connection up, unlike bad credit.
  // The lane case names the full session and still gets invalid_request, so the frame is checked
  // before the permits. Method 3 exists but is no stream and method 6 is unknown, hence the
  // different codes.
  struct Case {
    const char* what;
    wire::Lane lane;
    tarno::Bytes payload;
    ErrorCode want;
  } cases[] = {
      {"third attachment", wire::Lane::interactive,
       wire::request_payload(wire::Codec::compact, api::TerminalOutput{session->id(), 0}), ErrorCode::resource_limit},
      {"unknown session", wire::Lane::interactive,
       wire::request_payload(wire::Codec::compact, api::TerminalOutput{"nope", 0}), ErrorCode::not_found},
      {"empty id", wire::Lane::interactive, wire::request_payload(wire::Codec::compact, api::TerminalOutput{"", 0}),
       ErrorCode::invalid_request},
      {"lane 1", wire::Lane::bulk, wire::request_payload(wire::Codec::compact, api::TerminalOutput{session->id(), 0}),
       ErrorCode::invalid_request},
      {"short payload", wire::Lane::interactive, {0}, ErrorCode::invalid_request},
      {"method 3", wire::Lane::interactive, {0, 3}, ErrorCode::invalid_request},
      {"method 6", wire::Lane::interactive, {0, 6}, ErrorCode::method_not_found},
      {"bad record", wire::Lane::interactive, {0, 5, 0xFF}, ErrorCode::invalid_request},
  };
  std::uint32_t id = 10;
  for (const Case& c : cases) {
    ASSERT_TRUE(client.send_frame({wire::FrameKind::open, c.lane, id, c.payload}));
    auto closed = client.read_close();
    ASSERT_TRUE(closed) << c.what << ": " << closed.error().message;
    EXPECT_EQ(closed->first.id, id) << c.what;
    EXPECT_EQ(error_of(closed->second), c.want) << c.what;
    ++id;
  }
  // 128 less the two open streams: none of the refused opens kept a permit.
  EXPECT_EQ(streams->available(), 126u);
}

TEST_F(WireGatewayTest, TheSharedStreamLimitRefusesAndGivesTheAttachmentBack) {
  // Must come before connect(), which passes the pointer on to serve().
  streams = std::make_shared<kernel::Semaphore>(1);
  auto first = service->add_session();
  auto second = service->add_session();
  auto client = connect();
  open(client, 1, first->id());
  ASSERT_TRUE(client.send_open(2, {second->id(), 0}));
  auto closed = client.read_close();
  ASSERT_TRUE(closed);
  EXPECT_EQ(error_of(closed->second), ErrorCode::resource_limit);
  // The second session had a place of its own free and the shared semaphore did not. A permit
  // taken from the session on the way has to be returned, or it would lose one of its 2 with each
  // refusal.
  EXPECT_EQ(second->stream_permits.available(), 2u);
}

TEST_F(WireGatewayTest, CancelRemovesAStreamWithoutACloseFrame) {
  auto session = service->add_session();
  auto client = connect();
  open(client, 1, session->id());
  open(client, 2, session->id());
  ASSERT_TRUE(client.send_credit(2, 65'536));  // armed: its read waits
  EXPECT_EQ(streams->available(), 126u);
  // Stream 1 has no credit and stream 2 waits for output, so the cancels meet both idle states a
  // stream can be in.
  ASSERT_TRUE(client.send_cancel(1));
  ASSERT_TRUE(client.send_cancel(2));
  EXPECT_TRUE(eventually([&] { return session->stream_permits.available() == 2 && streams->available() == 128; }));
  // No close frame came: the next frame is the status answer.
  auto status = call<api::CoreStatusInfo>(client, 3, api::CoreStatus{});
  EXPECT_TRUE(status.has_value());
  // And the ids are free again.
  open(client, 1, session->id());
}

TEST_F(WireGatewayTest, AClosedConnectionGivesEverythingBack) {
  auto session = service->add_session();
  service->hold = true;
  {
    auto client = connect();
    open(client, 1, session->id());
    open(client, 2, session->id());
    ASSERT_TRUE(client.send_credit(2, 65'536));
    ASSERT_TRUE(client.send_request(3, input_of(session->id(), 1)));
    ASSERT_TRUE(eventually([&] { return service->holding == 1; }));
  }
  EXPECT_TRUE(eventually([&] { return serving == 0; }));
  // Checked without waiting: once serve() has completed, its requests, streams and permits must
  // already be released. Work that outlived the connection would show here.
  EXPECT_EQ(service->holding, 0);
  EXPECT_EQ(session->stream_permits.available(), 2u);
  EXPECT_EQ(streams->available(), 128u);
  EXPECT_EQ(connections.available(), 32u);
}

}  // namespace
