// The agent-file family through Core::call and the upload path with a body
// of the test's own: request reading, unknown actions, the listener check,
// expiry on the registry's clock, the watcher ending an upload once the
// agent's token hash changes, and shut-down cancelling every ticket.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "tarno/kernel/awaitable_operators.hpp"

#include "core_fixture.hpp"
#include "fixed_body.hpp"
#include "tarno/core/agent_files/agent_files.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/service/agent_files.hpp"
#include "tarno/core/service/mcp_http.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/protocol/grant.hpp"
#include "tarno/testing/eventually.hpp"

namespace {

namespace asio = boost::asio;
namespace af = tarno::core::agent_files;
namespace files = tarno::core::service::mcp_files;
using tarno::core::testing::FixedBody;
using namespace tarno::kernel::awaitable_operators;
using namespace std::chrono_literals;
using tarno::testing::Json;

// Sends a few bytes, then nothing until aborted.
class StalledBody final : public files::BodyReader {
 public:
  // The first call puts one byte in `buffer`, which must not be empty. The second waits for
  // abort() and then returns an error, not 0, so the receiver never sees an end of the body.
  asio::awaitable<std::expected<std::size_t, tarno::protocol::Error>> read(std::span<char> buffer) override {
    if (!sent_) {
      sent_ = true;
      buffer[0] = 'x';
      co_return 1;
    }
    auto waiting = stop_.cancelled();
    co_await std::move(waiting);
    co_return std::unexpected(tarno::protocol::Error("aborted"));
  }
  void abort() override { stop_.cancel(); }

 private:
  bool sent_ = false;
  tarno::kernel::CancellationToken stop_;
};

// Runs each test as an agent whose grant has profiles.manage and no hosts, which is enough to be
// issued stage tickets for ssh_config.
class AgentFileActions : public tarno::testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    enable_mcp();
    agent = save_grant({{"name", "agent"}, {"hosts", Json::array()}, {"capabilities", {"profiles.manage"}}});
  }
  // The default digest is a placeholder that fits the format only. A test that lets its upload
  // complete must pass the digest of its real body, which must then be 100 bytes long.
  Json stage_request(std::string id, std::string sha256 = std::string(64, 'a')) {
    return {{"target_id", "ssh_config"},
            {"name", "config"},
            {"request_id", std::move(id)},
            {"size", 100},
            {"sha256", std::move(sha256)}};
  }
  SavedGrant agent;
};

// No listener is announced in this test, so the well-formed stage request gets past the reader and
// fails on the listener check instead.
TEST_F(AgentFileActions, RequestsAndActionsAreReadStrictly) {
  struct Case {
    const char* method;
    Json params;
    const char* code;
    const char* message;
  };
  // The first row names the file by both `name` and `path`, and the second adds an unknown key
  // `x`. The last shows that a malformed id gets the same not_found as an expired ticket, not an
  // input error.
  const Case cases[] = {
      {"mcp.agent_files.upload",
       {{"target_id", "h"}, {"name", "/a"}, {"path", "/a"}, {"request_id", "r"}, {"size", 1}, {"sha256", ""}},
       "invalid_input",
       "Invalid file request."},
      {"mcp.agent_files.stage",
       {{"target_id", "ssh_config"}, {"name", "c"}, {"request_id", "r"}, {"size", 1}, {"sha256", ""}, {"x", 1}},
       "invalid_input",
       "Invalid file request."},
      {"mcp.agent_files.bogus", Json::object(), "unknown_action", "Unknown Agent file action."},
      {"mcp.agent_files.stage", stage_request("r"), "mcp_unavailable", "The Agent file listener is unavailable."},
      {"mcp.agent_files.status", {{"id", "not-a-uuid"}}, "not_found", "File transfer is unavailable or expired."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto answer = call(agent.token, c.method, c.params);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, c.code);
    EXPECT_EQ(answer.error().message, c.message);
  }
  // The share is the desktop's; the agent family is the agents'.
  EXPECT_FALSE(call(agent.token, "agent_files.share", {{"grant_id", agent.id}, {"path", "/etc/hostname"}}));
  EXPECT_FALSE(admin_call("mcp.agent_files.shared"));
}

// The registry reads a local variable as its clock, so 900 s pass without waiting.
TEST_F(AgentFileActions, TicketsExpireOnTheRegistryClock) {
  // Must come before staging, which is otherwise refused with mcp_unavailable. The port given here
  // comes back in the ticket's url.
  tarno::core::service::mcp_http::set_mcp_http_status(*core,
                                                      tarno::core::service::mcp_http::McpHttpStatus::listening(4321));
  auto now = af::Clock::now();
  // Captured by reference, so each `now +=` below moves the registry's time. It is set before the
  // ticket is issued so that issue and expiry are measured on one clock.
  core->agent_files->set_clock([&] { return now; });
  auto ticket = call(agent.token, "mcp.agent_files.stage", stage_request("expiring"));
  ASSERT_TRUE(ticket) << ticket.error().message;
  EXPECT_EQ((*ticket)["expires_in_seconds"], 900);
  EXPECT_EQ((*ticket)["url"], "http://127.0.0.1:4321/agent-files/" + (*ticket)["id"].get<std::string>());
  // At 899 s one second is left and the ticket still answers. The next step reaches exactly 900 s,
  // where it is already gone: the end of its life is exclusive.
  now += 899s;
  auto status = call(agent.token, "mcp.agent_files.status", {{"id", (*ticket)["id"]}});
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (Json{{"id", (*ticket)["id"]}, {"state", "ready"}}));
  now += 1s;
  status = call(agent.token, "mcp.agent_files.status", {{"id", (*ticket)["id"]}});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().code, "not_found");
  // Shut-down cancels every ticket left.
  auto live = call(agent.token, "mcp.agent_files.stage", stage_request("at-stop"));
  ASSERT_TRUE(live);
  // Taken before the stop, so that the ticket's own token can be inspected afterwards.
  auto held = core->agent_files->live((*live)["id"].get<std::string>());
  ASSERT_TRUE(held);
  // The check follows with no wait, so cancelling the core must have reached the ticket by the
  // time this call returns.
  core->cancel().cancel();
  EXPECT_TRUE(held->cancel.is_cancelled());
}

// The body stalls after one byte and would wait forever, so the upload can end only if something
// notices the new hash and stops it.
TEST_F(AgentFileActions, ANewTokenHashEndsAMovingUploadWithinAboutOneCheck) {
  tarno::core::service::mcp_http::set_mcp_http_status(*core,
                                                      tarno::core::service::mcp_http::McpHttpStatus::listening(4321));
  auto ticket = call(agent.token, "mcp.agent_files.stage", stage_request("rotated"));
  ASSERT_TRUE(ticket) << ticket.error().message;
  const std::string id = (*ticket)["id"];
  const std::string data_token = (*ticket)["data_token"];

  StalledBody body;
  af::Clock::time_point rotated_at;
  auto scenario = [&]() -> asio::awaitable<files::Result> {
    auto rotate = [&]() -> asio::awaitable<void> {
      // Gives the upload time to start and stall, so that the hash changes under a transfer
      // already admitted with the old token.
      auto pause = tarno::kernel::sleep(200ms);
      co_await std::move(pause);
      auto stored = core->store().get<tarno::protocol::Grant>("grants", agent.id);
      // EXPECT and not ASSERT: a fatal assertion expands to a plain `return`, which a coroutine
      // may not contain.
      EXPECT_TRUE(stored && *stored);
      auto grant = **stored;
      // Only the hash changes. The grant keeps its id and capabilities, so the refusal below can
      // come from nothing else in it.
      grant.token_hash = tarno::core::permissions::hash_token("another token");
      EXPECT_TRUE(core->store().put("grants", grant.id, grant));
      // Stamped after the write is stored, so `took` leaves out the 200 ms pause and covers just
      // the time needed to notice the change.
      rotated_at = af::Clock::now();
    };
    auto receiving = files::receive_agent_file(core, id, data_token, body);
    // Runs both side by side and waits for both. rotate() yields no value, so the joined result is
    // the upload's own.
    auto both = co_await (std::move(receiving) && rotate());
    co_return both;
  };
  auto answer = runtime.run_until(scenario());
  const auto took = af::Clock::now() - rotated_at;
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, "permission_denied");
  EXPECT_LT(took, 2s);
  // The ticket is still in the registry after the failure, and it settled as cancelled rather than
  // failed because its upload was stopped from outside.
  auto held = core->agent_files->live(id);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->current(), af::State::cancelled);
  // The staged file went with the failure.
  EXPECT_TRUE(std::filesystem::is_empty(data() / "agent-artifacts"));
}

// A staged APK of several MiB, read in odd pieces, lands whole and is
// checked against its digest: one byte changed in a later batch, or one
// byte too few, is refused and leaves nothing staged.
TEST_F(AgentFileActions, AStagedBodyOfManyBatchesIsCheckedWhole) {
  tarno::core::service::mcp_http::set_mcp_http_status(*core,
                                                      tarno::core::service::mcp_http::McpHttpStatus::listening(4321));
  // Staging for the `apk` target is done here under a grant with android.apps.read, which the
  // fixture's agent lacks.
  const auto reader =
      save_grant({{"name", "installer"}, {"hosts", Json::array()}, {"capabilities", {"android.apps.read"}}});
  // 3,150,049 bytes, so the last batch is a partial one for any power-of-two batch size above one.
  std::string content((3u << 20) + 4321, '\0');
  // The first term repeats every 256 bytes; the second adds one for each 4 KiB. Byte 0 is 0 and
  // byte 4096 is 1, so a neighbouring block written twice or out of order would show.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
  std::string flipped = content;
  // Flips one bit past the first 2 MiB and keeps the length, so only a digest over the later
  // batches can catch it.
  flipped[(2u << 20) + 5] ^= 0x01;
  struct Case {
    const char* name;
    std::string body;
    std::size_t piece;
    const char* code;  // none when it lands
  };
  const Case cases[] = {
      {"whole", content, 7001, nullptr},
      {"whole in large reads", content, 1u << 20, nullptr},
      {"a byte changed", flipped, 65536, "integrity_error"},
      {"a byte short", content.substr(1), 9000, "integrity_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Size and digest always describe `content`, not the row's body; that mismatch is what the
    // last two rows are refused for.
    Json request = {{"target_id", "apk"},
                    {"name", "big.apk"},
                    {"request_id", c.name},
                    {"size", content.size()},
                    {"sha256", af::sha256_hex(content)}};
    auto ticket = call(reader.token, "mcp.agent_files.stage", request);
    ASSERT_TRUE(ticket) << ticket.error().message;
    // Reads that never line up with the copy's batches.
    FixedBody body(c.body, c.piece);
    auto receiving = files::receive_agent_file(core, (*ticket)["id"], (*ticket)["data_token"].get<std::string>(), body);
    auto received = runtime.run_until(std::move(receiving));
    // A refused upload has removed its staged file by the time it returns, so the directory is
    // checked at once, unlike after the cancel below.
    if (c.code) {
      ASSERT_FALSE(received);
      EXPECT_EQ(received.error().code, c.code);
      EXPECT_TRUE(std::filesystem::is_empty(data() / "agent-artifacts"));
      continue;
    }
    ASSERT_TRUE(received) << received.error().message;
    EXPECT_EQ((*received)["sha256"], af::sha256_hex(content));
    EXPECT_EQ((*received)["size"], content.size());
    // Exactly one file is expected, which holds only because each earlier row left the directory
    // empty.
    std::vector<std::filesystem::path> staged(std::filesystem::directory_iterator(data() / "agent-artifacts"), {});
    ASSERT_EQ(staged.size(), 1u);
    std::ifstream in(staged[0], std::ios::binary);
    const std::string landed{std::istreambuf_iterator<char>(in), {}};
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of 3 MiB.
    EXPECT_TRUE(landed == content);
    // Cancelling a completed ticket succeeds and releases its file. The next rows count on the
    // empty directory this leaves.
    EXPECT_TRUE(call(reader.token, "mcp.agent_files.cancel", {{"id", (*ticket)["id"]}}));
    // The staged file goes with the ticket's own task, which the cancel
    // wakes after it has answered.
    EXPECT_TRUE(tarno::testing::eventually([&] { return std::filesystem::is_empty(data() / "agent-artifacts"); }, 5s));
  }
}

// A staged file lives as long as its ticket, by a timer of its own armed
// when the upload completes: with the registry's clock 900 s less 300 ms
// past the issue, the file goes about 300 ms later, while the ticket still
// answers, now without its artifact.
TEST_F(AgentFileActions, AStagedFileGoesWhenItsTicketExpires) {
  tarno::core::service::mcp_http::set_mcp_http_status(*core,
                                                      tarno::core::service::mcp_http::McpHttpStatus::listening(4321));
  auto now = af::Clock::now();
  core->agent_files->set_clock([&] { return now; });
  const std::string content(100, 'c');
  auto ticket = call(agent.token, "mcp.agent_files.stage", stage_request("short-lived", af::sha256_hex(content)));
  ASSERT_TRUE(ticket) << ticket.error().message;
  const std::string id = (*ticket)["id"];
  // Done after the issue and before the upload, because the file's timer takes the remaining life
  // when the upload completes: 900 s less 899.7 s leaves 300 ms.
  now += af::kTicketLife - 300ms;

  FixedBody body(content);
  auto receiving = files::receive_agent_file(core, id, (*ticket)["data_token"].get<std::string>(), body);
  auto received = runtime.run_until(std::move(receiving));
  ASSERT_TRUE(received) << received.error().message;
  // Read from the real clock, since `now` stands still from here on. That is also why the ticket
  // itself does not expire while the file's timer runs.
  const auto staged_at = af::Clock::now();
  auto status = call(agent.token, "mcp.agent_files.status", {{"id", id}});
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["state"], "completed");
  EXPECT_EQ((*status)["artifact_id"], id);
  EXPECT_FALSE(std::filesystem::is_empty(data() / "agent-artifacts"));

  bool gone = false;
  // Polls for at least 5 s in steps of 10 ms, ample for a timer of 300 ms.
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = std::filesystem::is_empty(data() / "agent-artifacts");
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(gone) << "the staged file outlived its ticket";
  // The lower bound catches a file removed at once. It is 100 ms under the nominal 300 ms because
  // `staged_at` is taken a little after the timer was armed.
  EXPECT_GE(af::Clock::now() - staged_at, 200ms);
  status = call(agent.token, "mcp.agent_files.status", {{"id", id}});
  ASSERT_TRUE(status);
  // Compares the whole object, so an `artifact_id` left in the answer would fail here.
  EXPECT_EQ(*status, (Json{{"id", id}, {"state", "completed"}}));
}

}  // namespace
