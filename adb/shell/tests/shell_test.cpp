// Shell sessions and command execution against the fake device's mksh, on
// both kinds of client: direct over the test transport, and through
// Debian's adb server after host:connect.
#include "../../client/tests/adb_test.hpp"
#include "keldaron/shell/session.hpp"

#include "tarno/testing/adb_server.hpp"

#include <sstream>

namespace keldaron::shell::testing {
namespace {

using namespace keldaron::client::testing;
using client::AdbClient;
using client::AdbClientError;

// Selects how the client reaches the fake device; the parameter of each test in this file.
enum class Kind { Direct, Server };

std::string serial_of(const FakeAdbDevice& device) { return "127.0.0.1:" + std::to_string(device.port()); }

// Runs each test once per Kind against a fresh fake device. SetUp leaves client ready or skips the
// test, so the bodies use it without a check.
class ShellTest : public AdbTest, public ::testing::WithParamInterface<Kind> {
 protected:
  void SetUp() override {
    // The fake device runs its commands in mksh, so without it the tests are skipped, not failed.
    if (std::system("command -v mksh >/dev/null 2>&1") != 0) GTEST_SKIP() << "mksh is not installed";
    device = FakeAdbDevice::start({});
    if (GetParam() == Kind::Direct) {
      auto c = connect(*device);
      ASSERT_TRUE(c) << c.error().message();
      client.emplace(std::move(*c));
      return;
    }
    // The server path needs a local adb server process; when that cannot be started the test is
    // skipped too.
    auto s = tarno::testing::AdbServerProcess::start();
    if (!s) GTEST_SKIP() << s.error();
    server = std::move(*s);
    const auto serial = serial_of(*device);
    ASSERT_TRUE(server->request("host:connect:" + serial));
    // host:connect is followed by a wait for the device, and the transport id is asked for last,
    // because the client is bound to that id.
    ASSERT_TRUE(server->wait_device(serial));
    auto id = server->transport_id(serial);
    ASSERT_TRUE(id);
    auto c = run(AdbClient::connect_server(server_address(), serial, *id));
    ASSERT_TRUE(c) << c.error().message();
    client.emplace(std::move(*c));
  }
  client::server::AdbServer server_address() const {
    return client::server::AdbServer::tcp("127.0.0.1:" + std::to_string(server->port()));
  }

  // Everything on standard output until it ends.
  std::string drain_stdout(const ShellSession& session) {
    std::string out;
    while (auto chunk = run(session.read_stdout())) out += chunk->text();
    return out;
  }

  // Members are destroyed in reverse order: the client goes first, while the server and the device
  // it talks to still exist.
  std::unique_ptr<FakeAdbDevice> device;
  std::unique_ptr<tarno::testing::AdbServerProcess> server;
  std::optional<AdbClient> client;
};

// stdout_has needs to appear somewhere in the output, while stderr_is must match exactly. A legacy
// mode has no exit code, hence the empty optional.
struct ModeCase {
  bool v2, pty;
  std::string command;
  std::string stdout_has;
  std::string stderr_is;
  std::optional<std::uint8_t> exit_code;
};

// A PTY turns "\n" into "\r\n", which the expected text shows. Standard error arrives separately
// in Shell v2 raw mode alone; the legacy raw case finds "err" in standard output.
TEST_P(ShellTest, CommandsInAllFourModes) {
  const ModeCase cases[] = {
      {true, false, "echo out; echo err >&2; exit 3", "out\n", "err\n", 3},
      {true, false, "exit 255", "", "", 255},
      {true, false, "true", "", "", 0},
      {true, true, "echo hi; exit 4", "hi\r\n", "", 4},
      {false, false, "echo out; echo err >&2; exit 5", "out\n", "", std::nullopt},
      {false, true, "echo hi", "hi\r\n", "", std::nullopt},
  };
  for (const auto& c : cases) {
    ShellOptions options{.use_shell_v2 = c.v2, .pty = c.pty};
    auto out = run(execute_with_options(*client, c.command, options));
    ASSERT_TRUE(out) << c.command << ": " << out.error().message();
    EXPECT_NE(std::string(out->stdout_bytes.text()).find(c.stdout_has), std::string::npos)
        << c.command << ": " << out->stdout_bytes.text();
    EXPECT_EQ(out->stderr_bytes.text(), c.stderr_is) << c.command;
    EXPECT_EQ(out->exit_code, c.exit_code) << c.command;
    if (!c.v2 && !c.pty) {
      EXPECT_NE(out->stdout_bytes.text().find("err\n"), std::string::npos) << "merged";
    }
  }
  // Also checks the service strings the device saw, one for each combination of v2 and PTY.
  const auto services = device->opened_services();
  for (std::string_view s : {"shell,v2,raw:exit 255", "shell,v2,pty:echo hi; exit 4",
                             "shell:echo out; echo err >&2; exit 5", "shell,pty:echo hi"})
    EXPECT_NE(std::find(services.begin(), services.end(), s), services.end()) << s;
}

TEST_P(ShellTest, StdinIsCutToFitOnePayload) {
  auto session = run(open_shell(*client, "wc -c", {}));
  ASSERT_TRUE(session) << session.error().message();
  const std::size_t total = 3u << 20;
  // All input can be written before any output is read, because wc prints nothing until its input
  // ends.
  ASSERT_TRUE(run(session->write_stdin(std::vector<std::uint8_t>(total, 'x'))));
  ASSERT_TRUE(run(session->close_stdin()));
  auto out = drain_stdout(*session);
  EXPECT_NE(out.find(std::to_string(total)), std::string::npos) << out;
  auto code = run(session->wait());
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, 0);
  // The payload less the 5-byte header is what one stdin packet can carry. The expected events are
  // computed from the client's own limit, which may differ between the two kinds.
  const std::size_t piece = client->max_payload() - 5;
  std::vector<std::string> want;
  for (std::size_t at = 0; at < total; at += piece)
    want.push_back("stdin " + std::to_string(std::min(piece, total - at)));
  want.push_back("close-stdin");
  EXPECT_EQ(device->shell_events(), want);
  // 3 MiB is 3145728 bytes. Three full pieces take 3145713 and leave 15, so there are four stdin
  // events and one close-stdin.
  if (GetParam() == Kind::Direct) {
    EXPECT_EQ(piece, 1048571u);
    EXPECT_EQ(want.size(), 5u);  // three of 1,048,571 bytes and the rest
  }
}

TEST_P(ShellTest, APtySessionStartsWithItsSizeAndFollowsResizes) {
  // The read between the two stty calls holds the command until the test has changed the size.
  auto session = run(open_shell(*client, "stty size; read x; stty size", {.rows = 24, .cols = 80, .pty = true}));
  ASSERT_TRUE(session) << session.error().message();
  std::string out;
  // Output may arrive in pieces, so chunks are gathered until the first size is complete. This
  // also proves that the command has started before the resize.
  while (out.find("24 80") == std::string::npos) {
    auto chunk = run(session->read_stdout());
    ASSERT_TRUE(chunk) << out;
    out += chunk->text();
  }
  ASSERT_TRUE(run(session->resize(30, 100)));
  // The newline must follow the resize: it releases read, and the second stty then reports the new
  // size.
  ASSERT_TRUE(run(session->write_stdin({'\n'})));
  out += drain_stdout(*session);
  EXPECT_NE(out.find("30 100"), std::string::npos) << out;
  EXPECT_EQ(*run(session->wait()), 0);
  auto events = device->shell_events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], "window 24x80,0x0");
  EXPECT_EQ(events[1], "window 30x100,0x0");
  // The shell has ended by now, yet the answer is about the size, because the numbers are checked
  // before anything is written.
  EXPECT_TRUE(run(session->resize(30, 0)).error().is<ShellError::InvalidWindowSize>());
}

TEST_P(ShellTest, RequestsAndModesAreChecked) {
  // This request has a NUL and also zero rows; the NUL is checked first and decides the error.
  EXPECT_TRUE(run(open_shell(*client, std::string("a\0b", 3), {.rows = 0, .pty = true}))
                  .error()
                  .is<ShellError::NulInCommand>());
  // The size is required for a legacy PTY as well.
  EXPECT_TRUE(run(open_shell(*client, "true", {.rows = 0, .use_shell_v2 = false, .pty = true}))
                  .error()
                  .is<ShellError::InvalidWindowSize>());
  auto raw = run(open_shell(*client, "cat", {}));
  ASSERT_TRUE(raw);
  EXPECT_EQ(run(raw->resize(10, 10)).error().message(), "resize requires a Shell v2 PTY");
  auto legacy = run(open_shell(*client, "true", {.use_shell_v2 = false}));
  ASSERT_TRUE(legacy);
  EXPECT_EQ(run(legacy->close_stdin()).error().message(), "close_stdin requires Shell v2");
  // The legacy reader puts nothing in the error queue, so this waits for its end and gets no
  // chunk.
  EXPECT_FALSE(run(legacy->read_stderr()));
  EXPECT_EQ(*run(legacy->wait()), std::nullopt);
  // Cancel: writes refused without touching the device, the outcome too.
  ASSERT_TRUE(run(raw->cancel()));
  EXPECT_TRUE(run(raw->write_stdin({'x'})).error().is<ShellError::Canceled>());
  EXPECT_TRUE(run(raw->wait()).error().is<ShellError::Canceled>());
  // A second cancel succeeds without doing anything.
  EXPECT_TRUE(run(raw->cancel()));
}

// Asks for 64 MiB and reads none of it, to show that a full queue stops the device instead of
// letting memory grow.
TEST_P(ShellTest, AStalledReaderHoldsTheDeviceBack) {
  const std::uint64_t total = 64u << 20;
  auto session = run(open_shell(*client, "head -c " + std::to_string(total) + " /dev/zero", {}));
  ASSERT_TRUE(session);
  // Nothing reads: once the queues, the stream and the sockets between are
  // full, the fake stops reading its command's output.
  std::uint64_t last = 0;
  int stable = 0;
  // The count must stay the same for 10 polls in a row, about half a second, within at most 300
  // polls. Requiring now > 0 keeps a command that has not started yet from passing as stalled.
  for (int i = 0; i < 300 && stable < 10; ++i) {
    std::this_thread::sleep_for(50ms);
    const auto now = device->shell_output_bytes();
    stable = now == last && now > 0 ? stable + 1 : 0;
    last = now;
  }
  EXPECT_EQ(stable, 10);
  EXPECT_LT(last, total);
  // The reader is stuck on a full queue here, so the cancel has to wake it there and not just
  // close the stream.
  ASSERT_TRUE(run(session->cancel()));
  EXPECT_TRUE(run(session->wait()).error().is<ShellError::Canceled>());
}

TEST_P(ShellTest, OutputLimits) {
  // The sleep separates the output into two chunks. The first 6 bytes fit, the second bring the
  // total to 12, and the error reports that total.
  auto over = run(execute_with_options(*client, "printf 123456; sleep 0.2; printf 123456", {.output_limit = 10}));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "shell output exceeds the 10-byte limit after receiving 12 bytes");
  // Reaching the limit exactly is allowed: 6 + 4 = 10.
  auto exact = run(execute_with_options(*client, "printf 123456; sleep 0.2; printf 1234", {.output_limit = 10}));
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->stdout_bytes.text(), "1234561234");
  // A limit of 0 is a real limit, not "no limit": a silent command passes and a single byte fails.
  auto none = run(execute_with_options(*client, "true", {.output_limit = 0}));
  ASSERT_TRUE(none);
  auto one = run(execute_with_options(*client, "printf x", {.output_limit = 0}));
  EXPECT_EQ(one.error().message(), "shell output exceeds the 0-byte limit after receiving 1 bytes");
  // A non-zero exit code is a result of the command, not an error of the call.
  auto failing = run(execute_with_options(*client, "exit 1", {}));
  ASSERT_TRUE(failing);
  EXPECT_EQ(failing->exit_code, 1);
}

// The name function makes the two runs readable in test reports, ending in Direct or Server
// instead of an index.
INSTANTIATE_TEST_SUITE_P(BothKinds, ShellTest, ::testing::Values(Kind::Direct, Kind::Server),
                         [](const auto& info) { return info.param == Kind::Direct ? "Direct" : "Server"; });

}  // namespace
}  // namespace keldaron::shell::testing
