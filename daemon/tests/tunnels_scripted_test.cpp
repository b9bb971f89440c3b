// Remote tunnels through the real tarnod against a scripted SSH server that
// stays silent to tcpip-forward or cancel-tcpip-forward, answers late, drops
// the connection, and opens forwarded-tcpip channels for addresses the rule
// never asked for. The listener whose fate is unknown must stay unconfirmed
// until a cleanup is confirmed on its own connection, or be reported unknown
// once that connection is gone.

#include "ssh_terminal_fixture.hpp"
#include "tunnel_checks.hpp"
#include "tarno/testing/eventually.hpp"
#include "tarno/testing/listening_process.hpp"
#include "tarno/testing/scripted_ssh_server.hpp"

namespace tarno::daemon::testing {
namespace {

using tarno::testing::free_loopback_port;
using tarno::testing::ListeningProcess;
using tarno::testing::ScriptedSshServer;
using Reply = ScriptedSshServer::Reply;
using namespace std::chrono_literals;

constexpr char kPage[] = "through the remote tunnel\n";
constexpr char kRequest[] = "GET /page.txt HTTP/1.0\r\n\r\n";
constexpr char kTimeoutKey[] = "core.operation.timeout.ssh.operation.timed.out.751fe224";
constexpr char kNotConfirmed[] = "core.unknown.listener.cleanup.is.not.confirmed.721ce0a3";
constexpr char kConnectionEnded[] = "core.remote.result.unknown.the.original.connection.2c112184";

class TunnelsScripted : public SshTerminalTest {
 protected:
  bool start_scripted(json host_fields = json::object()) {
    if (!make_client_key()) return false;
    auto started = ScriptedSshServer::start(key->public_line);
    if (!started) {
      reason = started.error();
      return false;
    }
    server = std::move(*started);
    http = page_server(dir.path(), kPage, reason);
    return http && prepare(server->port(), std::move(host_fields));
  }

  std::string save_remote(std::uint16_t port) {
    const json rule = {{"name", "back"},
                       {"host_id", host_id},
                       {"kind", "remote"},
                       {"listen_address", "127.0.0.1"},
                       {"listen_port", port},
                       {"target_address", "127.0.0.1"},
                       {"target_port", http->port()}};
    return result("tunnels.save", {{"rule", rule}}).value("id", "");
  }
  json call(std::string_view method, const std::string& id) { return answer(method, {{"id", id}}); }
  // The call's answer and how long it took.
  std::pair<json, std::chrono::steady_clock::duration> timed(std::string_view method, const std::string& id) {
    const auto before = std::chrono::steady_clock::now();
    json out = call(method, id);
    return {std::move(out), std::chrono::steady_clock::now() - before};
  }
  std::uint64_t forward_connections() {
    return result("diagnostics", json::object())["resources"].value("forward_connections", std::uint64_t{999});
  }

  void expect_unconfirmed(const std::string& id, std::uint16_t port) {
    testing::expect_unconfirmed(*daemon, id, host_id, port);
  }

  // A stop whose cleanup the server leaves unanswered for `limit`.
  void expect_cleanup_not_confirmed(const std::string& id, std::chrono::seconds limit) {
    const auto [stopped, took] = timed("tunnels.stop", id);
    EXPECT_EQ(stopped["error"].value("code", ""), "result_unknown") << stopped.dump();
    EXPECT_EQ(key_of(stopped), kNotConfirmed);
    EXPECT_TRUE(stopped.value("/error/data/i18n/args/0"_json_pointer, "").starts_with("operation_timeout:"));
    EXPECT_GE(took, limit - 200ms);
    EXPECT_LT(took, limit + 3s);
  }

  // The server opens a channel for the rule's own address: the page comes
  // back through it.
  void expect_carried(std::uint16_t port) {
    auto opened = server->open_forwarded("127.0.0.1", port, kRequest);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(opened->accepted);
    EXPECT_TRUE(opened->received.starts_with("HTTP/1.0 200")) << opened->received;
    EXPECT_TRUE(opened->received.ends_with(kPage)) << opened->received;
  }

  // The rule starts again, carries, and stops.
  void expect_runs_again(const std::string& id, std::uint16_t port) {
    EXPECT_EQ(call("tunnels.start", id)["result"]["state"], "running");
    expect_carried(port);
    EXPECT_EQ(call("tunnels.stop", id)["result"]["state"], "stopped");
  }

  std::unique_ptr<ScriptedSshServer> server;
  std::unique_ptr<ListeningProcess> http;
};

#define START_OR_SKIP(...) \
  if (!start_scripted(__VA_ARGS__)) GTEST_SKIP() << reason

// A `timeout` of 1 limits the request and its cleanup to one second (0,
// which would count the same, is refused wherever a host gets its options).
TEST_F(TunnelsScripted, UnansweredStartStaysUnconfirmedUntilALateAnswerConfirmsTheCleanup) {
  START_OR_SKIP({{"options", {{"timeout", 1}}}});
  const std::uint16_t port = free_loopback_port();
  const std::string id = save_remote(port);
  server->set_forward_replies(Reply::silence);

  const auto [failed, took] = timed("tunnels.start", id);
  EXPECT_EQ(failed["error"].value("code", ""), "tunnel_failed") << failed.dump();
  EXPECT_EQ(key_of(failed), kTimeoutKey);
  EXPECT_GE(took, 800ms);
  EXPECT_LT(took, 4s);
  EXPECT_EQ(server->forward_requests(), 1);
  expect_unconfirmed(id, port);

  // Nothing has answered: the cleanup cannot be confirmed, and the rule
  // stays where it was.
  expect_cleanup_not_confirmed(id, 1s);
  expect_unconfirmed(id, port);

  // The server was only slow: it answers both requests in order, and the
  // next stop confirms the cleanup that was sent.
  server->set_forward_replies(Reply::success);
  EXPECT_EQ(call("tunnels.stop", id)["result"]["state"], "stopped");
  EXPECT_EQ(server->cancel_requests(), 1);
  expect_runs_again(id, port);
  EXPECT_EQ(call("tunnels.delete", id)["result"], true);
}

TEST_F(TunnelsScripted, ForwardedOpenForAnAddressNotAskedForIsRefused) {
  START_OR_SKIP({{"options", {{"timeout", 1}}}});
  const std::uint16_t port = free_loopback_port();
  const std::string id = save_remote(port);
  ASSERT_EQ(call("tunnels.start", id)["result"]["state"], "running");
  const std::uint16_t other = free_loopback_port();
  struct Case {
    const char* address;
    std::uint16_t port;
  };
  for (const Case& c : {Case{"0.0.0.0", port}, Case{"localhost", port}, Case{"127.0.0.1", other}}) {
    auto opened = server->open_forwarded(c.address, c.port, kRequest);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_FALSE(opened->accepted) << c.address << ":" << c.port;
    EXPECT_EQ(forward_connections(), 0u) << c.address << ":" << c.port;
  }
  expect_carried(port);
  EXPECT_EQ(call("tunnels.stop", id)["result"]["state"], "stopped");
}

TEST_F(TunnelsScripted, UnansweredCancelKeepsTheListenerUntilItsConnectionEnds) {
  START_OR_SKIP({{"options", {{"timeout", 1}}}});
  const std::uint16_t port = free_loopback_port();
  const std::string id = save_remote(port);
  ASSERT_EQ(call("tunnels.start", id)["result"]["state"], "running");
  server->set_cancel_replies(Reply::silence);

  expect_cleanup_not_confirmed(id, 1s);
  EXPECT_EQ(server->cancel_requests(), 1);
  expect_unconfirmed(id, port);
  // The route is gone with the tunnel: the server's late opens are refused.
  auto late = server->open_forwarded("127.0.0.1", port, kRequest);
  ASSERT_TRUE(late) << late.error();
  EXPECT_FALSE(late->accepted);
  // The next stop tries again, and is still not answered.
  expect_cleanup_not_confirmed(id, 1s);
  expect_unconfirmed(id, port);

  // The connection goes away: whether the server still listens cannot be
  // known any more, and a second stop lets the rule go.
  server->drop_session();
  ASSERT_TRUE(tarno::testing::eventually([&] { return key_of(call("tunnels.stop", id)) == kConnectionEnded; }, 20s));
  EXPECT_EQ(call("tunnels.stop", id)["result"]["state"], "stopped");
  server->set_cancel_replies(Reply::success);
  expect_runs_again(id, port);
}

// A refusal is an answer: a refused start is a plain failure, and a refused
// cleanup is tried afresh by the next stop.
TEST_F(TunnelsScripted, RefusedRequestsAreFailuresAndARefusedCleanupIsSentAgain) {
  START_OR_SKIP({{"options", {{"timeout", 1}}}});
  const std::uint16_t port = free_loopback_port();
  const std::string id = save_remote(port);
  server->set_forward_replies(Reply::failure);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const json refused = call("tunnels.start", id);
    EXPECT_EQ(refused["error"].value("code", ""), "tunnel_failed") << refused.dump();
    EXPECT_FALSE(refused["error"].value("message", "").starts_with("operation_timeout:")) << refused.dump();
  }
  EXPECT_EQ(server->forward_requests(), 2);

  server->set_forward_replies(Reply::success);
  ASSERT_EQ(call("tunnels.start", id)["result"]["state"], "running");
  server->set_cancel_replies(Reply::failure);
  const json unconfirmed = call("tunnels.stop", id);
  EXPECT_EQ(key_of(unconfirmed), kNotConfirmed) << unconfirmed.dump();
  EXPECT_FALSE(unconfirmed.value("/error/data/i18n/args/0"_json_pointer, "").starts_with("operation_timeout:"));
  expect_unconfirmed(id, port);
  server->set_cancel_replies(Reply::success);
  EXPECT_EQ(call("tunnels.stop", id)["result"]["state"], "stopped");
  EXPECT_EQ(server->cancel_requests(), 2);
  EXPECT_EQ(call("tunnels.delete", id)["result"], true);
}

// A restart empties the table; the rule's stored error alone still says the
// listener's fate is unknown, and a stop reports it once.
TEST_F(TunnelsScripted, AfterARestartTheUnconfirmedRuleIsReportedUnknownOnce) {
  START_OR_SKIP({{"options", {{"timeout", 1}}}});
  const std::uint16_t port = free_loopback_port();
  const std::string id = save_remote(port);
  server->set_forward_replies(Reply::silence);
  ASSERT_EQ(call("tunnels.start", id)["error"].value("code", ""), "tunnel_failed");
  // The unanswered requests do not hold the exit back.
  const auto stopping = std::chrono::steady_clock::now();
  ASSERT_EQ(daemon->stop(), 0) << daemon->stderr_text();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 6s);
  daemon.reset();
  auto again = Daemon::start(options());
  ASSERT_TRUE(again) << again.error();
  daemon.emplace(std::move(*again));

  const json unknown = call("tunnels.stop", id);
  EXPECT_EQ(unknown["error"].value("code", ""), "result_unknown") << unknown.dump();
  EXPECT_EQ(key_of(unknown), kConnectionEnded);
  EXPECT_EQ(call("tunnels.stop", id)["result"]["state"], "stopped");
  server->set_forward_replies(Reply::success);
  expect_runs_again(id, port);
}

// Without a `timeout` option the cleanup waits its full 15 seconds.
TEST_F(TunnelsScripted, CleanupWithoutATimeoutOptionWaitsFifteenSeconds) {
  START_OR_SKIP();
  const std::uint16_t port = free_loopback_port();
  const std::string id = save_remote(port);
  ASSERT_EQ(call("tunnels.start", id)["result"]["state"], "running");
  server->set_cancel_replies(Reply::silence);
  expect_cleanup_not_confirmed(id, 15s);
  server->set_cancel_replies(Reply::success);
  EXPECT_EQ(call("tunnels.stop", id)["result"]["state"], "stopped");
}

}  // namespace
}  // namespace tarno::daemon::testing
