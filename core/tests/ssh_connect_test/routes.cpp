// Hops reached through a jump host and through a ProxyCommand, with their
// scopes, and ProxyCommand children that are killed and reaped.
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "tarno/testing/eventually.hpp"
#include "tarno/testing/proc.hpp"
#include "world.hpp"

namespace tarno::testing {
namespace {

// Whether `pid` is gone entirely (neither running nor a zombie).
bool gone(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return true;
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("State:", 0) == 0) return false;
  return true;
}

bool wait_gone(pid_t pid) {
  tarno::testing::eventually([&] { return gone(pid); });
  return gone(pid);
}

// Killed: gone or a zombie, for a process whose parent is not ours to reap.
bool wait_dead(pid_t pid) {
  for (int i = 0; i < 400; ++i) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    bool alive = false;
    while (status && std::getline(status, line))
      if (line.rfind("State:", 0) == 0) alive = line.find('Z') == std::string::npos;
    if (!alive) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The pids of the processes whose command line contains `text`.
std::vector<pid_t> processes_with(const std::string& text) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = proc_text(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(text) != std::string::npos) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

TEST(SshRoutes, ThroughJumpHost) {
  SshWorld world;
  auto jump = world.server();
  SKIP_WITHOUT(jump);
  auto target = world.server();
  SKIP_WITHOUT(target);
  auto jump_host = world.host(**jump, "jump");
  auto via = world.connect_trusting(jump_host);
  ASSERT_TRUE(via) << via.error().debug();

  auto target_host = world.host(**target, "target");
  auto first = world.connect(target_host, std::nullopt, *via);
  ASSERT_FALSE(first);
  ASSERT_EQ(first.error().code, "host_key_unknown");
  // The scope names the jump host in front of the target.
  auto decision = world.trusted->pending.find(first.error().data.value("trust_id", ""));
  ASSERT_TRUE(decision);
  ASSERT_EQ(decision->scope.hops.size(), 1u);
  EXPECT_EQ(decision->scope.hops[0], SshWorld::scope(**via)->endpoint);
  world.trust(first.error());

  auto behind = world.connect(target_host, std::nullopt, *via);
  ASSERT_TRUE(behind) << behind.error().debug();
  EXPECT_EQ((*behind)->previous(), *via);
  EXPECT_EQ((*behind)->fingerprint(), (*target)->host_key_fingerprint());
  auto out = world.run(SshWorld::exec(*behind, "head -c 300000 /dev/zero | wc -c"));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->out, "300000\n");

  // The trust of the target reached directly is a scope of its own.
  auto direct = world.connect(target_host);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().code, "host_key_unknown");

  // The jump connection dies: so does the hop behind it.
  (*jump)->kill();
  bool noticed = false;
  for (int i = 0; i < 500 && !noticed; ++i) {
    noticed = !(*behind)->healthy_now();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(noticed);
}

TEST(SshRoutes, ThroughProxyCommandWithChildReaped) {
  SshWorld world;
  auto sshd = world.server();
  SKIP_WITHOUT(sshd);
  auto host = world.host(**sshd);
  host.options["proxy_command"] = "exec nc %h %p";
  auto connected = world.connect_trusting(host);
  ASSERT_TRUE(connected) << connected.error().debug();
  EXPECT_TRUE(SshWorld::scope(**connected)->local_route);
  auto out = world.run(SshWorld::exec(*connected, "echo via-nc"));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->out, "via-nc\n");

  const std::string nc = "nc 127.0.0.1 " + std::to_string((*sshd)->port());
  auto children = processes_with(nc);
  ASSERT_EQ(children.size(), 1u);
  connected->reset();
  EXPECT_TRUE(wait_gone(children[0])) << "the ProxyCommand child was not killed and reaped";

  // A command that leaves a background process: the whole group goes.
  const std::string sleeper = "sleep 300." + std::to_string(::getpid());
  host.options["proxy_command"] = sleeper + " & exec nc %h %p";
  auto again = world.connect_trusting(host);
  ASSERT_TRUE(again) << again.error().debug();
  auto group = processes_with(nc);
  auto background = processes_with(sleeper);
  ASSERT_EQ(group.size(), 1u);
  ASSERT_EQ(background.size(), 1u);
  again->reset();
  EXPECT_TRUE(wait_gone(group[0]));
  EXPECT_TRUE(wait_dead(background[0])) << "the background child of the ProxyCommand survived";

  // A command that ends at once: a connection failure.
  host.options["proxy_command"] = "exit 3";
  auto failed = world.connect(host);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "connection_failed");
}

}  // namespace
}  // namespace tarno::testing
