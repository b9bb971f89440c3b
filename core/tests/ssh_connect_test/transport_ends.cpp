// The socket of every route (direct, through a jump host, through a
// ProxyCommand) is closed exactly once, however the connection ends: the
// process holds no socket more once the drivers are gone, and this test
// program's close check ends it at a second close of one.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tarno/kernel/unique_fd.hpp"
#include "tarno/testing/eventually.hpp"
#include "world.hpp"

namespace tarno::testing {
namespace {

// The sockets this process holds open.
int open_sockets() {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_error;
    const auto target = std::filesystem::read_symlink(entry.path(), link_error);
    if (!link_error && target.string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

// A loopback listener that never accepts: the kernel completes each
// connection, and nothing is ever said on it.
struct SilentListener {
  SilentListener() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd.get(), 16) == 0 &&
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port = ntohs(addr.sin_port);
  }
  kernel::UniqueFd fd;
  std::uint16_t port = 0;
};

// A loopback port nobody listens on.
std::uint16_t closed_port() {
  SilentListener gone;
  return gone.port;
}

enum class Route { direct, jump, proxy_command };
enum class End { answered, server_gone, authentication_failed, timed_out, unreachable };

std::string name_of(Route route, End end) {
  static const char* routes[] = {"direct", "jump", "proxy_command"};
  static const char* ends[] = {"answered", "server_gone", "authentication_failed", "timed_out", "unreachable"};
  return std::string(routes[static_cast<int>(route)]) + "/" + ends[static_cast<int>(end)];
}

// One connection over `route` that ends as `end`, everything it made
// released again.
void run_case(Route route, End end) {
  const std::string name = name_of(route, end);
  SCOPED_TRACE(name);
  SshWorld world;
  auto target = world.server();
  if (!target) GTEST_SKIP() << "sshd unavailable: " << target.error();
  std::expected<std::unique_ptr<Sshd>, std::string> jump = std::unexpected("no jump host");
  if (route == Route::jump) {
    jump = world.server();
    if (!jump) GTEST_SKIP() << "sshd unavailable: " << jump.error();
  }
  SilentListener silent;
  ASSERT_NE(silent.port, 0);
  const std::uint16_t nobody = closed_port();
  auto stranger = make_key(world.dir / "stranger");
  ASSERT_TRUE(stranger) << stranger.error();
  const int before = open_sockets();

  std::shared_ptr<ssh::SshConnection> via;
  if (route == Route::jump) {
    auto jump_host = world.host(**jump, "jump");
    jump_host.options["host_key_checking"] = "no";
    auto connected = world.connect(jump_host);
    ASSERT_TRUE(connected) << connected.error().debug();
    via = *connected;
  }
  auto host = world.host(**target);
  host.options["host_key_checking"] = "no";
  if (route == Route::proxy_command) host.options["proxy_command"] = "exec nc %h %p";
  switch (end) {
    case End::answered:
      break;
    case End::server_gone:
      // nc outlives the server's end of its connection; socat ends with it.
      if (route == Route::proxy_command) host.options["proxy_command"] = "exec socat - TCP:%h:%p";
      break;
    case End::authentication_failed:
      host.identity_id = world.key_identity(*stranger);
      break;
    case End::timed_out:
      host.options["timeout"] = 1;
      host.port = silent.port;
      if (route == Route::proxy_command) host.options["proxy_command"] = "sleep 30";
      break;
    case End::unreachable:
      host.port = nobody;
      if (route == Route::proxy_command) host.options["proxy_command"] = "exit 3";
      break;
  }
  {
    auto connected = world.connect(host, std::nullopt, via);
    if (end == End::answered || end == End::server_gone) {
      ASSERT_TRUE(connected) << connected.error().debug();
      auto out = world.run(SshWorld::exec(*connected, "echo here"));
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(out->out, "here\n");
      if (end == End::server_gone) {
        (*target)->kill();
        tarno::testing::until([&] { return !(*connected)->healthy_now(); },
                              [] { return std::string("the connection to see its server gone"); });
      }
    } else {
      EXPECT_FALSE(connected);
    }
  }
  via.reset();
  ASSERT_TRUE(ssh::wait_for_drivers(std::chrono::seconds(30)));
  EXPECT_EQ(open_sockets(), before) << "a socket of the route was left open";
}

TEST(SshTransportEnds, EveryRouteClosesItsSocketOnceHoweverItEnds) {
  // The process's own lazily made sockets first, so that the count of each
  // case below starts where it ends.
  run_case(Route::direct, End::answered);
  for (Route route : {Route::direct, Route::jump, Route::proxy_command})
    for (End end : {End::answered, End::server_gone, End::authentication_failed, End::timed_out, End::unreachable}) {
      run_case(route, end);
      if (HasFatalFailure() || IsSkipped()) return;
    }
}

}  // namespace
}  // namespace tarno::testing
