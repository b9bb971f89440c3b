// Serial consoles through the real tarnod: profiles saved, listed, grouped,
// exported and restored; the ports of the machine; and consoles on socat pty
// pairs carrying bytes both ways, held exclusively, released on close and
// ended as disconnected when the far end goes away.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "tarno/serial/line_settings.hpp"
#include "tarno/testing/eventually.hpp"
#include "tarno/testing/socat_pty.hpp"
#include "tarnod_fixture.hpp"
#include "terminal_streams.hpp"

namespace tarno::daemon::testing {
namespace {

using nlohmann::json;
using tarno::testing::FarEnd;
using tarno::testing::PtyPair;

// A profile whose values do not hold up gets this one text, from serial.save and from
// configuration.restore alike. A parity name outside the known set is refused with another
// message.
constexpr const char* kInvalidProfile = "Invalid serial connection name, device, or communication settings";

// Each test has its own daemon. Most consoles are made in one chain: console_profile saves a
// profile on a new pty pair, open starts a session on it, and attach follows the session's output,
// with open_console doing all three. call hands back the whole answer, while result and error each
// take one side of it.
class SerialConsoleTest : public TarnodTest {
 protected:
  // A fatal failure here keeps the test body from running, so the bodies use `daemon` without
  // checking it.
  void SetUp() override {
    auto started = start();
    ASSERT_TRUE(started);
    daemon.emplace(std::move(*started));
  }

  json call(std::string_view method, const json& params = json::object()) {
    return testing::answer(*daemon, method, params);
  }
  json result(std::string_view method, const json& params = json::object()) {
    return testing::result(*daemon, method, params);
  }
  // A call that unexpectedly succeeds is recorded as a failure and yields null. The dump is cut at
  // 300 characters to keep a large answer out of the log.
  json error(std::string_view method, const json& params = json::object()) {
    const json got = call(method, params);
    EXPECT_TRUE(got.contains("error")) << method << ": " << got.dump().substr(0, 300);
    return got.value("error", json());
  }

  // A profile on the near end of a fresh pty pair.
  std::string console_profile(json settings = json::object()) {
    auto started = PtyPair::start(dir.path());
    // The empty id alone does not say why there is no console. `pair` is still null when the pair
    // could not start, and the tests skip on that; with a pair in place, an empty id is a failure.
    if (!started) return {};
    // The fixture owns the pair because it has to live on after this function returns. A second
    // call replaces it and destroys the first one.
    pair = std::move(*started);
    json profile = {{"name", "Bench PSU"}, {"port", pair->near().string()}};
    // Given settings win over the two members above, and anything left out is for the daemon to
    // fill in.
    profile.update(settings);
    return result("serial.save", {{"profile", profile}}).value("id", "");
  }
  json open(const std::string& id) { return call("terminal.open", {{"target", "serial:" + id}}); }

  // A console on a fresh pair, followed through stream.attach from its
  // start; `id` stays empty when it did not open.
  struct Console {
    std::string profile;
    std::string id;
    std::optional<Stream> stream;
  };
  // ASSERT macros cannot be used in a function that returns a value, so each failure is recorded
  // with EXPECT and ends in an early return with `id` empty. Callers must check `pair` first and
  // `id` second.
  Console open_console(json settings = json::object()) {
    Console c;
    c.profile = console_profile(std::move(settings));
    if (c.profile.empty()) return c;
    const json opened = open(c.profile);
    EXPECT_TRUE(opened.contains("result")) << opened.dump();
    if (!opened.contains("result")) return c;
    // The answer to terminal.open is a plain boolean without the session's id. The id is read from
    // the focused session instead, so nothing else may open a terminal between the two calls.
    EXPECT_TRUE(opened["result"].is_boolean()) << opened.dump();
    c.id = daemon->focused_session();
    c.stream = attach(*daemon, c.id);
    // With the id cleared, the caller's single check of `id` covers the stream too, and the tests
    // dereference `stream` without testing it.
    if (!c.stream) c.id.clear();
    return c;
  }

  // Members are destroyed in reverse order, so the pair is destroyed before the daemon object.
  std::optional<tarno::testing::Daemon> daemon;
  std::unique_ptr<PtyPair> pair;
};

TEST_F(SerialConsoleTest, ProfilesAreSavedListedGroupedAndDeleted) {
  const json saved =
      result("serial.save", {{"profile", {{"name", "Router"}, {"port", "/dev/ttyUSB0"}, {"group", "Lab"}}}});
  const std::string id = saved.value("id", "");
  ASSERT_EQ(id.size(), 36u) << saved.dump();
  // The request named three members. The daemon added the id and the five line settings, and
  // comparing the whole object makes a tenth member fail as well.
  EXPECT_EQ(saved, (json{{"baud_rate", 115200},
                         {"data_bits", 8},
                         {"flow_control", "none"},
                         {"group", "Lab"},
                         {"id", id},
                         {"name", "Router"},
                         {"parity", "none"},
                         {"port", "/dev/ttyUSB0"},
                         {"stop_bits", 1}}));
  // Saving the answer again replaces the same record.
  json again = saved;
  // The copy carries the id it was given, which makes this save a replacement. Three saves in this
  // test therefore leave two rows in the list below.
  again["baud_rate"] = 9600;
  EXPECT_EQ(result("serial.save", {{"profile", again}})["baud_rate"], 9600);
  // "-" sorts before every hex digit, so this id lists first.
  result("serial.save", {{"profile", {{"id", "0-first"}, {"name", "Switch"}, {"port", "/dev/ttyS0"}}}});
  const json listed = result("serial.list");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], "0-first");
  EXPECT_EQ(listed[1], again);

  // The profile's group is a terminal group, renamed together with it.
  EXPECT_EQ(result("groups.list"), json::array({"Lab"}));
  EXPECT_EQ(result("groups.rename", {{"name", "Lab"}, {"new_name", "Bench"}}), true);
  EXPECT_EQ(result("serial.list")[1]["group"], "Bench");

  struct Refusal {
    json params;
    const char* message;
  };
  // The first two have members of the right type with unacceptable values, the third names an
  // unknown parity, and the last has no profile at all, which is reported as a null one. All four
  // share the code invalid_input.
  const Refusal refusals[] = {
      {{{"profile", {{"name", "x"}, {"port", "/dev/x"}, {"baud_rate", 4000001}}}}, kInvalidProfile},
      {{{"profile", {{"name", " "}, {"port", "/dev/x"}}}}, kInvalidProfile},
      {{{"profile", {{"name", "x"}, {"port", "/dev/x"}, {"parity", "mark"}}}},
       "unknown variant `mark`, expected one of `none`, `odd`, `even`"},
      {json::object(), "invalid type: null, expected struct SerialProfile"},
  };
  for (const auto& r : refusals) {
    const json e = error("serial.save", r.params);
    EXPECT_EQ(e["code"], "invalid_input") << r.params.dump();
    EXPECT_EQ(e["message"], r.message) << r.params.dump();
  }

  // Deleting is idempotent: an id that was never saved also answers true, and the one row left
  // shows that only the router went. Leaving the id out is an error, though.
  EXPECT_EQ(result("serial.delete", {{"id", id}}), true);
  EXPECT_EQ(result("serial.delete", {{"id", "never-saved"}}), true);
  EXPECT_EQ(result("serial.list").size(), 1u);
  EXPECT_EQ(error("serial.delete", json::object())["message"], "Missing field: id");
  // There is no serial.open; a console is opened through terminal.open with a "serial:" target.
  const json unknown = error("serial.open");
  EXPECT_EQ(unknown["code"], "method_not_found");
  EXPECT_EQ(unknown["message"], "Unknown serial operation");
}

TEST_F(SerialConsoleTest, TheQuotaRefusesThe257thProfileAndKeepsTheOthers) {
  auto client = daemon->connect();
  ASSERT_TRUE(client);
  // The ids run from p0 to p255, which fills the collection exactly, so p256 below is the first
  // one over.
  for (int i = 0; i < 256; ++i) {
    auto got =
        client->call("serial.save", {{"profile", {{"id", "p" + std::to_string(i)}, {"name", "n"}, {"port", "/dev/x"}}}},
                     daemon->admin_token());
    ASSERT_TRUE(got && got->contains("result")) << i;
  }
  const json refused = error("serial.save", {{"profile", {{"id", "p256"}, {"name", "n"}, {"port", "/dev/x"}}}});
  EXPECT_EQ(refused["code"], "operation_failed");
  EXPECT_EQ(refused["message"], "The configuration collection exceeds 256 items");
  // The refused save neither added a row nor pushed an old one out.
  EXPECT_EQ(result("serial.list").size(), 256u);
  // Replacing one of the 256 is no new row.
  EXPECT_EQ(result("serial.save", {{"profile", {{"id", "p7"}, {"name", "renamed"}, {"port", "/dev/x"}}}})["name"],
            "renamed");
}

TEST_F(SerialConsoleTest, ProfilesGoThroughExportAndRestoreAndABadOneRefusesTheBackup) {
  result("serial.save", {{"profile", {{"id", "s1"}, {"name", "Router"}, {"port", "/dev/ttyUSB0"}}}});
  json document = result("configuration.export");
  ASSERT_EQ(document["entries"]["serial_profiles"].size(), 1u);
  EXPECT_EQ(document["entries"]["serial_profiles"][0]["id"], "s1");

  // The valid rename is made before the copy, so `bad` holds a good change to s1 next to the
  // faulty s2. If a restore applied entries one by one, the new name would show up in the list
  // even though the call was refused.
  document["entries"]["serial_profiles"][0]["data"]["name"] = "Restored router";
  json bad = document;
  bad["entries"]["serial_profiles"].push_back(
      {{"id", "s2"}, {"data", {{"id", "s2"}, {"name", "Bad"}, {"port", "/dev/ttyS1"}, {"baud_rate", 0}}}});
  const json refused = error("configuration.restore", {{"backup", bad}, {"confirm", true}});
  EXPECT_EQ(refused["code"], "invalid_input");
  EXPECT_EQ(refused["message"], kInvalidProfile);
  EXPECT_EQ(result("serial.list")[0]["name"], "Router");

  // The same document without s2 is accepted, which pins the refusal on that entry. s1 is replaced
  // under its own id, so the list still has one row.
  EXPECT_EQ(result("configuration.restore", {{"backup", document}, {"confirm", true}})["restored"], true);
  const json listed = result("serial.list");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "Restored router");
}

TEST_F(SerialConsoleTest, PortsComeFromTheSystemEnumerationInItsOrder) {
  const json ports = result("serial.ports");
  ASSERT_TRUE(ports.is_array());
  // The machine may have no ports at all, in which case the loop checks nothing and the test
  // passes.
  for (std::size_t i = 0; i < ports.size(); ++i) {
    EXPECT_EQ(ports[i].size(), 7u) << ports[i].dump();
    if (i == 0) continue;
    const std::string a = ports[i - 1]["port"], b = ports[i]["port"];
    const bool a_first = a.starts_with("/dev/cu."), b_first = b.starts_with("/dev/cu.");
    // Names under /dev/cu. come first, and within each half the order is by name: "/dev/cu.b" may
    // precede "/dev/a" because true > false, while two names of the same half need a < b. The
    // strict comparison also refuses the same port listed twice.
    EXPECT_TRUE(a_first > b_first || (a_first == b_first && a < b)) << a << " before " << b;
  }
}

TEST_F(SerialConsoleTest, AConsoleCarriesBytesBothWaysAtTheProfilesSettings) {
  // All three values differ from the defaults of 115200, 1 and "none", so a console that ignored
  // its profile would be noticed.
  auto console = open_console({{"baud_rate", 57600}, {"stop_bits", 2}, {"flow_control", "software"}});
  // This check has to come before the one on the id, or a machine without socat would report a
  // failure instead of a skip.
  if (!pair) GTEST_SKIP() << "socat is not installed (scripts/install-deps)";
  ASSERT_FALSE(console.id.empty());
  const std::string& id = console.id;
  const std::string& profile = console.profile;
  auto& stream = console.stream;
  FarEnd far(pair->far());
  ASSERT_TRUE(far.is_open());
  const json info = result("exec.read", {{"id", id}})["session"];
  EXPECT_EQ(info["target"], "serial:" + profile);
  EXPECT_EQ(info["title"], "Bench PSU");
  EXPECT_EQ(info["state"], "running");

  // Root is not bound by the exclusive flag, so the test can look at the
  // line the daemon holds; a pty keeps speed, stop bits and flow control.
  if (::geteuid() == 0) {
    // O_NOCTTY keeps the line from becoming the test's controlling terminal, and O_NONBLOCK keeps
    // the open from waiting for a carrier.
    const int fd = ::open(pair->near().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The settings are read and the descriptor closed before the ASSERT, which would otherwise
    // return past the close.
    auto line = tarno::serial::current_line_settings(fd);
    ::close(fd);
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(line->baud_rate, 57600u);
    EXPECT_EQ(line->stop_bits, 2);
    EXPECT_EQ(line->flow_control, tarno::serial::FlowControl::software);
  }

  type(*daemon, id, "*IDN?\r");
  // The reply is written only after the whole command has arrived, so the output compared below
  // covers both directions. An echo would put "*IDN?" in front of the reply.
  ASSERT_TRUE(far.read_until("*IDN?\r", 5s)) << far.received();
  ASSERT_TRUE(far.write("TARNO,PSU-3000,0,1.2\r\n"));
  EXPECT_TRUE(stream->until_text("TARNO,PSU-3000,0,1.2\r\n")) << stream->output;
  // Exactly the device's bytes: no echo, no translation.
  EXPECT_EQ(stream->output, "TARNO,PSU-3000,0,1.2\r\n");

  // A resize is recorded and sends nothing to the device: the next bytes
  // the device gets are the ones typed after it.
  EXPECT_EQ(result("terminal.resize", {{"id", id}, {"cols", 132}, {"rows", 43}}), true);
  json resized;
  // The new size may reach the session's record after the call has answered, so it is polled.
  // `resized` lives outside the lambda to let the failure message show the last value seen.
  EXPECT_TRUE(tarno::testing::eventually([&] {
    resized = result("exec.read", {{"id", id}})["session"];
    return resized["cols"] == 132 && resized["rows"] == 43;
  })) << resized.dump();
  // received() keeps everything read so far. After the 6 bytes of "*IDN?\r" the comparison starts
  // at offset 6, and any byte sent by the resize would stand before the marker.
  const std::size_t before_marker = far.received().size();
  type(*daemon, id, "after-resize\r");
  ASSERT_TRUE(far.read_until("after-resize\r", 5s)) << far.received();
  EXPECT_EQ(far.received().substr(before_marker), "after-resize\r");

  // A serial line has no working directory to change, so that call is refused, whereas the command
  // history is simply empty.
  EXPECT_EQ(error("terminal.cd", {{"id", id}, {"path", "/tmp"}})["code"], "unsupported");
  EXPECT_EQ(result("terminal.command_history", {{"id", id}}), json::array());
}

TEST_F(SerialConsoleTest, AHeldPortRefusesASecondOpenAndCloseReleasesIt) {
  auto console = open_console();
  if (!pair) GTEST_SKIP() << "socat is not installed (scripts/install-deps)";
  ASSERT_FALSE(console.id.empty());
  const std::string& profile = console.profile;
  auto& stream = console.stream;

  // Also when the daemon runs as root, whom TIOCEXCL does not bind.
  const json second = error("terminal.open", {{"target", "serial:" + profile}});
  EXPECT_EQ(second["code"], "serial_open_failed");
  EXPECT_EQ(second["message"],
            "Unable to open " + pair->near().string() + ": Unable to acquire exclusive lock on serial port");

  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(result("terminal.close", {{"id", console.id}}), true);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  auto end = stream->end();
  ASSERT_TRUE(end);
  // Closing on request counts as a normal end with exit code 0, and the output carries no
  // disconnect notice.
  EXPECT_EQ(json::parse(end->payload)["state"], "exited");
  EXPECT_EQ(json::parse(end->payload)["exit_code"], 0);
  EXPECT_EQ(stream->output.find("[Serial disconnected"), std::string::npos);

  // The exclusive lock went with the first console, so the same profile opens again.
  const json reopened = open(profile);
  EXPECT_TRUE(reopened.contains("result")) << reopened.dump();
}

TEST_F(SerialConsoleTest, TheFarEndGoingAwayEndsTheConsoleAsDisconnected) {
  auto console = open_console();
  if (!pair) GTEST_SKIP() << "socat is not installed (scripts/install-deps)";
  ASSERT_FALSE(console.id.empty());
  auto& stream = console.stream;

  pair->stop();
  auto end = stream->end();
  ASSERT_TRUE(end);
  const json last = json::parse(end->payload);
  EXPECT_EQ(last["state"], "disconnected");
  // No process ended here, so there is no exit code to report.
  EXPECT_TRUE(last["exit_code"].is_null()) << last.dump();
  // The device sent nothing, so the notice is the whole output. Only its frame is compared, as the
  // reason inside may differ from one system to another.
  EXPECT_TRUE(stream->output.starts_with("\r\n[Serial disconnected: ")) << stream->output;
  EXPECT_TRUE(stream->output.ends_with("]\r\n")) << stream->output;
}

TEST_F(SerialConsoleTest, InputTheDeviceDoesNotTakeForFiveSecondsEndsTheConsole) {
  auto console = open_console();
  if (!pair) GTEST_SKIP() << "socat is not installed (scripts/install-deps)";
  ASSERT_FALSE(console.id.empty());
  auto& stream = console.stream;
  // Nobody reads the far end: once the pair's buffers are full the device
  // takes nothing more, as under flow control.
  const std::string chunk(65'536, 'z');
  // 24 chunks of 65,536 bytes make 1,572,864 bytes, meant to be more than the pair can buffer.
  for (int i = 0; i < 24; ++i) type(*daemon, console.id, chunk);
  // The 20 seconds leave room for the buffers to fill and then for the five seconds without
  // progress.
  auto end = stream->end(20s);
  ASSERT_TRUE(end);
  EXPECT_EQ(json::parse(end->payload)["state"], "disconnected");
  EXPECT_TRUE(stream->output.ends_with("\r\n[Serial disconnected: Serial write timed out]\r\n")) << stream->output;
}

// Consoles ended while bytes flow both ways through an echoing far end, from
// each side and many times in a row: the device hangs up, the desktop closes
// the console, the daemon stops. Each ends as its side says, and the daemon
// stops cleanly (a ThreadSanitizer build fails its exit on any race).
TEST_F(SerialConsoleTest, ConsolesEndedFromEachSideManyTimesInARowEndCleanly) {
  // This pair is only a probe for socat and is destroyed at once. From here on, a pair that does
  // not start is a failure, not a skip.
  if (!PtyPair::start(dir.path())) GTEST_SKIP() << "socat is not installed (scripts/install-deps)";
  enum class End { device_hangs_up, closed, daemon_stops };
  constexpr int kRounds = 6;
  const std::string chunk(4096, 'e');
  // `round` runs on through all three endings, from 0 to 17, while `i` starts again at 0 for each.
  // The directory names come from `round` and so never repeat.
  int round = 0;
  for (End end : {End::device_hangs_up, End::closed, End::daemon_stops}) {
    for (int i = 0; i < kRounds; ++i, ++round) {
      SCOPED_TRACE(::testing::Message() << "end " << static_cast<int>(end) << ", round " << i);
      const auto home = dir.path() / ("pair-" + std::to_string(round));
      std::filesystem::create_directories(home);
      auto started = PtyPair::start(home);
      ASSERT_TRUE(started) << started.error();
      auto round_pair = std::move(*started);
      tarno::testing::EchoDevice echo(round_pair->far());
      ASSERT_TRUE(echo.is_open());
      const std::string profile =
          result("serial.save", {{"profile", {{"name", "Echo"}, {"port", round_pair->near().string()}}}})
              .value("id", "");
      ASSERT_TRUE(open(profile).contains("result"));
      const std::string id = daemon->focused_session();
      auto stream = attach(*daemon, id);
      ASSERT_TRUE(stream);
      type(*daemon, id, chunk);
      // One echoed byte proves that both directions work before the console is ended.
      ASSERT_TRUE(stream->until([&](const std::string& out) { return !out.empty(); })) << "no echo";
      // More in flight both ways as the console ends.
      for (int k = 0; k < 4; ++k) type(*daemon, id, chunk);
      switch (end) {
        case End::device_hangs_up: {
          round_pair->stop();
          auto last = stream->end();
          ASSERT_TRUE(last);
          EXPECT_EQ(json::parse(last->payload)["state"], "disconnected");
          break;
        }
        case End::closed: {
          EXPECT_EQ(result("terminal.close", {{"id", id}}), true);
          auto last = stream->end();
          ASSERT_TRUE(last);
          EXPECT_EQ(json::parse(last->payload)["state"], "exited");
          EXPECT_EQ(json::parse(last->payload)["exit_code"], 0);
          break;
        }
        // The console is still open when the daemon is told to stop, and the exit code must be 0
        // all the same. The old daemon is gone before the next one starts, so two never run side
        // by side.
        case End::daemon_stops: {
          EXPECT_EQ(daemon->stop(), 0) << daemon->stderr_text();
          daemon.reset();
          auto again = start();
          ASSERT_TRUE(again);
          daemon.emplace(std::move(*again));
          break;
        }
      }
    }
  }
  // The rounds from 0 to 12 share the first daemon, whose exit code is checked in round 12. The
  // daemon stopped here was started by the last round and has had no console.
  EXPECT_EQ(daemon->stop(), 0) << daemon->stderr_text();
  daemon.reset();
}

TEST_F(SerialConsoleTest, UnknownProfilesAndMissingDevicesAreRefused) {
  const json unknown = error("terminal.open", {{"target", "serial:no-such-profile"}});
  EXPECT_EQ(unknown["code"], "serial_not_found");
  EXPECT_EQ(unknown["message"], "Serial configuration not found");

  // Nothing creates this path, so the profile can be saved and only opening it fails. Saving does
  // not require the device to exist.
  const std::string missing = (dir / "ttyGONE").string();
  const std::string id = result("serial.save", {{"profile", {{"name", "Gone"}, {"port", missing}}}}).value("id", "");
  const json gone = error("terminal.open", {{"target", "serial:" + id}});
  EXPECT_EQ(gone["code"], "serial_open_failed");
  EXPECT_EQ(gone["message"], "Unable to open " + missing + ": No such file or directory");
  EXPECT_EQ(gone["data"]["i18n"]["key"], "core.unable.to.open.e.6ad55be4");
}

}  // namespace
}  // namespace tarno::daemon::testing
