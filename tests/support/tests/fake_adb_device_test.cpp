// The fake ADB device gives back what its streams and links start: their
// threads are joined as they end, so that a test that opens thousands of
// streams keeps the process's memory mappings (a thread's stack is one
// until it is joined) within the system's limit.
#include "tarno/testing/fake_adb_device.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarno/testing/loopback.hpp"
#include "tarno/testing/proc.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace tarno::testing {
namespace {

using namespace adb_wire;

std::size_t mappings() {
  const std::string maps = proc_text("/proc/self/maps");
  return static_cast<std::size_t>(std::count(maps.begin(), maps.end(), '\n'));
}

// A socket to the device that sends each packet as it is written, as the
// device's own do.
int connect(const FakeAdbDevice& device) {
  const int fd = loopback_socket(device.port(), false);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The host end of one link to the device, past its handshake.
class Host {
 public:
  explicit Host(const FakeAdbDevice& device) : link_(connect(device)) {}

  bool hello() {
    if (!link_.send({kCnxn, 0x01000000, 0x40000, std::string("host::\0", 7)})) return false;
    const auto reply = link_.receive();
    return reply && reply->command == kCnxn;
  }
  // Opens `service` as the host's stream `local`: the device's id of it,
  // or 0 when the device refused it.
  std::uint32_t open(std::uint32_t local, const std::string& service) {
    if (!link_.send({kOpen, local, 0, service + '\0'})) return 0;
    const auto reply = link_.receive();
    return reply && reply->command == kOkay && reply->arg1 == local ? reply->arg0 : 0;
  }
  bool write(std::uint32_t local, std::uint32_t remote, std::string data) {
    return link_.send({kWrte, local, remote, std::move(data)});
  }
  // Waits until the device closes the stream (acknowledging what it sends
  // on the way), and closes the host's end.
  bool closed(std::uint32_t local, std::uint32_t remote) {
    for (;;) {
      const auto p = link_.receive();
      if (!p) return false;
      if (p->command == kWrte && !link_.send({kOkay, local, remote, {}})) return false;
      if (p->command == kClse && p->arg1 == local) return link_.send({kClse, local, remote, {}});
    }
  }

 private:
  FakeAdbLink link_;
};

TEST(FakeAdbDevice, StreamsAndLinksGiveBackTheirThreads) {
  TempDir root;
  auto sync = std::make_shared<FakeSyncConfig>();
  sync->root = root.path();
  auto device = FakeAdbDevice::start({.sync = sync});
  ASSERT_TRUE(device);
  Host host(*device);
  ASSERT_TRUE(host.hello());
  // The far end of "tcp:" streams.
  const int listener = loopback_socket(0, true);
  ASSERT_GE(listener, 0);
  const std::string tcp = "tcp:" + std::to_string(local_port(listener));

  std::uint32_t local = 0;
  std::size_t links = 0;
  struct Case {
    const char* name;
    // Opens one and waits for its end.
    std::function<bool()> round;
  };
  const std::vector<Case> cases = {
      {"a sync service that quits",
       [&] {
         const auto id = ++local;
         const auto remote = host.open(id, "sync:");
         return remote != 0 && host.write(id, remote, "QUIT" + le32(0)) && host.closed(id, remote);
       }},
      {"a tcp stream whose far end closes",
       [&] {
         const auto id = ++local;
         const auto remote = host.open(id, tcp);
         pollfd waiting{listener, POLLIN, 0};
         if (remote == 0 || ::poll(&waiting, 1, 10000) != 1) return false;
         ::close(::accept(listener, nullptr, nullptr));
         return host.closed(id, remote);
       }},
      {"a shell command that exits",
       [&] {
         const auto id = ++local;
         const auto remote = host.open(id, "shell:true");
         return remote != 0 && host.closed(id, remote);
       }},
      {"a link that the host closes",
       [&] {
         {
           Host other(*device);
           if (!other.hello()) return false;
         }
         return device->wait_links_closed(++links);
       }},
  };
  // Without the joins each round kept a thread's stack or two mapped: some
  // 800 mappings over these rounds.
  constexpr int kRounds = 400;
  constexpr std::size_t kSlack = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first rounds fill what the process keeps for threads to come
    // (stacks cached for reuse, allocator regions).
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(c.round()) << "round " << i;
    const std::size_t before = mappings();
    for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(c.round()) << "round " << i;
    EXPECT_LE(mappings(), before + kSlack) << "mappings before the rounds: " << before;
  }
  ::close(listener);
}

}  // namespace
}  // namespace tarno::testing
