// Shell v2 conversations broken by the device, over a scripted fake link,
// and read_service's size limit.
#include "../../client/tests/adb_test.hpp"
#include "keldaron/shell/session.hpp"

namespace keldaron::shell::testing {
namespace {

using namespace keldaron::client::testing;

// Builds a packet without the encoder under test, so ids and contents it would not be asked for,
// such as id 7, can be sent.
std::string packet(std::uint8_t id, std::string_view data) {
  std::string h(1, static_cast<char>(id));
  h += wire::le32(static_cast<std::uint32_t>(data.size()));
  return h.append(data);
}

class ShellProtocolTest : public AdbTest {};

// One scripted device reply. An empty error means the shell ends normally with exit code 3.
// stdout_before is output that came ahead of the fault and must still be readable after it.
struct BrokenCase {
  std::string device_sends;
  bool close_after;
  std::string error;
  std::string stdout_before;
};

TEST_F(ShellProtocolTest, ConversationFaultsEndTheShell) {
  const BrokenCase cases[] = {
      {packet(1, "out") + packet(3, std::string(1, '\x03')), false, "", "out"},
      {packet(3, "\x01\x02"), false, "invalid Shell v2 exit packet length: expected 1, got 2", ""},
      {packet(1, "a") + packet(3, std::string(1, '\0')) + packet(1, "b"), false,
       "data followed the terminal Shell v2 exit packet", "a"},
      {packet(1, "a"), true, "Shell v2 stream closed without an exit code", "a"},
      {packet(1, "a") + "\x01\x05", true, "truncated Shell v2 frame: 2 buffered bytes", "a"},
      {packet(0, "x"), false, "unexpected device-to-host Shell v2 packet identifier: 0", ""},
      {packet(5, "x"), false, "unexpected device-to-host Shell v2 packet identifier: 5", ""},
      {packet(7, "x"), false, "unknown Shell v2 packet identifier: 7", ""},
  };
  // In scripted mode the test plays the device: it receives the host's packets from the link and
  // sends the answers itself.
  auto device = FakeAdbDevice::start({.scripted = true});
  auto client = connect(*device);
  ASSERT_TRUE(client);
  auto link = device->next_link();
  ASSERT_TRUE(link);
  // The device's own stream id. It is raised for each shell, so late packets of one case cannot be
  // taken for the next.
  std::uint32_t mine = 500;
  for (const auto& c : cases) {
    // Runs in the background, because open_shell cannot finish until this thread has answered its
    // OPEN.
    auto opened = start(open_shell(*client, "x", {}));
    // Packets left of the previous shell (its OKAY, its CLSE) come first.
    auto open = link->receive();
    while (open && open->command != wire::kOpen) open = link->receive();
    ASSERT_TRUE(open);
    // The length of 15 counts the NUL that ends the service string: 14 characters and one more.
    EXPECT_EQ(open->data, std::string("shell,v2,raw:x\0", 15));
    ASSERT_TRUE(link->send({wire::kOkay, ++mine, open->arg0, {}}));
    auto session = opened.get();
    ASSERT_TRUE(session);
    ASSERT_TRUE(link->send({wire::kWrte, mine, open->arg0, c.device_sends}));
    // Just the cases that test an early end close the stream; in the others the exit packet or the
    // fault itself must end the shell.
    if (c.close_after) {
      ASSERT_TRUE(link->send({wire::kClse, mine, open->arg0, {}}));
    }
    auto waited = start(session->wait());
    // Answer the host (its OKAY and its CLSE) until the shell has ended.
    while (waited.wait_for(1ms) != std::future_status::ready) (void)link->receive(5ms);
    auto outcome = waited.get();
    // Reading after the wait works because each case queues at most one chunk, so the reader does
    // not get stuck on a full queue. The loop ends because the queues were ended before the
    // outcome was published.
    std::string out;
    while (auto chunk = run(session->read_stdout())) out += chunk->text();
    EXPECT_EQ(out, c.stdout_before) << c.error;
    if (c.error.empty()) {
      ASSERT_TRUE(outcome) << outcome.error().message();
      EXPECT_EQ(*outcome, 3);
    } else {
      ASSERT_FALSE(outcome) << c.error;
      EXPECT_EQ(outcome.error().message(), c.error);
    }
  }
}

TEST_F(ShellProtocolTest, ReverseForwardReplies) {
  struct Case {
    std::string reply;
    std::string outcome;  // the port, or the error's text
  };
  // A bare OKAY yields the requested port. Otherwise four hex digits give the length of what
  // follows: 0004 for "8081", 0016 for the 22 characters of the failure text. A port other than
  // the requested 8081 is refused.
  const Case cases[] = {
      {"OKAY", "8081"},
      {"OKAY00048081", "8081"},
      {"OKAY00048082", "invalid ADB service response"},
      {"FAIL0016cannot rebind existing", "ADB service request failed: cannot rebind existing"},
  };
  auto device = FakeAdbDevice::start({.scripted = true});
  auto client = connect(*device);
  ASSERT_TRUE(client);
  auto link = device->next_link();
  ASSERT_TRUE(link);
  std::uint32_t mine = 700;
  for (const auto& c : cases) {
    // Started in the background for the same reason as the shells above: this thread has to answer
    // the request.
    auto forwarded = start(client->reverse_tcp_no_rebind(8081, "tcp:8081"));
    auto open = link->receive();
    while (open && open->command != wire::kOpen) open = link->receive();
    ASSERT_TRUE(open);
    // 52 characters and the closing NUL.
    EXPECT_EQ(open->data, std::string("reverse:forward:norebind:tcp:localhost:8081;tcp:8081\0", 53));
    ASSERT_TRUE(link->send({wire::kOkay, ++mine, open->arg0, {}}));
    ASSERT_TRUE(link->send({wire::kWrte, mine, open->arg0, c.reply}));
    // Closing right after the reply tells the client that nothing follows, which settles the case
    // of a bare OKAY.
    ASSERT_TRUE(link->send({wire::kClse, mine, open->arg0, {}}));
    while (forwarded.wait_for(1ms) != std::future_status::ready) (void)link->receive(5ms);
    auto r = forwarded.get();
    EXPECT_EQ(r ? std::to_string(*r) : r.error().message(), c.outcome) << c.reply;
  }
}

// Default options ask for Shell v2 and the banner lists just cmd, so the call is refused before a
// service is opened.
TEST_F(ShellProtocolTest, V2NeedsTheFeature) {
  auto device = FakeAdbDevice::start({.banner = "device::features=cmd"});
  auto client = connect(*device);
  ASSERT_TRUE(client);
  EXPECT_EQ(run(open_shell(*client, "x", {})).error().message(), "device does not advertise the shell_v2 feature");
}

// Tries both sides of the limit, 16 MiB exactly and one byte more, and then an empty response,
// which is a success and not an error.
TEST_F(ShellProtocolTest, ReadServiceLimit) {
  auto device = FakeAdbDevice::start({});
  auto client = connect(*device);
  ASSERT_TRUE(client);
  auto all = run(client->read_service("source:16777216"));
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->size(), 16777216u);
  auto over = run(client->read_service("source:16777217"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "ADB service response exceeds the 16777216-byte limit");
  auto empty = run(client->read_service("source:0"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace keldaron::shell::testing
