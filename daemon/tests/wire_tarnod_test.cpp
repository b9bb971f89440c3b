// wire.sock of the real tarnod: the hello and its refusals, the request
// methods and their refusals, the shared rate window, a peer of another
// user, lifecycle.shutdown stopping the daemon, and local terminals typed
// into and read from over the wire.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tarnod_fixture.hpp"
#include "tarno/api/encoding.hpp"
#include "tarno/platform/bytes.hpp"
#include "tarno/testing/wire_client.hpp"

namespace tarno::daemon::testing {
namespace {

namespace fs = std::filesystem;
using api::ErrorCode;
using tarno::testing::WireClient;
using tarno::testing::WireError;
using tarno::testing::WireHelloOptions;

// Every test gets a daemon of its own, started in SetUp() and reached through the wire.sock in its
// data directory. raw() connects without a hello, accepted() says hello with the daemon's own
// admin token, and answer() reads the next response.
class WireTarnodTest : public TarnodTest {
 protected:
  // A daemon that does not start ends the test here, since a failed ASSERT in SetUp() keeps the
  // test body from running. The tests can therefore use `daemon` without checking it.
  void SetUp() override {
    auto started = start();
    ASSERT_TRUE(started);
    daemon.emplace(std::move(*started));
  }

  fs::path wire_socket() const { return data() / "wire.sock"; }

  // Throws instead of asserting, because the ASSERT macros can only be used in functions that
  // return nothing. GoogleTest reports the exception as a failure of the test.
  WireClient raw() {
    auto client = WireClient::connect(wire_socket());
    if (!client) throw std::runtime_error(client.error().message);
    return std::move(*client);
  }

  WireClient accepted(wire::Codec codec = wire::Codec::compact) {
    WireClient client = raw();
    auto reply = client.hello(daemon->admin_token(), {.codec = codec});
    EXPECT_TRUE(reply && *reply == wire::HelloReply::accepted);
    return client;
  }

  // Takes the next response and then checks its id, so it suits a connection with one request in
  // flight and no streams. Where frames of several kinds mix, use Pump::answer().
  template <class Answer>
  api::Outcome<Answer> answer(WireClient& client, std::uint32_t id) {
    auto response = client.read_response<Answer>();
    if (!response) {
      ADD_FAILURE() << "no response: " << response.error().message;
      return std::unexpected(api::ApiError{});
    }
    EXPECT_EQ(response->first.id, id);
    return std::move(response->second);
  }

  // Empty until SetUp() has run, as a Daemon comes only from a successful start.
  std::optional<Daemon> daemon;
};

TEST_F(WireTarnodTest, TheHelloIsAnsweredOnceAndOnlyAnAcceptedOneGoesOn) {
  // The credential is judged first: a hello that is wrong in both ways gets permission_denied and
  // not version_mismatch. Flipping byte 0 and byte 31 shows that the hash is compared at both
  // ends. An accepted hello of either codec must be able to go on to a request.
  struct Case {
    const char* what;
    bool right_credential;
    WireHelloOptions options;
    wire::HelloReply want;
  } cases[] = {
      {"wrong credential", false, {}, wire::HelloReply::permission_denied},
      // The hello of a wrong credential is not looked at.
      {"wrong credential and hash", false, {.flip_hash_byte = 3}, wire::HelloReply::permission_denied},
      {"version 2", true, {.version = 2}, wire::HelloReply::version_mismatch},
      {"first hash byte", true, {.flip_hash_byte = 0}, wire::HelloReply::version_mismatch},
      {"last hash byte", true, {.flip_hash_byte = 31}, wire::HelloReply::version_mismatch},
      {"compact", true, {}, wire::HelloReply::accepted},
      {"json", true, {.codec = wire::Codec::json}, wire::HelloReply::accepted},
  };
  for (const Case& c : cases) {
    WireClient client = raw();
    const std::string credential = c.right_credential ? daemon->admin_token() : std::string(72, 'a');
    // Sent without the helper that reads the reply, so that the raw reply frame can be checked
    // field by field.
    ASSERT_TRUE(client.send_hello(credential, c.options)) << c.what;
    auto frame = client.read_frame();
    ASSERT_TRUE(frame) << c.what << ": " << frame.error().message;
    EXPECT_EQ(frame->kind, wire::FrameKind::hello) << c.what;
    EXPECT_EQ(frame->id, 0u) << c.what;
    // Always one compact byte, whatever codec the hello names.
    ASSERT_EQ(frame->payload.size(), 1u) << c.what;
    EXPECT_EQ(frame->payload[0], static_cast<std::uint8_t>(c.want)) << c.what;
    // Refused clients get their one reply byte before the connection closes, so they can tell a
    // wrong credential from a wrong version.
    if (c.want != wire::HelloReply::accepted) {
      EXPECT_TRUE(client.wait_closed()) << c.what;
      continue;
    }
    ASSERT_TRUE(client.send_request(1, api::CoreStatus{})) << c.what;
    EXPECT_TRUE(answer<api::CoreStatusInfo>(client, 1).has_value()) << c.what;
  }
}

TEST_F(WireTarnodTest, AClientThatSaysNothingIsClosedAfterThreeSeconds) {
  WireClient client = raw();
  const auto began = std::chrono::steady_clock::now();
  // The limit of 6 s is well above the 3 s under test, so the read ends because the daemon closed
  // and not by its own timeout. The error kind checked below tells the two apart.
  auto frame = client.read_frame(6s);
  const auto waited = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().kind, WireError::Kind::closed);
  // Some room on both sides of 3 s: the clock starts after the connection is made, and a busy
  // machine may close late.
  EXPECT_GE(waited, 2800ms);
  EXPECT_LT(waited, 4500ms);
}

TEST_F(WireTarnodTest, AFirstFrameThatIsNoHelloClosesWithoutAReply) {
  const tarno::Bytes status = wire::request_payload(wire::Codec::compact, api::CoreStatus{});
  // A hello that would be accepted in a proper frame. The lane and id cases reuse it, so only the
  // frame header is wrong in them.
  const tarno::Bytes hello = [&] {
    wire::ClientHello h;
    h.hello.api_hash = *wire::api_hash();
    h.credential = daemon->admin_token();
    return wire::encode_client_hello(h);
  }();
  struct Case {
    const char* what;
    wire::Frame frame;
  } cases[] = {
      {"a request", {wire::FrameKind::request, wire::Lane::interactive, 1, status}},
      {"a hello on lane 1", {wire::FrameKind::hello, wire::Lane::bulk, 0, hello}},
      {"a hello with id 1", {wire::FrameKind::hello, wire::Lane::interactive, 1, hello}},
      {"a hello that does not decode", {wire::FrameKind::hello, wire::Lane::interactive, 0, status}},
  };
  for (const Case& c : cases) {
    WireClient client = raw();
    ASSERT_TRUE(client.send_frame(c.frame)) << c.what;
    // The read must fail with closed. A reply frame of any kind, even a refusal, would make it
    // succeed and fail the test.
    auto frame = client.read_frame();
    ASSERT_FALSE(frame) << c.what;
    EXPECT_EQ(frame.error().kind, WireError::Kind::closed) << c.what;
  }
}

TEST_F(WireTarnodTest, MethodIdsAndPayloadsAreCheckedBeforeAnyMethodRuns) {
  WireClient client = accepted();
  ASSERT_TRUE(client.send_request(1, api::CoreStatus{}));
  auto status = answer<api::CoreStatusInfo>(client, 1);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->version, "0.4.0");
  EXPECT_EQ(status->pid, static_cast<std::uint32_t>(daemon->pid()));

  // Payloads are a method number of two bytes, high byte first, and then the record. {0x01, 0x00}
  // is 256, so the high byte counts. Bytes left over after a record are refused just like missing
  // ones, and the stream method is known but cannot be called as a request.
  struct Case {
    const char* what;
    tarno::Bytes payload;
    ErrorCode want;
  } cases[] = {
      {"one byte", {0x00}, ErrorCode::invalid_request},
      {"method 0", {0x00, 0x00}, ErrorCode::method_not_found},
      {"method 6", {0x00, 0x06}, ErrorCode::method_not_found},
      {"method 256", {0x01, 0x00}, ErrorCode::method_not_found},
      {"the stream method", wire::request_payload(wire::Codec::compact, api::TerminalOutput{"s", 0}),
       ErrorCode::invalid_request},
      {"status with a byte too many", {0x00, 0x01, 0x00}, ErrorCode::invalid_request},
      {"resize cut short", {0x00, 0x04, 0x01, 's', 0x00}, ErrorCode::invalid_request},
      {"input for no session", wire::request_payload(wire::Codec::compact, api::TerminalInput{"nope", 0, {'x'}}),
       ErrorCode::not_found},
      {"resize for no session", wire::request_payload(wire::Codec::compact, api::TerminalResize{"nope", 0, 80, 24}),
       ErrorCode::not_found},
  };
  std::uint32_t id = 2;
  for (const Case& c : cases) {
    ASSERT_TRUE(client.send_frame({wire::FrameKind::request, wire::Lane::interactive, id, c.payload})) << c.what;
    // Each case must end in an error, so no answer type of a method is needed. All run on one
    // connection, which shows that these refusals leave it open.
    auto outcome = answer<api::NoAnswer>(client, id);
    ASSERT_FALSE(outcome.has_value()) << c.what;
    EXPECT_EQ(outcome.error().code, c.want) << c.what;
    EXPECT_EQ(outcome.error().retry, api::Retry::never()) << c.what;
    EXPECT_EQ(outcome.error().trace_id.size(), 36u) << c.what;
    ++id;
  }
}

TEST_F(WireTarnodTest, TheStatusWindowCountsEveryConnectionAndReopensAfterASecond) {
  WireClient first = accepted();
  WireClient second = accepted(wire::Codec::json);
  const auto began = std::chrono::steady_clock::now();
  for (std::uint32_t id = 1; id <= 20; ++id) {
    // Odd ids go to the compact client and even ones to the JSON client, ten each. The 21st is
    // refused on a connection that made only ten calls itself.
    WireClient& client = id % 2 ? first : second;
    ASSERT_TRUE(client.send_request(id, api::CoreStatus{}));
    ASSERT_TRUE(answer<api::CoreStatusInfo>(client, id).has_value()) << id;
  }
  ASSERT_TRUE(second.send_request(21, api::CoreStatus{}));
  auto refused = answer<api::CoreStatusInfo>(second, 21);
  // Once a second has passed the window may have reopened, and a missing refusal would prove
  // nothing. A slow run therefore fails with its own message.
  ASSERT_LT(std::chrono::steady_clock::now() - began, 1s) << "the machine is too slow for this window";
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, ErrorCode::rate_limited);
  EXPECT_EQ(refused.error().retry, api::Retry::after_millis(1000));
  // Measured from before the first request, so the time the calls took is part of the wait.
  std::this_thread::sleep_until(began + 1100ms);
  ASSERT_TRUE(first.send_request(22, api::CoreStatus{}));
  EXPECT_TRUE(answer<api::CoreStatusInfo>(first, 22).has_value());
}

// Another user cannot open a 0600 socket at all; to get that far the test
// opens the way, and then the daemon's own check must refuse the peer.
TEST_F(WireTarnodTest, APeerOfAnotherUserIsClosedBeforeAnyByte) {
  // Only root can take on another user's identity to connect.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as nobody";
  // Execute permission on both directories lets the other user reach the socket's path, and read
  // and write on the socket let it connect. Without all three calls the file system would refuse
  // first and the daemon's check would not be reached.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(data(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(wire_socket(),
                  fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));

  // The right hash and the right admin token: nothing but the peer's user id is left to refuse.
  // The expected result is a close without a single byte in reply.
  wire::ClientHello hello;
  hello.hello.api_hash = *wire::api_hash();
  hello.credential = daemon->admin_token();
  tarno::Bytes bytes;
  ASSERT_TRUE(wire::encode_frame({wire::FrameKind::hello, wire::Lane::interactive, 0, wire::encode_client_hello(hello)},
                                 bytes));
  const std::string_view sent(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  EXPECT_EQ(tarno::testing::connect_as_nobody(wire_socket(), sent), tarno::testing::ForeignClient::closed_silently);

  // The owner is still served.
  WireClient owner = accepted();
  ASSERT_TRUE(owner.send_request(1, api::CoreStatus{}));
  EXPECT_TRUE(answer<api::CoreStatusInfo>(owner, 1).has_value());
}

TEST_F(WireTarnodTest, ShutdownIsAnsweredFirstAndThenStopsTheDaemon) {
  WireClient other = accepted();
  WireClient client = accepted(wire::Codec::json);
  // The acknowledgement has to arrive before the close, and on a JSON connection too. `other` is
  // idle and is closed with the rest.
  ASSERT_TRUE(client.send_request(1, api::CoreShutdown{}));
  auto acknowledged = answer<api::ControlAck>(client, 1);
  EXPECT_TRUE(acknowledged.has_value());
  EXPECT_TRUE(client.wait_closed());
  EXPECT_TRUE(other.wait_closed());
  // An orderly end: exit status 0 within ten seconds, and both socket files removed.
  EXPECT_EQ(daemon->wait_exit(10s), 0) << daemon->stderr_text();
  EXPECT_FALSE(fs::exists(wire_socket()));
  EXPECT_FALSE(fs::exists(data() / "tarnod.sock"));
}

// ---- Local terminals over the wire ----

// Files every frame of one connection by kind, so that answers and stream
// frames may arrive in any order.
class Pump {
 public:
  explicit Pump(WireClient& client) : client_(client) {}

  // What one stream has delivered so far. `cursor` is that of the last chunk, `gap` stays set once
  // any chunk had one, and `closed` is empty until the close frame comes.
  struct Stream {
    std::string output;
    std::vector<std::size_t> chunks;  // data bytes of each data frame
    std::uint64_t cursor = 0;
    bool gap = false;
    // This side's count of credit granted and not yet seen used. Grants made directly on the
    // client are not in it, so use grant() for a stream that drain() will read.
    std::uint32_t credit = 0;
    std::optional<api::Outcome<api::ControlAck>> closed;
  };

  // The next frame filed; false on a timeout or the end of the connection.
  bool step(std::chrono::milliseconds timeout = 5s) {
    auto frame = client_.read_frame(timeout);
    if (!frame) {
      // Kept so that answer() can report the reason and drain() can tell a timeout from a lost
      // connection.
      error_ = frame.error();
      return false;
    }
    const std::uint32_t id = frame->id;
    if (frame->kind == wire::FrameKind::response) {
      responses_[id] = std::move(frame->payload);
    } else if (frame->kind == wire::FrameKind::data) {
      auto chunk = wire::decode<api::TerminalOutputChunk>(client_.codec(), frame->payload);
      EXPECT_TRUE(chunk);
      Stream& s = streams_[id];
      s.chunks.push_back(chunk->data.size());
      s.output.append(chunk->data.begin(), chunk->data.end());
      s.gap = s.gap || chunk->gap;
      s.cursor = chunk->cursor;
      // A data frame costs one whole unit however few bytes it carries. The min() keeps the
      // unsigned count at 0 instead of wrapping round when a chunk comes that was not counted in.
      s.credit -= std::min(s.credit, wire::kCreditUnit);
    } else if (frame->kind == wire::FrameKind::close) {
      auto outcome = wire::decode<api::Outcome<api::ControlAck>>(client_.codec(), frame->payload);
      EXPECT_TRUE(outcome);
      if (outcome) streams_[id].closed = std::move(*outcome);
    } else if (frame->kind == wire::FrameKind::open) {
      opened_.insert(id);
    } else {
      ADD_FAILURE() << "unexpected frame of kind " << static_cast<int>(frame->kind);
    }
    return true;
  }

  template <class Answer>
  api::Outcome<Answer> answer(std::uint32_t id) {
    // Stream frames that arrive first are filed, not lost. The 5 s limit applies to each frame and
    // not to the whole wait.
    while (!responses_.contains(id)) {
      if (!step()) {
        ADD_FAILURE() << "no answer to " << id << ": " << error_.message;
        return std::unexpected(api::ApiError{});
      }
    }
    auto outcome = wire::decode<api::Outcome<Answer>>(client_.codec(), responses_[id]);
    // Removed so that a later request with the same id waits for its own answer instead of finding
    // the old one.
    responses_.erase(id);
    EXPECT_TRUE(outcome);
    return outcome ? std::move(*outcome) : std::unexpected(api::ApiError{});
  }

  template <class Request>
  api::Outcome<api::ControlAck> call(const Request& request) {
    // Ids count up from 100, apart from the small numbers the tests pick for their streams.
    const std::uint32_t id = next_id_++;
    EXPECT_TRUE(client_.send_request(id, request));
    return answer<api::ControlAck>(id);
  }

  bool open(std::uint32_t id, const std::string& session) {
    EXPECT_TRUE(client_.send_open(id, {session, 0}));
    // Only an open frame ends the wait with success. A refused open comes as a close frame, which
    // is filed under the stream while this loop reads on until a read fails, then returns false.
    while (!opened_.contains(id)) {
      if (!step()) return false;
    }
    return true;
  }

  void grant(std::uint32_t id, std::uint32_t credit) {
    EXPECT_TRUE(client_.send_credit(id, credit));
    streams_[id].credit += credit;
  }

  // Reads until `done` holds for the stream or it closed, topping its
  // credit up to the ceiling whenever it runs low.
  bool drain(std::uint32_t id, const std::function<bool(const Stream&)>& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // `done` is tested before `closed`, so a stream that closed with the wanted output still
    // counts as success. A timeout of step() only leads to another round until the deadline, while
    // a lost connection ends the loop at once.
    for (;;) {
      Stream& s = streams_[id];
      if (done(s)) return true;
      if (s.closed || std::chrono::steady_clock::now() > deadline) return false;
      // Below 16 units the count is filled up to the ceiling of 4,194,304. With 15 units left,
      // 983,040, the grant is 3,211,264 or 49 units, again a whole number. The daemon spends
      // credit before the frame is counted here, so this count is never the lower one and the
      // grant does not exceed the ceiling.
      if (s.credit < 16 * wire::kCreditUnit) grant(id, 4'194'304 - s.credit);
      if (!step() && error_.kind != WireError::Kind::timeout) return false;
    }
  }

  // Nothing at all arrives for `quiet`.
  bool silent(std::chrono::milliseconds quiet = 300ms) {
    // Reads past step(), so a frame that does arrive is reported as a failure and not filed.
    auto frame = client_.read_frame(quiet);
    if (frame) ADD_FAILURE() << "a frame of kind " << static_cast<int>(frame->kind);
    return !frame && frame.error().kind == WireError::Kind::timeout;
  }

  Stream& stream(std::uint32_t id) { return streams_[id]; }

 private:
  WireClient& client_;
  std::uint32_t next_id_ = 100;
  std::map<std::uint32_t, tarno::Bytes> responses_;
  std::map<std::uint32_t, Stream> streams_;
  // Ids are not taken out again when a stream ends, so each open() on one Pump needs a new id.
  std::set<std::uint32_t> opened_;
  WireError error_;
};

// Text as keystrokes, with generation 0. The newline that runs a command has to be part of the
// text.
api::TerminalInput typed(const std::string& id, std::string_view text) {
  return {id, 0, tarno::Bytes(text.begin(), text.end())};
}

// Uses both sockets of the daemon: terminals are opened and inspected through the control calls of
// `daemon`, and typed into and read over the wire. What one side did can so be checked from the
// other.
class WireTerminalTest : public WireTarnodTest {
 protected:
  // A local terminal running /bin/sh; its session id.
  std::string open_terminal() {
    // Set before the terminal is opened, so that it runs a plain shell whose quoting and echo the
    // tests know.
    auto settings = daemon->call("settings.update", {{"shell", "/bin/sh"}});
    EXPECT_TRUE(settings && settings->contains("result"));
    auto opened = daemon->call("terminal.open", nlohmann::json::object());
    EXPECT_TRUE(opened && opened->contains("result")) << (opened ? opened->dump() : opened.error().message);
    // An empty id stands for failure, as this function cannot assert. Callers must check it before
    // they use it.
    if (!opened || !(*opened)["result"].is_boolean()) return "";
    // The result of terminal.open is just a boolean, so the id is taken from the session that has
    // the focus afterwards.
    return daemon->focused_session();
  }

  // The session's output cursor, as the control socket reports it.
  std::uint64_t written(const std::string& id) {
    // The start position, 2^40, lies far beyond anything these tests print; only the cursor in the
    // reply is of interest. A failed call counts as 0, so a polling loop simply tries again.
    auto read = daemon->call("exec.read", {{"id", id}, {"cursor", std::uint64_t{1} << 40}});
    return read ? (*read)["result"].value("cursor", std::uint64_t{0}) : 0;
  }
};

TEST_F(WireTerminalTest, InputIsBoundedDeliveredAndResizesAreClamped) {
  const std::string id = open_terminal();
  ASSERT_FALSE(id.empty());
  WireClient client = accepted();
  Pump pump(client);
  ASSERT_TRUE(pump.open(1, id));

  for (std::size_t size : {std::size_t{0}, std::size_t{32'769}}) {
    auto refused = pump.call(api::TerminalInput{id, 0, tarno::Bytes(size, '#')});
    ASSERT_FALSE(refused.has_value()) << size;
    EXPECT_EQ(refused.error().code, ErrorCode::invalid_request) << size;
  }
  // 32,768 bytes of commands whose every output is seen: 2,340 lines of 14
  // bytes and a comment of 8.
  std::string commands;
  char line[32];
  // Each line is 14 bytes: "echo " is 5, "Z''" 3, the digits 5 and the newline 1. 2,340 × 14 =
  // 32,760, and the comment of 8 makes 32,768, the largest input allowed.
  for (int i = 0; i < 2340; ++i) {
    std::snprintf(line, sizeof line, "echo Z''%05d\n", i);
    commands += line;
  }
  commands += "#123456\n";
  ASSERT_EQ(commands.size(), 32'768u);
  EXPECT_TRUE(pump.call(typed(id, commands)).has_value());
  // Clamped to 2 columns and 1000 rows. stty prints rows first, hence "1000 2" in the search
  // below.
  EXPECT_TRUE(pump.call(api::TerminalResize{id, 0, 1, 5000}).has_value());
  // Tags are typed split by quotes, so that the echo of the line never matches.
  EXPECT_TRUE(pump.call(typed(id, "echo SI''ZE $(stty size) EN''D\n")).has_value());
  EXPECT_TRUE(pump.drain(1, [](const Pump::Stream& s) {
    return s.output.find("SIZE 1000 2 END") != std::string::npos;
  })) << pump.stream(1).output.substr(pump.stream(1).output.size() > 400 ? pump.stream(1).output.size() - 400 : 0);

  // First, middle and last line: if all three ran, the long input was neither cut off nor stopped
  // halfway.
  const std::string& out = pump.stream(1).output;
  // The typed lines echo as Z''nnnnn; only their output reads Znnnnn.
  for (const char* ran : {"Z00000", "Z01170", "Z02339"}) EXPECT_NE(out.find(ran), std::string::npos) << ran;

  // The control socket has to report the same clamped size that the shell saw.
  auto execution = daemon->call("exec.read", {{"id", id}});
  ASSERT_TRUE(execution);
  EXPECT_EQ((*execution)["result"]["session"]["cols"], 2);
  EXPECT_EQ((*execution)["result"]["session"]["rows"], 1000);
}

TEST_F(WireTerminalTest, OutputWaitsForCreditAndComesInChunksOfTheCodecsSize) {
  const std::string id = open_terminal();
  ASSERT_FALSE(id.empty());
  WireClient compact = accepted();
  WireClient json = accepted(wire::Codec::json);
  Pump pump(compact);
  Pump json_pump(json);
  ASSERT_TRUE(pump.open(1, id));
  ASSERT_TRUE(json_pump.open(1, id));

  // Writes 300,000 times the letter a, then the tag on a line of its own. DONE appears joined only
  // in the output, so finding it means that the command has finished.
  EXPECT_TRUE(pump.call(typed(id, "head -c 300000 /dev/zero | tr '\\0' a; echo; echo DO''NE\n")).has_value());
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (written(id) < 300'000 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  // Makes the silence that follows mean something: the output exists and is being held back for
  // lack of credit, on both connections.
  ASSERT_GE(written(id), 300'000u);
  EXPECT_TRUE(pump.silent());
  EXPECT_TRUE(json_pump.silent());

  // Two units buy two compact chunks of 32,768; one unit further down buys one JSON chunk of
  // 12,288. Both streams read the same session, each at its own pace.
  pump.grant(1, 131'072);
  ASSERT_TRUE(pump.step());
  ASSERT_TRUE(pump.step());
  EXPECT_TRUE(pump.silent());
  EXPECT_EQ(pump.stream(1).chunks, (std::vector<std::size_t>{32'768, 32'768}));

  json_pump.grant(1, 65'536);
  ASSERT_TRUE(json_pump.step());
  EXPECT_TRUE(json_pump.silent());
  EXPECT_EQ(json_pump.stream(1).chunks, std::vector<std::size_t>{12'288});

  // The rest flows as credit allows, and nothing is lost on the way.
  auto done = [](const Pump::Stream& s) { return s.output.find("DONE") != std::string::npos; };
  ASSERT_TRUE(pump.drain(1, done));
  ASSERT_TRUE(json_pump.drain(1, done));
  for (Pump* p : {&pump, &json_pump}) {
    const std::string& out = p->stream(1).output;
    // One unbroken run of 300,000 letters. A chunk lost anywhere between credit grants would leave
    // it short.
    EXPECT_NE(out.find(std::string(300'000, 'a')), std::string::npos);
    EXPECT_FALSE(p->stream(1).gap);
  }
}

TEST_F(WireTerminalTest, TheEndOfTheSessionClosesTheStreamWithSuccessAfterItsOutput) {
  const std::string id = open_terminal();
  ASSERT_FALSE(id.empty());
  WireClient client = accepted();
  Pump pump(client);
  ASSERT_TRUE(pump.open(3, id));
  // The shell ends with status 3, yet the stream closes with success: the close tells that the
  // output is complete, not how the command fared.
  EXPECT_TRUE(pump.call(typed(id, "echo LA''ST; exit 3\n")).has_value());
  ASSERT_TRUE(pump.drain(3, [](const Pump::Stream& s) { return s.closed.has_value(); }));
  const auto& stream = pump.stream(3);
  EXPECT_TRUE(stream.closed->has_value());
  EXPECT_NE(stream.output.find("LAST"), std::string::npos);
  // The ended terminal refuses input.
  auto refused = pump.call(typed(id, "echo\n"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, ErrorCode::disconnected);
}

TEST_F(WireTerminalTest, BadCreditOrALiveRequestIdUsedTwiceClosesTheConnection) {
  const std::string id = open_terminal();
  ASSERT_FALSE(id.empty());
  {
    WireClient client = accepted();
    Pump pump(client);
    ASSERT_TRUE(pump.open(1, id));
    // One byte short of a unit. Sent on the client directly, as nothing is going to drain this
    // stream.
    ASSERT_TRUE(client.send_credit(1, 65'535));
    EXPECT_TRUE(client.wait_closed());
  }
  WireClient client = accepted();
  // Both frames in one write: the first request is still running when the
  // gateway reads the second.
  tarno::Bytes both;
  const tarno::Bytes payload = wire::request_payload(wire::Codec::compact, typed(id, "\n"));
  ASSERT_TRUE(wire::encode_frame({wire::FrameKind::request, wire::Lane::interactive, 5, payload}, both));
  ASSERT_TRUE(wire::encode_frame({wire::FrameKind::request, wire::Lane::interactive, 5, payload}, both));
  ASSERT_TRUE(client.send_raw(both));
  EXPECT_TRUE(client.wait_closed());
  // Once answered, an id may come again.
  WireClient next = accepted();
  Pump pump(next);
  // The same Pump is used for both rounds. It forgets the first answer when it is taken, so the
  // second round has to receive one of its own.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(next.send_request(5, typed(id, "\n")));
    EXPECT_TRUE(pump.answer<api::ControlAck>(5).has_value());
  }
}

}  // namespace
}  // namespace tarno::daemon::testing
