// SSH terminals through the real tarnod against OpenSSH on loopback: opened
// with terminal.open on a saved host, typed into over the control socket and
// followed through stream.attach; the shell integration's directory and
// history; resizes; the remote exit code; a saved session's directory and
// start-up command; the overflow connection under MaxSessions 2; a server
// that refuses the start-up command; connection.open; and what diagnostics
// reports of the open sessions and pooled connections.
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "tarno/kernel/process.hpp"
#include "tarno/testing/sshd.hpp"
#include "ssh_terminal_fixture.hpp"
#include "tarnod_fixture.hpp"
#include "terminal_streams.hpp"

namespace tarno::daemon::testing {
namespace {

using nlohmann::json;
using tarno::testing::ControlClient;
using tarno::testing::KeyPair;
using tarno::testing::Millis;
using tarno::testing::Sshd;
using tarno::testing::StreamFrame;
namespace fs = std::filesystem;

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A server that refuses every exec request and accepts a shell, as servers
// with a command length limit or a command policy do. OpenSSH has no
// configuration that refuses an exec and then accepts a shell on the same
// channel, so this one is made with the SSH library's server side: one
// connection, any public key, a pseudo-terminal, /bin/sh in a PTY.
class ExecRefusingServer {
 public:
  static std::unique_ptr<ExecRefusingServer> start(const fs::path& dir, std::string& error) {
    auto keygen = tarno::testing::run_command(
        {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / "refusing_host").string()});
    if (!keygen || keygen->exit_code != 0) {
      error = "ssh-keygen failed";
      return nullptr;
    }
    auto server = std::unique_ptr<ExecRefusingServer>(new ExecRefusingServer);
    server->bind_ = ssh_bind_new();
    const std::string key = (dir / "refusing_host").string();
    unsigned port = 0;
    ssh_bind_options_set(server->bind_, SSH_BIND_OPTIONS_BINDADDR, "127.0.0.1");
    ssh_bind_options_set(server->bind_, SSH_BIND_OPTIONS_BINDPORT, &port);
    ssh_bind_options_set(server->bind_, SSH_BIND_OPTIONS_HOSTKEY, key.c_str());
    if (ssh_bind_listen(server->bind_) != SSH_OK) {
      error = ssh_get_error(server->bind_);
      return nullptr;
    }
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(ssh_bind_get_fd(server->bind_), reinterpret_cast<sockaddr*>(&address), &length);
    server->port_ = ntohs(address.sin_port);
    server->thread_ = std::thread([s = server.get()] { s->serve(); });
    return server;
  }
  ~ExecRefusingServer() {
    stop_ = true;
    ::shutdown(ssh_bind_get_fd(bind_), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ssh_bind_free(bind_);
  }
  std::uint16_t port() const { return port_; }
  int refused() const { return refused_; }

 private:
  ExecRefusingServer() = default;

  // One connection after another, until the listener is shut down.
  void serve() {
    while (!stop_) {
      ssh_session session = ssh_new();
      const bool accepted = ssh_bind_accept(bind_, session) == SSH_OK;
      if (accepted && ssh_handle_key_exchange(session) == SSH_OK) run(session);
      ssh_disconnect(session);
      ssh_free(session);
      if (!accepted) break;
    }
  }

  void run(ssh_session session) {
    ssh_set_auth_methods(session, SSH_AUTH_METHOD_PUBLICKEY);
    ssh_channel channel = nullptr;
    bool shell = false;
    while (!stop_ && !shell) {
      ssh_message message = ssh_message_get(session);
      if (!message) return;
      const int type = ssh_message_type(message);
      const int subtype = ssh_message_subtype(message);
      if (type == SSH_REQUEST_AUTH && subtype == SSH_AUTH_METHOD_PUBLICKEY) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        const auto state = ssh_message_auth_publickey_state(message);
#pragma GCC diagnostic pop
        if (state == SSH_PUBLICKEY_STATE_VALID)
          ssh_message_auth_reply_success(message, 0);
        else if (state == SSH_PUBLICKEY_STATE_NONE)
          ssh_message_auth_reply_pk_ok_simple(message);
        else
          ssh_message_reply_default(message);
      } else if (type == SSH_REQUEST_CHANNEL_OPEN && subtype == SSH_CHANNEL_SESSION && !channel) {
        channel = ssh_message_channel_request_open_reply_accept(message);
      } else if (type == SSH_REQUEST_CHANNEL && subtype == SSH_CHANNEL_REQUEST_PTY) {
        ssh_message_channel_request_reply_success(message);
      } else if (type == SSH_REQUEST_CHANNEL && subtype == SSH_CHANNEL_REQUEST_EXEC) {
        ++refused_;
        ssh_message_reply_default(message);
      } else if (type == SSH_REQUEST_CHANNEL && subtype == SSH_CHANNEL_REQUEST_SHELL) {
        ssh_message_channel_request_reply_success(message);
        shell = true;
      } else {
        ssh_message_reply_default(message);
      }
      ssh_message_free(message);
    }
    if (shell && channel) pump(session, channel);
  }

  // /bin/sh in a PTY, its output to the channel and the channel's data to
  // it, until the shell exits; then its exit status and the close. The shell
  // is started through the kernel, whose process-wide reaper would take the
  // status of a child forked here.
  void pump(ssh_session, ssh_channel channel) {
    int master = -1, slave = -1;
    std::optional<tarno::kernel::Child> child;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) == 0) {
      tarno::kernel::ProcessOptions options;
      options.argv = {"/bin/sh", "-i"};
      options.env = {{"PS1", "$ "}};
      options.in = options.out = options.err = tarno::kernel::Stdio::from_fd(slave);
      options.controlling_terminal = slave;
      auto spawned = tarno::kernel::spawn_process_blocking(options);
      ::close(slave);
      if (spawned) child.emplace(std::move(*spawned));
    }
    char buffer[4096];
    std::optional<tarno::kernel::ExitStatus> status;
    while (child && !stop_ && !status) {
      const int n = ssh_channel_read_timeout(channel, buffer, sizeof buffer, 0, 20);
      if (n > 0) (void)!::write(master, buffer, static_cast<std::size_t>(n));
      if (n == SSH_ERROR || ssh_channel_is_eof(channel) || ssh_channel_is_closed(channel)) break;
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) {
        const auto got = ::read(master, buffer, sizeof buffer);
        if (got > 0) ssh_channel_write(channel, buffer, static_cast<std::uint32_t>(got));
      }
      status = child->try_wait();
    }
    if (child && !status) {
      child->kill();
      for (int i = 0; i < 500 && !status; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        status = child->try_wait();
      }
    }
    if (master >= 0) ::close(master);
    ssh_channel_request_send_exit_status(channel, status && status->code ? *status->code : 1);
    ssh_channel_send_eof(channel);
    ssh_channel_close(channel);
    ssh_channel_free(channel);
  }

  ssh_bind bind_ = nullptr;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> refused_{0};
};

class SshTerminal : public SshTerminalTest {};

TEST_F(SshTerminal, EchoesFollowsTheDirectoryAndHistoryResizesAndEndsWithTheRemoteExitCode) {
  // The login shell (root's bash) keeps its history where the test can see it.
  const fs::path history = dir / "history";
  std::ofstream(history) << "echo first\necho second\n";
  if (!start({"SetEnv HISTFILE=" + history.string()})) GTEST_SKIP() << reason;

  const std::string id = open();
  ASSERT_FALSE(id.empty());
  auto stream = attach(id);
  ASSERT_TRUE(stream);
  EXPECT_TRUE(info(id).value("remote_task_key", "").starts_with("ssh:")) << info(id).dump();
  // The integration's prompt marks report the shell idle at its prompt.
  EXPECT_TRUE(eventually([&] { return info(id)["idle"] == true; })) << stream->output;

  // Tags are typed split by quotes, so that the echo of the line never matches.
  type(id, "echo MA\"\"RK-$((6*7))\n");
  EXPECT_TRUE(stream->until_text("MARK-42")) << stream->output;
  type(id, "cd /tmp\n");
  // At the next prompt, with the directory it reported.
  EXPECT_TRUE(eventually([&] {
    const json now = info(id);
    return now["cwd"] == "/tmp" && now["idle"] == true;
  })) << info(id).dump();
  EXPECT_EQ(result("terminal.cd", {{"id", id}, {"path", "/"}}), true);
  EXPECT_TRUE(eventually([&] { return info(id)["cwd"] == "/"; })) << info(id).dump();

  // Newest first, read from the file the shell reported.
  const json commands = result("terminal.command_history", {{"id", id}});
  ASSERT_TRUE(commands.is_array()) << commands.dump();
  ASSERT_GE(commands.size(), 2u) << commands.dump();
  EXPECT_EQ(commands[commands.size() - 1], "echo first");
  EXPECT_EQ(commands[commands.size() - 2], "echo second");

  EXPECT_EQ(result("terminal.resize", {{"id", id}, {"cols", 120}, {"rows", 40}}), true);
  type(id, "stty size; echo SI\"\"ZE\n");
  EXPECT_TRUE(stream->until_text("40 120")) << stream->output;
  EXPECT_EQ(info(id)["cols"], 120);
  EXPECT_EQ(info(id)["rows"], 40);

  type(id, "exit 3\n");
  auto end = stream->end();
  ASSERT_TRUE(end);
  ASSERT_EQ(end->kind, 3) << end->payload;
  const json last = json::parse(end->payload);
  EXPECT_EQ(last["state"], "exited");
  EXPECT_EQ(last["exit_code"], 3);
  EXPECT_EQ(result("terminal.close", {{"id", id}}), true);
}

TEST_F(SshTerminal, ASavedSessionStartsInItsDirectoryAndReportsItsFailingCommand) {
  const json profile = {{"id", "work"},
                        {"name", "work"},
                        {"directory", "/tmp"},
                        {"command", "echo 'ST''ART' \"$PWD\"; (exit 3)"},
                        {"run_on_reconnect", false}};
  if (!start({}, {{"terminal_profiles", json::array({profile})}})) GTEST_SKIP() << reason;

  const std::string id = open({{"terminal_profile_id", "work"}});
  ASSERT_FALSE(id.empty());
  auto stream = attach(id);
  ASSERT_TRUE(stream);
  EXPECT_TRUE(stream->until_text("START /tmp")) << stream->output;
  EXPECT_TRUE(stream->until_text("Tarno: Startup command exited with status 3.")) << stream->output;
  // Then the interactive shell, integrated, in that directory.
  EXPECT_TRUE(eventually([&] { return info(id)["cwd"] == "/tmp"; })) << info(id).dump();
  EXPECT_EQ(info(id)["title"], "work");
  EXPECT_EQ(info(id)["terminal_profile_id"], "work");
  type(id, "echo A\"\"LIVE\n");
  EXPECT_TRUE(stream->until_text("ALIVE"));

  const json missing = answer("terminal.open", {{"target", host_id}, {"terminal_profile_id", "gone"}});
  EXPECT_EQ(missing["error"].value("code", ""), "not_found") << missing.dump();
  EXPECT_EQ(missing["error"].value("message", ""), "This saved SSH session is no longer available.");
}

TEST_F(SshTerminal, AThirdTerminalUnderMaxSessionsTwoOpensOnTheOverflowConnection) {
  if (!start({"MaxSessions 2"}, {{"options", {{"shell_integration", false}}}})) GTEST_SKIP() << reason;
  std::vector<std::pair<std::string, Stream>> terminals;
  for (int i = 0; i < 3; ++i) {
    const std::string id = open();
    ASSERT_FALSE(id.empty());
    auto stream = attach(id);
    ASSERT_TRUE(stream);
    terminals.emplace_back(id, std::move(*stream));
  }
  for (std::size_t i = 0; i < terminals.size(); ++i) {
    auto& [id, stream] = terminals[i];
    type(id, "echo T\"\"ERM-" + std::to_string(i) + "\n");
    EXPECT_TRUE(stream.until_text("TERM-" + std::to_string(i))) << stream.output;
  }
  // Two authenticated connections: the pooled one with two sessions, and
  // the overflow connection with the third.
  EXPECT_TRUE(eventually([&] { return count_of(sshd->log(), "Accepted publickey") == 2; }, 5s)) << sshd->log();
  for (auto& [id, stream] : terminals) {
    type(id, "exit 0\n");
    auto end = stream.end();
    ASSERT_TRUE(end);
    EXPECT_EQ(json::parse(end->payload)["exit_code"], 0);
  }
}

TEST_F(SshTerminal, AStartupCommandTheServerRefusesFallsBackToAShell) {
  if (!make_client_key()) GTEST_SKIP() << reason;
  std::string error;
  auto server = ExecRefusingServer::start(dir.path(), error);
  ASSERT_TRUE(server) << error;
  const json profile = {
      {"id", "work"}, {"name", "work"}, {"directory", ""}, {"command", "make"}, {"run_on_reconnect", false}};
  ASSERT_TRUE(prepare(server->port(),
                      {{"terminal_profiles", json::array({profile})}, {"options", {{"shell_integration", false}}}}));

  const std::string id = open({{"terminal_profile_id", "work"}});
  ASSERT_FALSE(id.empty());
  auto stream = attach(id);
  ASSERT_TRUE(stream);
  const std::string line = "Tarno: SSH server rejected the startup request. Opening a shell.\r\n";
  ASSERT_EQ(line.size(), 66u);
  EXPECT_TRUE(stream->until([](const std::string& out) { return out.size() >= 66; })) << stream->output;
  EXPECT_EQ(stream->output.substr(0, 66), line);
  EXPECT_EQ(server->refused(), 1);
  type(id, "echo A\"\"LIVE\n");
  EXPECT_TRUE(stream->until_text("ALIVE")) << stream->output;
  type(id, "exit 5\n");
  auto end = stream->end();
  ASSERT_TRUE(end);
  EXPECT_EQ(json::parse(end->payload)["exit_code"], 5) << end->payload;
}

TEST_F(SshTerminal, ConnectionOpenConnectsOnceAndReusesThePooledConnection) {
  if (!start({})) GTEST_SKIP() << reason;
  for (int i = 0; i < 2; ++i) {
    const json opened = result("connection.open", {{"target", host_id}});
    EXPECT_EQ(opened, json({{"target", host_id}, {"state", "connected"}})) << opened.dump();
  }
  // hosts.test stopped at the unknown host key; both opens share one connection.
  EXPECT_EQ(count_of(sshd->log(), "Accepted publickey"), 1u) << sshd->log();
  const json unknown = answer("connection.open", {{"target", "no-such-host"}});
  EXPECT_TRUE(unknown.contains("error")) << unknown.dump();
}

TEST_F(SshTerminal, DiagnosticsCountsTheSessionsAndReportsEachPooledConnection) {
  if (!start({})) GTEST_SKIP() << reason;
  auto resources = [&] { return result("diagnostics", json::object())["resources"]; };
  // hosts.test connected outside the pool.
  const json before = result("diagnostics", json::object());
  EXPECT_EQ(before["resources"]["retained_sessions"], 0);
  EXPECT_EQ(before["connection_metrics"], json::array());

  const std::string local = open_terminal(*daemon, {{"target", "local"}}).value("id", "");
  ASSERT_FALSE(local.empty());
  EXPECT_EQ(resources()["retained_sessions"], 1);
  EXPECT_EQ(result("diagnostics", json::object())["connection_metrics"], json::array());

  const std::string remote = open();
  ASSERT_FALSE(remote.empty());
  const json after = result("diagnostics", json::object());
  EXPECT_EQ(after["resources"]["retained_sessions"], 2);
  ASSERT_EQ(after["connection_metrics"].size(), 1u) << after["connection_metrics"].dump();
  const json& entry = after["connection_metrics"][0];
  EXPECT_EQ(entry["target"], host_id);
  // The connection's own report: the terminal's channel was opened on it.
  const json& timings = entry["timings"];
  EXPECT_EQ(timings["window_per_method"], 256);
  const json& opened = timings["rpc"]["ssh.channel_open"];
  ASSERT_TRUE(opened.is_object()) << timings.dump();
  EXPECT_GE(opened["samples"].get<int>(), 1);
  EXPECT_GT(opened["p99_ms"].get<double>(), 0.0);
  EXPECT_GE(opened["p99_ms"].get<double>(), opened["p50_ms"].get<double>());
  // Only the connection's own samples: no RPC method is in its report.
  EXPECT_FALSE(timings["rpc"].contains("terminal.open")) << timings.dump();

  // A connection that died is no longer listed.
  sshd->kill();
  EXPECT_TRUE(eventually([&] { return result("diagnostics", json::object())["connection_metrics"].empty(); }, 20s));
}

}  // namespace
}  // namespace tarno::daemon::testing

namespace tarno::daemon::testing {
namespace {

// The desktop hands its SSH terminal to an agent with session.control: its
// own typing is refused until control comes back, and then needs the
// generation that the change raised.
TEST_F(SshTerminal, TheDesktopTypesAgainOnlyOnceAnAgentGaveControlBack) {
  if (!start({})) GTEST_SKIP() << reason;
  const std::string id = open();
  ASSERT_FALSE(id.empty());
  auto stream = attach(id);
  ASSERT_TRUE(stream);
  const json grant = result(
      "grants.save",
      {{"grant", {{"id", ""}, {"name", "helper"}, {"hosts", {host_id}}, {"capabilities", {"terminal"}}}}})["grant"];
  const json handed =
      result("session.control", {{"id", id}, {"generation", 0}, {"controller", "agent"}, {"grant_id", grant["id"]}});
  EXPECT_EQ(handed["controller"], json({{"id", grant["id"]}, {"name", "helper"}})) << handed.dump();
  EXPECT_EQ(handed["generation"], 1);
  const auto input = [&](std::uint64_t generation, std::string_view text) {
    return answer("terminal.input",
                  {{"id", id}, {"generation", generation}, {"data", tarno::text::base64::encode(text)}});
  };
  for (std::uint64_t generation : {0, 1}) {
    const json refused = input(generation, "echo NO\"\"PE\n");
    EXPECT_EQ(refused["error"].value("code", ""), "control_required") << refused.dump();
  }
  EXPECT_EQ(result("session.control", {{"id", id}, {"generation", 1}, {"controller", "desktop"}})["generation"], 2);
  EXPECT_EQ(input(1, "echo NO\"\"PE\n")["error"].value("code", ""), "control_required");
  EXPECT_EQ(input(2, "echo BA\"\"CK-$((6*7))\n")["result"], true);
  EXPECT_TRUE(stream->until_text("BACK-42")) << stream->output;
  EXPECT_EQ(stream->output.find("NOPE"), std::string::npos) << stream->output;
}

// The desktop reads, snapshots, resizes and closes its own SSH terminal
// through the session.* names that agents use.
TEST_F(SshTerminal, TheDesktopReadsScreensResizesAndClosesItsTerminalThroughSessionNames) {
  if (!start({})) GTEST_SKIP() << reason;
  const std::string id = open();
  ASSERT_FALSE(id.empty());
  // All the output from `cursor` until `needle` shows; `cursor` moves on.
  const auto read_until = [&](std::uint64_t& cursor, std::string_view needle) {
    std::string seen;
    eventually([&] {
      const json read = result("session.read", {{"id", id}, {"cursor", cursor}});
      seen += read.value("text", "");
      cursor = read.value("cursor", cursor);
      return seen.find(needle) != std::string::npos;
    });
    return seen;
  };
  std::uint64_t cursor = 0;
  type(id, "echo DE\"\"SK-$((6*7))\n");
  EXPECT_NE(read_until(cursor, "DESK-42").find("DESK-42"), std::string::npos);

  json screen;
  EXPECT_TRUE(eventually([&] {
    screen = result("session.screen", {{"id", id}});
    return screen.value("screen", "").find("DESK-42") != std::string::npos;
  })) << screen.dump();
  EXPECT_EQ(screen["generation"], 0);
  EXPECT_EQ(screen["screen_exact_size"], true);
  // Only the desktop gets the formatted redraw.
  ASSERT_TRUE(screen["formatted"].is_string()) << screen.dump();
  EXPECT_FALSE(tarno::text::base64::decode(screen["formatted"].get<std::string>()).value().empty());

  EXPECT_EQ(result("session.resize", {{"id", id}, {"generation", 0}, {"cols", 100}, {"rows", 30}}), true);
  EXPECT_TRUE(eventually([&] { return info(id)["cols"] == 100 && info(id)["rows"] == 30; })) << info(id).dump();
  type(id, "stty size; echo SI\"\"ZE\n");
  // From the snapshot's cursor: only what followed it.
  std::uint64_t after = screen["cursor"];
  const std::string since = read_until(after, "SIZE");
  EXPECT_NE(since.find("30 100"), std::string::npos) << since;
  EXPECT_EQ(since.find("DESK-42"), std::string::npos) << since;

  EXPECT_EQ(answer("session.close", {{"id", id}, {"generation", 1}})["error"].value("code", ""), "stale_control");
  EXPECT_EQ(result("session.close", {{"id", id}, {"generation", 0}}), true);
  EXPECT_TRUE(eventually([&] {
    const json got = answer("session.get", {{"id", id}});
    return got.contains("error") || got["result"]["session"]["state"] != "running";
  }));
}

}  // namespace
}  // namespace tarno::daemon::testing

namespace tarno::daemon::testing {
namespace {

// What a host prints goes through the screen model: sequences the terminal
// library cannot take (17 parameters, a repeat of nothing, a cursor saved
// beyond a screen that then shrinks) must leave the daemon serving and the
// screen readable.
TEST_F(SshTerminal, HostOutputThatBreaksTheVtLibraryLeavesTheDaemonServing) {
  if (!start({})) GTEST_SKIP() << reason;
  const std::string id = open();
  ASSERT_FALSE(id.empty());
  type(id,
       "printf '\\033[5b\\033[1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1mX\\033[0m\\033[5;20r\\033[20;70H\\0337'; "
       "echo PR\"\"INTED\n");
  json screen;
  EXPECT_TRUE(eventually([&] {
    screen = result("session.screen", {{"id", id}});
    return screen.value("screen", "").find("PRINTED") != std::string::npos;
  })) << screen.dump();
  EXPECT_EQ(result("session.resize", {{"id", id}, {"generation", 0}, {"cols", 20}, {"rows", 4}}), true);
  type(id, "printf '\\0338\\033[4h\\344\\270\\255\\033[T'; echo AF\"\"TER\n");
  EXPECT_TRUE(eventually([&] {
    screen = result("session.screen", {{"id", id}});
    return screen.value("screen", "").find("AFTER") != std::string::npos;
  })) << screen.dump();
  EXPECT_TRUE(answer("hello", json::object()).contains("result"));
  EXPECT_EQ(result("session.close", {{"id", id}, {"generation", 0}}), true);
}

}  // namespace
}  // namespace tarno::daemon::testing
