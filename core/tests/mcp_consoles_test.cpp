// The agent serial actions and consoles in process: the port pages and the
// profile saves over a replaced port lister, the open receipts at their
// limit, an open whose registration the stopping core refuses, the close
// of a console held through a handoff, and typed input echoed back. A socat
// pty pair stands in for the serial port.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>

#include "core_fixture.hpp"
#include "service/mcp/consoles.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/service/sessions.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/protocol/grant.hpp"
#include "tarno/testing/socat_pty.hpp"
#include "tarno/text/base64.hpp"

namespace tarno::testing {
namespace {

namespace asio = boost::asio;
namespace consoles = core::service::mcp_consoles;
using tarno::serial::PortInfo;

// Ports for the lister, in no particular order.
std::vector<PortInfo> ports_named(std::vector<std::string> names) {
  std::vector<PortInfo> ports;
  // The list is taken by value so each name can be moved out of it. All ports get the same
  // details, among them "A1B2" and two ids that the exact comparison in the paging test expects to
  // be absent from an answer.
  for (auto& name : names)
    ports.push_back(PortInfo{std::move(name), tarno::serial::PortKind::usb, "FTDI", "FT232R", "A1B2", 0x0403, 0x6001});
  return ports;
}

// Agents reach the service here through grants and their tokens, while desktop work goes through
// admin_call. The port lister is replaced through a namespace function rather than a member, so
// the destructor has to hand back an empty one, or the ports of one test would show up in the
// next.
class McpConsoles : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    enable_mcp();
  }
  ~McpConsoles() override { consoles::set_port_lister({}); }

  // The lambda holds its own copy of the ports and copies it out at each call, so one replacement
  // answers repeated listings with the same result.
  void list_ports(std::vector<PortInfo> ports) {
    consoles::set_port_lister(
        [ports]() -> asio::awaitable<std::expected<std::vector<PortInfo>, std::string>> { co_return ports; });
  }

  // A desktop profile on the near end of a fresh pty pair; empty when
  // socat is missing.
  std::string pty_profile() {
    auto started = PtyPair::start(dir.path());
    if (!started) return {};
    // The pair moves into the fixture because the profile names its near end: a local would go
    // away on return, before the test opens the port.
    pair = std::move(*started);
    // An empty id asks for a new profile, and the id to use comes back in the answer. A failed
    // save is recorded by the EXPECT below and also ends in an empty string.
    auto saved =
        admin_call("serial.save", {{"profile", {{"id", ""}, {"name", "bench"}, {"port", pair->near().string()}}}});
    EXPECT_TRUE(saved) << saved.error().message;
    return saved ? (*saved)["id"].get<std::string>() : std::string();
  }

  // The first value() unwraps the store's own result and the second the row, which may be absent.
  // Either throws when there is nothing to unwrap, so a test can't carry on with a blank grant.
  protocol::Grant stored_grant(const std::string& id) {
    return core->store().get<protocol::Grant>("grants", id).value().value();
  }

  // Checks code and message exactly. The ASSERT returns from this helper alone, which keeps
  // error() from being read on a success; the calling test goes on with its next line.
  static void expect_error(const Result& answer, std::string_view code, std::string_view message,
                           const std::string& what = "") {
    ASSERT_FALSE(answer) << what << ": " << (answer ? answer->dump() : "");
    EXPECT_EQ(answer.error().code, code) << what;
    EXPECT_EQ(answer.error().message, message) << what;
  }

  // Null until pty_profile succeeds. Tests attach the echo to its far end and stop it to take the
  // port away.
  std::unique_ptr<PtyPair> pair;
};

TEST_F(McpConsoles, PortsArePagedSortedAndShowNoSerialNumbers) {
  std::vector<std::string> names;
  // Counts down from 24 to 0, so the 25 names arrive in reverse and only sorting can put ttyUSB00
  // first. The padding makes text order match number order: without it ttyUSB10 would sort before
  // ttyUSB2.
  for (int i = 24; i >= 0; --i) names.push_back("/dev/ttyUSB" + std::string(i < 10 ? "0" : "") + std::to_string(i));
  list_ports(ports_named(names));
  // The empty host list shows that listing ports needs serial.manage but no host.
  const auto manager = save_grant({{"name", "ports"}, {"hosts", Json::array()}, {"capabilities", {"serial.manage"}}});
  // One request with what its page must hold: the item count, the offset to ask for next (null on
  // the last page) and the first port.
  struct Page {
    Json params;
    std::size_t items;
    Json next_offset;
    std::string first;
  };
  // Against 25 ports, no parameters give 10 items and offset 20 gives the last 5 with no next
  // page. A limit of 0 acts as 1 and 50 is cut to 20. The offset -4 reads from the start, and the
  // fractional limit 2.5 gives the usual 10.
  const Page pages[] = {
      {Json::object(), 10, 10, "/dev/ttyUSB00"},
      {{{"offset", 20}}, 5, nullptr, "/dev/ttyUSB20"},
      {{{"limit", 0}}, 1, 1, "/dev/ttyUSB00"},
      {{{"limit", 50}}, 20, 20, "/dev/ttyUSB00"},
      {{{"offset", -4}, {"limit", 2.5}}, 10, 10, "/dev/ttyUSB00"},
  };
  for (const Page& p : pages) {
    auto answer = call(manager.token, "mcp.serial.ports", p.params);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ((*answer)["items"].size(), p.items) << p.params;
    EXPECT_EQ((*answer)["total"], 25) << p.params;
    EXPECT_EQ((*answer)["next_offset"], p.next_offset) << p.params;
    EXPECT_EQ((*answer)["items"][0]["port"], p.first) << p.params;
  }
  // The whole item is compared, so an added key fails the test, not just a wrong value.
  auto one = call(manager.token, "mcp.serial.ports", {{"limit", 1}});
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)["items"][0],
            Json({{"port", "/dev/ttyUSB00"}, {"kind", "usb"}, {"manufacturer", "FTDI"}, {"product", "FT232R"}}));

  list_ports(ports_named({"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2"}));
  // An offset past the end is no error: the page is empty, the total still says 3 and no next
  // offset is offered.
  auto past = call(manager.token, "mcp.serial.ports", {{"offset", 1000}});
  ASSERT_TRUE(past);
  EXPECT_EQ(*past, Json({{"items", Json::array()}, {"total", 3}, {"next_offset", nullptr}}));

  // A failing lister keeps its own text as the message, under a fixed error code.
  consoles::set_port_lister([]() -> asio::awaitable<std::expected<std::vector<PortInfo>, std::string>> {
    co_return std::unexpected(std::string("udev is unavailable"));
  });
  expect_error(call(manager.token, "mcp.serial.ports"), "serial_enumeration_failed", "udev is unavailable");
}

TEST_F(McpConsoles, SavesEnrollAndCheckTheirPorts) {
  list_ports(ports_named({"/dev/ttyUSB7"}));
  // Saved by the desktop, so this profile exists but never enters the manager's hosts. It serves
  // further down to tell a refused profile from a missing one.
  const auto desktop =
      admin_call("serial.save", {{"profile", {{"id", ""}, {"name", "desk"}, {"port", "/dev/ttyUSB7"}}}});
  ASSERT_TRUE(desktop);
  const std::string outside = (*desktop)["id"];
  // serial:ghost is granted although no such profile exists. Calls for it therefore pass the host
  // check and show what a missing profile answers.
  const auto manager = save_grant(
      {{"name", "serial"}, {"hosts", {"serial:ghost"}}, {"capabilities", {"serial.manage", "serial.shell"}}});

  auto created = call(manager.token, "mcp.serial.save",
                      {{"profile", {{"id", ""}, {"name", "lab"}, {"port", "/dev/ttyUSB7"}, {"baud_rate", 9600}}}});
  ASSERT_TRUE(created) << created.error().message;
  const std::string id = (*created)["id"];
  ASSERT_EQ(id.size(), 36u);
  // Creating a profile adds its host to the grant that made it. The stored grant is read again
  // because the manager value dates from before the save; without the new host, the rename, get
  // and delete below would be refused.
  const auto hosts = stored_grant(manager.id).hosts;
  EXPECT_NE(std::find(hosts.begin(), hosts.end(), "serial:" + id), hosts.end());

  // The port is gone; the same port under a new name still saves.
  list_ports({});
  // Starting from the answer keeps the new id and the baud rate, so this save updates the profile
  // rather than creating a second one.
  Json renamed = *created;
  renamed["name"] = "lab 2";
  auto again = call(manager.token, "mcp.serial.save", {{"profile", renamed}});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ((*again)["id"], id);
  EXPECT_EQ((*again)["name"], "lab 2");
  auto read = call(manager.token, "mcp.serial.get", {{"id", id}});
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["name"], "lab 2");
  EXPECT_EQ((*read)["baud_rate"], 9600);

  // With the list empty, a changed port is looked up and refused, while the unchanged one above
  // was accepted. A port is thus checked when it is new to the profile.
  renamed["port"] = "/dev/ttyUSB9";
  expect_error(call(manager.token, "mcp.serial.save", {{"profile", renamed}}), "not_found",
               "Select an attached serial port from serial.ports.");
  // A save with an id never creates that profile. The port is not attached either, yet the answer
  // names the profile, so the profile is looked up before the port.
  expect_error(
      call(manager.token, "mcp.serial.save", {{"profile", {{"id", "ghost"}, {"name", "x"}, {"port", "/dev/ttyUSB7"}}}}),
      "not_found", "Serial profile not found.");
  EXPECT_FALSE(core->store().get_text("serial_profiles", "ghost").value());
  expect_error(call(manager.token, "mcp.serial.save", {{"profile", 7}}), "invalid_input", "Invalid serial profile.");

  const char* denied = "This access configuration is not authorized for the target host or capability";
  // This profile exists but lies outside the grant, so the answer is a refusal and not not_found.
  // The store is read afterwards to show that the refused delete removed nothing.
  expect_error(call(manager.token, "mcp.serial.get", {{"id", outside}}), "permission_denied", denied);
  expect_error(call(manager.token, "mcp.serial.delete", {{"id", outside}}), "permission_denied", denied);
  EXPECT_TRUE(core->store().get_text("serial_profiles", outside).value());
  expect_error(call(manager.token, "mcp.serial.get", {{"id", "ghost"}}), "not_found", "Serial profile not found.");
  // Deleting a missing profile succeeds, unlike getting it, so a repeated delete does no harm.
  auto ghost = call(manager.token, "mcp.serial.delete", {{"id", "ghost"}});
  ASSERT_TRUE(ghost);
  EXPECT_EQ(*ghost, Json({{"id", "ghost"}, {"deleted", true}}));
  auto deleted = call(manager.token, "mcp.serial.delete", {{"id", id}});
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(core->store().get_text("serial_profiles", id).value());
  expect_error(call(manager.token, "mcp.serial.frobnicate"), "unknown_action", "Unknown serial action.");
}

TEST_F(McpConsoles, ShellWithoutManagement) {
  const std::string profile = pty_profile();
  if (profile.empty()) GTEST_SKIP() << "socat is not installed (scripts/install-deps)";
  // The grant covers the profile's host but lacks serial.manage, so the refusals below come from
  // the capability and not from the host.
  const auto shell =
      save_grant({{"name", "shell"}, {"hosts", {"serial:" + profile}}, {"capabilities", {"serial.shell"}}});
  for (const char* action : {"ports", "get", "save", "delete"})
    expect_error(call(shell.token, std::string("mcp.serial.") + action, {{"id", profile}}), "permission_denied",
                 "Serial port management requires its own grant.", action);
  // serial.shell alone is enough to open a console on a profile that the same grant may not read
  // or change.
  auto opened = call(shell.token, "mcp.serial.shell.open", {{"id", profile}});
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ((*opened)["state"], "running");
  EXPECT_EQ((*opened)["target"], "serial:" + profile);
  // No request id, no receipt.
  EXPECT_EQ(core->store().count(consoles::receipt_kind(shell.id)).value(), 0u);
  auto closed = call(shell.token, "mcp.serial.shell.close", {{"id", (*opened)["id"]}});
  ASSERT_TRUE(closed) << closed.error().message;
  EXPECT_EQ((*closed)["state"], "closed");
  // The console is already closed, yet the unknown action is what gets reported.
  expect_error(call(shell.token, "mcp.serial.shell.spin", {{"id", (*opened)["id"]}}), "unknown_action",
               "Unknown console action.");
}

// Typed pieces of every size from one byte to the largest come back from
// the echo whole and in order, each read page continuing where the last
// ended; once the port is gone, input is refused as the console's end.
TEST_F(McpConsoles, InputComesBackWholeAndInOrderUntilTheConsoleEnds) {
  const std::string profile = pty_profile();
  if (profile.empty()) GTEST_SKIP() << "socat is not installed (scripts/install-deps)";
  // The echo sits on the far end and the console opens the near one, so typed bytes cross the pair
  // twice before they are read.
  EchoDevice echo(pair->far());
  ASSERT_TRUE(echo.is_open());
  const auto agent =
      save_grant({{"name", "agent"}, {"hosts", {"serial:" + profile}}, {"capabilities", {"serial.shell"}}});
  auto opened = call(agent.token, "mcp.serial.shell.open", {{"id", profile}});
  ASSERT_TRUE(opened) << opened.error().message;
  const std::string id = (*opened)["id"];

  // Both strings and the cursor run on through all the pieces, so each comparison covers
  // everything typed so far, up to 86,016 bytes at the end.
  std::string typed;
  std::string echoed;
  std::uint64_t cursor = 0;
  int piece = 0;
  for (const std::size_t size : {std::size_t{1}, std::size_t{4'095}, std::size_t{16'384}, std::size_t{65'536}}) {
    std::string bytes(size, '\0');
    // Steps of 7 through 26 letters visit each letter before repeating, and the piece number
    // shifts the start: piece 0 begins "aho", piece 1 "bip". Most lost or swapped bytes thus
    // change the text even where the length is right.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + piece) % 26);
    ++piece;
    auto accepted = call(agent.token, "mcp.serial.shell.input", {{"id", id}, {"data", text::base64::encode(bytes)}});
    ASSERT_TRUE(accepted) << size << ": " << accepted.error().message;
    EXPECT_EQ(*accepted, Json({{"id", id}, {"accepted", true}}));
    typed += bytes;
    // Accepted input is not yet echoed input, so the pages are polled until the lengths match.
    // Each piece gets its own 15 seconds, which keeps a lost byte from hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (echoed.size() < typed.size() && std::chrono::steady_clock::now() < deadline) {
      // The limit is half the largest piece, so the 65,536 bytes need at least two pages. Base64
      // carries the bytes unchanged through JSON.
      auto page = call(agent.token, "mcp.serial.shell.read",
                       {{"id", id}, {"cursor", cursor}, {"limit", 32'768}, {"encoding", "base64"}});
      ASSERT_TRUE(page) << page.error().message;
      // Fatal, because after a gap the pages would no longer join up and the later comparisons
      // would mean nothing.
      ASSERT_FALSE((*page)["gap"].get<bool>());
      auto data = text::base64::decode((*page)["data"].get<std::string>());
      ASSERT_TRUE(data);
      echoed.append(data->begin(), data->end());
      // The cursor counts raw bytes and not base64 characters: 3 decoded bytes move it by 3,
      // though they travel as 4 characters. An empty page leaves it where it was.
      EXPECT_EQ((*page)["cursor"].get<std::uint64_t>(), cursor + data->size());
      cursor = (*page)["cursor"].get<std::uint64_t>();
    }
    ASSERT_EQ(echoed.size(), typed.size()) << "after the piece of " << size << " bytes";
    // The plain comparison keeps tens of thousands of letters out of the failure output; the
    // length was checked first, so a timeout is told apart from altered bytes.
    EXPECT_TRUE(echoed == typed) << "after the piece of " << size << " bytes";
  }

  // The console may take a moment to notice that its port is gone, so input still accepted is
  // tolerated and tried again every 20 ms for up to 10 seconds.
  pair->stop();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Starts as a success, so the check after the loop fails if no refusal ever arrives.
  Result refused = Json();
  while (std::chrono::steady_clock::now() < deadline) {
    refused = call(agent.token, "mcp.serial.shell.input", {{"id", id}, {"data", text::base64::encode("x")}});
    if (!refused) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  expect_error(refused, "disconnected", "The console has ended.");
}

TEST_F(McpConsoles, ReceiptsAtTheLimit) {
  const std::string profile = pty_profile();
  if (profile.empty()) GTEST_SKIP() << "socat is not installed (scripts/install-deps)";
  const auto agent =
      save_grant({{"name", "agent"}, {"hosts", {"serial:" + profile}}, {"capabilities", {"serial.shell"}}});
  const std::string kind = consoles::receipt_kind(agent.id);
  // Fills the store with 10,000 receipts under distinct hashed keys. Unconfirmed ones have a null
  // session_id; confirmed ones name the session "gone". The keys are the same both times, so a
  // second seeding replaces the rows and doesn't add to them.
  auto seed = [&](bool confirmed) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (int i = 0; i < 10'000; ++i)
      rows.emplace_back(
          core::permissions::hash_token("seed " + std::to_string(i)),
          std::string(R"({"target":"serial:old","cwd":null,"session_id":)") + (confirmed ? "\"gone\"}" : "null}"));
    ASSERT_TRUE(core->store().put_many_text(kind, rows));
  };
  // With no receipt confirmed there is none that may make room, so the open is refused and the
  // count stays as it was.
  seed(false);
  expect_error(call(agent.token, "mcp.serial.shell.open", {{"id", profile}, {"request_id", "next"}}), "resource_limit",
               "This integration has reached its console receipt limit.");
  EXPECT_EQ(core->store().count(kind).value(), 10'000u);

  // Once the receipts name a session, the open goes through with the count still at 10,000: one
  // old receipt gave way to the new one.
  seed(true);
  auto opened = call(agent.token, "mcp.serial.shell.open", {{"id", profile}, {"request_id", "next"}});
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(core->store().count(kind).value(), 10'000u);
  // Receipts are filed under the hash of the request id, so a lookup by the plain text "next"
  // would find nothing.
  auto receipt = core->store().get_text(kind, core::permissions::hash_token("next")).value();
  ASSERT_TRUE(receipt);
  EXPECT_EQ(Json::parse(*receipt),
            Json({{"target", "serial:" + profile}, {"cwd", nullptr}, {"session_id", (*opened)["id"]}}));

  // Request ids outside 1 to 128 bytes.
  for (const Json& bad : {Json(""), Json(std::string(129, 'r')), Json(5)})
    expect_error(call(agent.token, "mcp.serial.shell.open", {{"id", profile}, {"request_id", bad}}), "invalid_input",
                 "Provide a request ID of 1 to 128 bytes.", bad.dump());

  // The grant's receipts go with it.
  ASSERT_TRUE(admin_call("grants.delete", {{"id", agent.id}}));
  // This covers the 9,999 seeded rows as well as the one from the open.
  EXPECT_EQ(core->store().count(kind).value(), 0u);
}

TEST_F(McpConsoles, RefusedRegistrationLeavesNothingOpen) {
  const std::string profile = pty_profile();
  if (profile.empty()) GTEST_SKIP() << "socat is not installed (scripts/install-deps)";
  const auto agent =
      save_grant({{"name", "agent"}, {"hosts", {"serial:" + profile}}, {"capabilities", {"serial.shell"}}});
  // The call is built by hand and given straight to the handler, with the grant that dispatch
  // would otherwise have filled in, so that the handler itself meets the stopping core.
  core::service::dispatch::Call request;
  request.core = core.get();
  request.token = agent.token;
  request.method = "mcp.serial.shell.open";
  request.params = {{"id", profile}, {"request_id", "during stop"}};
  request.caller.grant = core::permissions::agent_grant(stored_grant(agent.id));
  // The cancel comes after the profile and the grant are stored, since those steps need a running
  // service, and before the open, so that registering the console is what fails.
  core->cancel().cancel();
  auto answer = runtime.run_until(consoles::console(request, "serial", "open"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "The service is stopping");
  // The receipt for this request must not stay behind, or it would stand for a console that never
  // came to be.
  EXPECT_FALSE(
      core->store().get_text(consoles::receipt_kind(agent.id), core::permissions::hash_token("during stop")).value());
  // The console let go of the port: the next opener gets its lock.
  const int fd = ::open(pair->near().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A flock belongs to the open file and not to the process, so a descriptor left open by the
  // console would block this one even within the same process. LOCK_NB turns that into a failure
  // instead of a wait.
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

TEST_F(McpConsoles, CloseOfAHandedOverConsoleIsRefused) {
  const std::string profile = pty_profile();
  if (profile.empty()) GTEST_SKIP() << "socat is not installed (scripts/install-deps)";
  const auto agent =
      save_grant({{"name", "agent"}, {"hosts", {"serial:" + profile}}, {"capabilities", {"serial.shell"}}});
  auto opened = call(agent.token, "mcp.serial.shell.open", {{"id", profile}});
  ASSERT_TRUE(opened) << opened.error().message;
  const std::string id = (*opened)["id"];
  // This is the object the service itself uses, so setting the holder here changes what the next
  // close sees, without going through a real handoff.
  auto session = core::service::sessions::session(*core, id);
  ASSERT_TRUE(session);
  (*session)->handoff.holder = agent.id;
  // The agent opened this console and is also its holder, yet the close is refused: a set holder
  // outweighs ownership. Clearing it lets the same call through.
  expect_error(call(agent.token, "mcp.serial.shell.close", {{"id", id}}), "control_required",
               "Release the delegated session to keep the desktop session open.");
  (*session)->handoff.holder.reset();
  auto closed = call(agent.token, "mcp.serial.shell.close", {{"id", id}});
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["state"], "closed");
}

TEST_F(McpConsoles, LocalShellsAreRefused) {
  // The grant names the local host and the exec capability, so the refusals below are not for want
  // of a matching host.
  const auto agent = save_grant({{"name", "agent"}, {"hosts", {"local"}}, {"capabilities", {"exec"}}});
  for (const char* action : {"open", "get", "read", "input", "resize", "close"}) {
    auto answer = call(agent.token, std::string("mcp.local.shell.") + action, {{"id", "x"}});
    // The dispatcher's agent check, before the console handler.
    expect_error(answer, "permission_denied",
                 "This operation is available in the Tarno desktop. Agent file transfers use agent_files actions.",
                 action);
  }
  // Calling the handler directly goes round the dispatcher's check and shows that the handler
  // refuses local shells by itself, with its own message.
  core::service::dispatch::Call request;
  request.core = core.get();
  request.token = agent.token;
  request.params = {{"id", "x"}};
  request.caller.grant = core::permissions::agent_grant(stored_grant(agent.id));
  auto answer = runtime.run_until(consoles::console(request, "local", "open"));
  expect_error(answer, "permission_denied",
               "This access configuration is not authorized for the target host or capability");
  expect_error(runtime.run_until(consoles::console(request, "local", "get")), "permission_denied",
               "This access configuration is not authorized for the target host or capability");
  // An unknown transport is reported as bad input, though the grant covers no such host either.
  expect_error(runtime.run_until(consoles::console(request, "tty", "get")), "invalid_input",
               "Unknown console transport.");
  // The wait on a local shell answers the same refusal.
  expect_error(call(agent.token, "mcp.wait", {{"kind", "local_shell"}, {"id", "x"}}), "permission_denied",
               "This access configuration is not authorized for the target host or capability");
}

}  // namespace
}  // namespace tarno::testing
