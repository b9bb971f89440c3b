// Terminals attached to persistent tmux and GNU screen sessions through a
// real sshd: the attach is ready with the session's first screen, typing
// reaches the session, and an attach to a session that does not exist
// fails.
#include <thread>

#include "ssh_host_fixture.hpp"
#include "tarno/core/service/connections.hpp"
#include "tarno/core/service/known_hosts.hpp"
#include "tarno/core/rpc/stopping.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/core/ssh_terminal/openers.hpp"
#include "tarno/json/json.hpp"
#include "tarno/protocol/identity.hpp"
#include "tarno/testing/eventually.hpp"
#include "tarno/testing/sshd.hpp"

namespace tarno::testing {
namespace {

namespace conn = core::service::connections;
using core::ssh_terminal::SessionPtr;

bool have(const char* program) { return ::access(program, X_OK) == 0; }

class SshMux : public SshHostTest {
 protected:
  ~SshMux() override {
    for (auto& cleanup : cleanups) (void)run_command(cleanup);
  }

  // The pooled connection to a fresh sshd whose key is trusted.
  core::ssh_terminal::ConnectionPtr connect() {
    return start_sshd() ? trusted_connection(host_profile("mux")) : nullptr;
  }

  std::expected<SessionPtr, protocol::RpcError> attach(const core::ssh_terminal::ConnectionPtr& connection,
                                                       std::string command) {
    auto channel = runtime.run_until(core::ssh_terminal::session_channel(connection));
    EXPECT_TRUE(channel) << channel.error().message;
    if (!channel) return std::unexpected(protocol::RpcError("operation_failed", channel.error().message));
    return runtime.run_until(core::ssh_terminal::open_mux_terminal(connection, std::move(*channel), std::move(command),
                                                                   "key:1", "Work session"));
  }

  std::vector<std::vector<std::string>> cleanups;
};

TEST_F(SshMux, AttachesToTmuxAndScreenSessions) {
  auto connection = connect();
  if (!connection) GTEST_SKIP() << reason;
  struct Backend {
    const char* program;
    std::vector<std::string> create;
    // Succeeds once the session answers: screen -dm returns before it does.
    std::vector<std::string> ready;
    std::string attach;
  };
  const std::string socket = (dir / "tmux.sock").string();
  const std::string screens = (dir / "screens").string();
  std::filesystem::create_directories(screens);
  std::filesystem::permissions(screens, std::filesystem::perms::owner_all);
  const Backend backends[] = {
      {"/usr/bin/tmux",
       {"tmux", "-S", socket, "new-session", "-d", "-s", "work", "-x", "80", "-y", "24", "sh"},
       {"tmux", "-S", socket, "has-session", "-t", "work"},
       "exec tmux -S '" + socket + "' -u attach-session -t 'work'"},
      {"/usr/bin/screen",
       {"env", "SCREENDIR=" + screens, "screen", "-S", "work", "-dm", "sh"},
       {"env", "SCREENDIR=" + screens, "screen", "-S", "work", "-X", "redisplay"},
       "SCREENDIR='" + screens + "' exec screen -U -x 'work'"},
  };
  cleanups.push_back({"tmux", "-S", socket, "kill-server"});
  cleanups.push_back({"env", "SCREENDIR=" + screens, "screen", "-S", "work", "-X", "quit"});
  for (const auto& backend : backends) {
    SCOPED_TRACE(backend.program);
    if (!have(backend.program)) {
      ADD_FAILURE() << backend.program << " is not installed (scripts/install-deps installs it)";
      continue;
    }
    auto created = run_command(backend.create);
    ASSERT_TRUE(created && created->exit_code == 0) << (created ? created->output : created.error());
    ASSERT_TRUE(eventually([&] {
      auto answered = run_command(backend.ready);
      return answered && answered->exit_code == 0;
    }));
    auto session = attach(connection, backend.attach);
    ASSERT_TRUE(session) << session.error().debug();
    const auto info = (*session)->snapshot();
    EXPECT_EQ(info.remote_session_key, "key:1");
    EXPECT_EQ(info.title, "Work session");
    EXPECT_EQ(info.target, "mux");
    // The first screen was kept from before the session existed.
    EXPECT_NE(output_of(**session).find("\x1b["), std::string::npos);
    const std::string line = "echo MU\"\"X-$((40+2))\r";
    ASSERT_TRUE((*session)->control.try_send(core::terminal::Input{tarno::Bytes(line.begin(), line.end())}));
    EXPECT_TRUE(eventually([&] { return output_of(**session).find("MUX-42") != std::string::npos; }))
        << output_of(**session);
    ASSERT_TRUE((*session)->control.try_send(core::terminal::Close{}));
    EXPECT_TRUE(eventually([&] { return (*session)->snapshot().ended(); }));
  }
}

TEST_F(SshMux, AttachToASessionThatDoesNotExistFails) {
  auto connection = connect();
  if (!connection) GTEST_SKIP() << reason;
  auto session = attach(connection, "exec tmux -S '" + (dir / "none.sock").string() + "' -u attach-session -t 'gone'");
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message, "Could not attach to the remote session.");
}

}  // namespace
}  // namespace tarno::testing
