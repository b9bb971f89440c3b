// Channels and the live connection: refused sessions, the operation limit,
// direct-tcpip streams, remote forwarding, liveness, the algorithm offer
// the server sees, and what a closed connection leaves behind.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "tarno/core/tunnels/tunnel.hpp"
#include "tarno/testing/co_assert.hpp"
#include "tarno/testing/postgres.hpp"
#include "world.hpp"
#include "tarno/testing/eventually.hpp"

namespace tarno::testing {
namespace {

namespace asio = boost::asio;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(SshChannels, MaxSessionsRefusalCarriesItsReason) {
  SshWorld world;
  auto sshd = world.server({"MaxSessions 2"});
  SKIP_WITHOUT(sshd);
  auto connected = world.connect_trusting(world.host(**sshd));
  ASSERT_TRUE(connected) << connected.error().debug();
  auto c = *connected;
  world.run([](std::shared_ptr<ssh::SshConnection> c) -> asio::awaitable<void> {
    auto first = c->channel();
    auto a = co_await std::move(first);
    auto second = c->channel();
    auto b = co_await std::move(second);
    CO_ASSERT_TRUE(a && b);
    auto third = c->channel();
    auto refused = co_await std::move(third);
    CO_ASSERT_FALSE(refused);
    EXPECT_TRUE(ssh::session_channel_refused(refused.error())) << refused.error().message;
    // Closing one makes room again.
    auto closing = a->close();
    co_await std::move(closing);
    *a = ssh::Channel();
    bool reopened = false;
    for (int i = 0; i < 50 && !reopened; ++i) {
      auto again = c->channel();
      reopened = static_cast<bool>(co_await std::move(again));
      if (!reopened) {
        auto pause = kernel::sleep(std::chrono::milliseconds(20));
        co_await std::move(pause);
      }
    }
    EXPECT_TRUE(reopened);
  }(c));
}

TEST(SshChannels, OperationLimit) {
  SshWorld world;
  auto sshd = world.server();
  SKIP_WITHOUT(sshd);
  auto host = world.host(**sshd);
  host.options["timeout"] = 1;
  auto connected = world.connect_trusting(host);
  ASSERT_TRUE(connected) << connected.error().debug();
  EXPECT_EQ((*connected)->operation_timeout().count(), 1);
  auto slow = [](std::shared_ptr<ssh::SshConnection> c) -> asio::awaitable<std::expected<int, protocol::RpcError>> {
    auto output = SshWorld::exec(c, "sleep 5");
    auto out = co_await std::move(output);
    co_return out ? 0 : 1;
  };
  const auto started = std::chrono::steady_clock::now();
  auto result = world.run((*connected)->operation(slow(*connected)));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("operation_timeout:")) << result.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  // The connection goes on working.
  auto out = world.run(SshWorld::exec(*connected, "echo still"));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->out, "still\n");
}

TEST(SshChannels, DirectTcpipIsAByteStream) {
  SshWorld world;
  auto sshd = world.server();
  SKIP_WITHOUT(sshd);
  auto connected = world.connect_trusting(world.host(**sshd));
  ASSERT_TRUE(connected);
  // Through the server back to its own port: the banner comes first.
  auto banner = world.run([](std::shared_ptr<ssh::SshConnection> c,
                             std::uint16_t port) -> asio::awaitable<std::expected<std::string, std::string>> {
    auto opening = c->direct_tcpip("127.0.0.1", port);
    auto channel = co_await std::move(opening);
    if (!channel) co_return std::unexpected(channel.error().message);
    std::string line(8, '\0');
    auto [ec, n] = co_await asio::async_read(*channel, asio::buffer(line), kTuple);
    if (ec) co_return std::unexpected(ec.message());
    co_return line;
  }(*connected, (*sshd)->port()));
  ASSERT_TRUE(banner) << banner.error();
  EXPECT_EQ(*banner, "SSH-2.0-");

  // A refused target.
  auto refused = world.run([](std::shared_ptr<ssh::SshConnection> c) -> asio::awaitable<bool> {
    auto opening = c->direct_tcpip("127.0.0.1", 1);
    auto channel = co_await std::move(opening);
    co_return !channel && channel.error().reason != 0;
  }(*connected));
  EXPECT_TRUE(refused);
}

// A reader slower than the server still gets every byte: libssh grants the
// server a full window after each read, so reads smaller than what it holds
// would let its buffer grow past the 256 MiB at which it drops data.
TEST(SshChannels, SlowEventReaderReceivesEveryByte) {
  SshWorld world;
  auto sshd = world.server();
  SKIP_WITHOUT(sshd);
  auto connected = world.connect_trusting(world.host(**sshd));
  ASSERT_TRUE(connected);
  constexpr std::uint64_t kBytes = 320ull << 20;
  auto received = world.run([](std::shared_ptr<ssh::SshConnection> c) -> asio::awaitable<std::uint64_t> {
    auto opening = c->channel();
    auto channel = co_await std::move(opening);
    if (!channel) co_return 0;
    auto requesting = channel->request_exec("head -c " + std::to_string(kBytes) + " /dev/zero");
    auto accepted = co_await std::move(requesting);
    if (!accepted || !*accepted) co_return 0;
    std::uint64_t total = 0;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
      auto next = channel->next_event();
      auto event = co_await std::move(next);
      if (!event || event->kind == ssh::ChannelEvent::Kind::closed) break;
      if (event->kind != ssh::ChannelEvent::Kind::data) continue;
      total += event->bytes.size();
      pause.expires_after(std::chrono::milliseconds(2));
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_return total;
  }(*connected));
  EXPECT_EQ(received, kBytes);
}

// A read with a minimum completes once that much came, in one completion
// however the server's writes were spread; at the end of the data it
// completes with what came, and the next read ends; a minimum above the
// buffer's size asks for the buffer full. Bytes already there go on into
// the second buffer once the first is full, and are never waited for.
TEST(SshChannels, ReadAtLeastWaitsForItsMinimumAndEndsWithWhatCame) {
  SshWorld world;
  auto sshd = world.server();
  SKIP_WITHOUT(sshd);
  auto connected = world.connect_trusting(world.host(**sshd));
  ASSERT_TRUE(connected);
  struct Case {
    std::string command;
    std::size_t buffer;
    std::size_t minimum;
    std::size_t then;  // the second buffer's size
    std::vector<std::string> reads;
  };
  const std::vector<Case> cases = {
      {"printf abcd; sleep 0.3; printf efgh; sleep 0.3; printf ijkl", 64, 10, 0, {"abcdefghijkl"}},
      {"printf abcd; sleep 0.5; printf efgh", 64, 1, 0, {"abcd", "efgh"}},
      {"printf abc", 64, 10, 0, {"abc"}},
      {"printf abcdefgh; sleep 0.3; printf ijkl", 6, 100, 0, {"abcdef", "ghijkl"}},
      {"printf abcdefgh", 4, 4, 8, {"abcd|efgh"}},
      {"printf abcdefghijkl", 4, 2, 3, {"abcd|efg", "hijk|l"}},
      {"printf abcd; sleep 0.5; printf efgh", 4, 4, 8, {"abcd|", "efgh|"}},
  };
  for (const auto& c : cases) {
    auto reads = world.run([](std::shared_ptr<ssh::SshConnection> connection,
                              Case c) -> asio::awaitable<std::expected<std::vector<std::string>, std::string>> {
      auto opening = connection->channel();
      auto channel = co_await std::move(opening);
      if (!channel) co_return std::unexpected(channel.error().message);
      auto requesting = channel->request_exec(c.command);
      auto accepted = co_await std::move(requesting);
      if (!accepted || !*accepted) co_return std::unexpected("exec refused");
      std::vector<std::string> out;
      std::string buffer(c.buffer, '\0'), then(c.then, '\0');
      for (;;) {
        auto [ec, n] =
            co_await channel->async_read_at_least(asio::buffer(buffer), c.minimum, asio::buffer(then), kTuple);
        if (ec == asio::error::eof && n == 0) break;
        if (ec) co_return std::unexpected(ec.message());
        if (n > buffer.size() + then.size()) co_return std::unexpected("a count past both buffers");
        std::string read = buffer.substr(0, std::min(n, buffer.size()));
        if (c.then > 0) read += "|" + then.substr(0, n - std::min(n, buffer.size()));
        out.push_back(std::move(read));
      }
      co_return out;
    }(*connected, c));
    ASSERT_TRUE(reads) << c.command << ": " << reads.error();
    EXPECT_EQ(*reads, c.reads) << c.command;
  }
}

// With a data sink, both streams go to the sink and none comes as an event;
// the exit status and the close still do. A sink that wants no more ends the
// call.
TEST(SshChannels, DataSinkTakesBothStreamsAndEndsTheCallWhenItWantsNoMore) {
  SshWorld world;
  auto sshd = world.server();
  SKIP_WITHOUT(sshd);
  auto connected = world.connect_trusting(world.host(**sshd));
  ASSERT_TRUE(connected);
  struct Seen {
    std::string out, err;
    std::vector<ssh::ChannelEvent::Kind> kinds;
    std::optional<std::uint32_t> status;
    bool refused_ended = false;
  };
  auto seen = world.run([](std::shared_ptr<ssh::SshConnection> c) -> asio::awaitable<Seen> {
    Seen seen;
    auto opening = c->channel();
    auto channel = co_await std::move(opening);
    if (!channel) co_return seen;
    auto requesting = channel->request_exec("head -c 300000 /dev/zero | tr '\\0' o; printf err >&2; exit 3");
    auto accepted = co_await std::move(requesting);
    if (!accepted || !*accepted) co_return seen;
    // Written on the connection's thread; read here only after an event
    // was handed over, which comes after the sink's calls.
    auto sink = [&seen](int stream, std::string_view bytes) {
      (stream == 0 ? seen.out : seen.err).append(bytes);
      return true;
    };
    for (;;) {
      auto next = channel->next_event(sink);
      auto event = co_await std::move(next);
      if (!event) break;
      seen.kinds.push_back(event->kind);
      if (event->kind == ssh::ChannelEvent::Kind::exit_status) {
        seen.status = event->exit_status;
      }
      if (event->kind == ssh::ChannelEvent::Kind::closed) break;
    }

    auto again = c->channel();
    auto second = co_await std::move(again);
    if (!second) co_return seen;
    auto endless = second->request_exec("cat /dev/zero");
    auto started = co_await std::move(endless);
    if (!started || !*started) co_return seen;
    auto refusing = second->next_event([](int, std::string_view) { return false; });
    auto ended = co_await std::move(refusing);
    seen.refused_ended = !ended.has_value();
    co_return seen;
  }(*connected));
  EXPECT_EQ(seen.out, std::string(300000, 'o'));
  EXPECT_EQ(seen.err, "err");
  EXPECT_EQ(seen.status, 3u);
  for (auto kind : seen.kinds) {
    EXPECT_NE(kind, ssh::ChannelEvent::Kind::data);
    EXPECT_NE(kind, ssh::ChannelEvent::Kind::extended_data);
  }
  ASSERT_FALSE(seen.kinds.empty());
  EXPECT_EQ(seen.kinds.back(), ssh::ChannelEvent::Kind::closed);
  EXPECT_TRUE(seen.refused_ended);
}

// A loopback relay whose server-to-client bytes can be
// held back for a while and then delivered in one write, as a busy client
// finds them: everything the server sent meanwhile in a single read.
class HoldingRelay {
 public:
  explicit HoldingRelay(int target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), size) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HoldingRelay() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  void hold_for(std::chrono::milliseconds span) { held_until_ = Clock::now() + span; }

 private:
  using Clock = std::chrono::steady_clock;
  // One connection at a time: the first connect only learns the host key.
  void serve() {
    while (!stop_) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      relay(client);
    }
  }
  void relay(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(target_));
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) pump(client, server);
    ::close(server);
    ::close(client);
  }
  void pump(int client, int server) {
    std::string held;
    char buffer[65536];
    while (!stop_) {
      const bool holding = Clock::now() < held_until_.load();
      if (!holding && !held.empty()) {
        if (!send_all(client, held)) return;
        held.clear();
      }
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(fds, 2, 10) < 0) return;
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        const auto n = ::read(client, buffer, sizeof buffer);
        if (n <= 0 || !send_all(server, std::string_view(buffer, static_cast<std::size_t>(n)))) return;
      }
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        const auto n = ::read(server, buffer, sizeof buffer);
        if (n <= 0) return;
        held.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  int target_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<Clock::time_point> held_until_{Clock::time_point{}};
  std::thread thread_;
};

// A command that ends at once: the server's answer to the request, the
// exit status and the channel's close reach the client in one read. The
// request was accepted, and the exit and close still come as events.
TEST(SshChannels, ARequestAnsweredInTheSameReadAsTheChannelsCloseIsAccepted) {
  SshWorld world;
  auto sshd = world.server();
  SKIP_WITHOUT(sshd);
  HoldingRelay relay((*sshd)->port());
  ASSERT_NE(relay.port(), 0);
  auto host = world.host(**sshd);
  host.port = relay.port();
  auto connected = world.connect_trusting(host);
  ASSERT_TRUE(connected) << connected.error().debug();
  world.run([](std::shared_ptr<ssh::SshConnection> c, HoldingRelay& relay) -> asio::awaitable<void> {
    for (int round = 0; round < 3; ++round) {
      auto opening = c->channel();
      auto channel = co_await std::move(opening);
      CO_ASSERT_TRUE(channel);
      relay.hold_for(std::chrono::milliseconds(400));
      auto requesting = channel->request_exec("exit 4");
      auto accepted = co_await std::move(requesting);
      if (!accepted) {
        ADD_FAILURE() << accepted.error().message;
        co_return;
      }
      EXPECT_TRUE(*accepted);
      std::optional<std::uint32_t> status;
      bool closed = false;
      while (!closed) {
        auto next = channel->next_event();
        auto event = co_await std::move(next);
        if (!event) break;
        if (event->kind == ssh::ChannelEvent::Kind::exit_status) status = event->exit_status;
        closed = event->kind == ssh::ChannelEvent::Kind::closed;
      }
      EXPECT_EQ(status, 4u);
      EXPECT_TRUE(closed);
    }
  }(*connected, relay));
}

// Output that arrives faster than a data sink takes it reaches the sink in
// pieces of what came together, not in a piece per socket read (a few
// kilobytes): a terminal's screen passes over the lines that scroll away
// within a piece.
TEST(SshChannels, OutputFasterThanTheSinkReachesItInPiecesOfWhatCameTogether) {
  SshWorld world;
  auto sshd = world.server();
  SKIP_WITHOUT(sshd);
  auto connected = world.connect_trusting(world.host(**sshd));
  ASSERT_TRUE(connected);
  struct Seen {
    std::string out;
    std::size_t pieces = 0;
    std::optional<std::uint32_t> status;
  };
  constexpr std::size_t kBytes = 2'000'000;
  auto seen = world.run([](std::shared_ptr<ssh::SshConnection> c) -> asio::awaitable<Seen> {
    Seen seen;
    auto opening = c->channel();
    auto channel = co_await std::move(opening);
    if (!channel) co_return seen;
    // Through a terminal, as a terminal's output comes: the server reads it
    // a few kilobytes at a time and sends each in a packet of its own.
    auto pty = channel->request_pty("xterm", 80, 30);
    auto given = co_await std::move(pty);
    if (!given || !*given) co_return seen;
    auto requesting = channel->request_exec("head -c 2000000 /dev/zero | tr '\\0' o; exit 5");
    auto accepted = co_await std::move(requesting);
    if (!accepted || !*accepted) co_return seen;
    // As slow as a screen that draws every line, and slow enough that a
    // server slowed by a busy machine still sends faster than it draws.
    auto sink = [&seen](int, std::string_view bytes) {
      seen.out.append(bytes);
      ++seen.pieces;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return true;
    };
    for (;;) {
      auto next = channel->next_event(sink);
      auto event = co_await std::move(next);
      if (!event || event->kind == ssh::ChannelEvent::Kind::closed) break;
      if (event->kind == ssh::ChannelEvent::Kind::exit_status) seen.status = event->exit_status;
    }
    co_return seen;
  }(*connected));
  EXPECT_EQ(seen.out, std::string(kBytes, 'o'));
  EXPECT_EQ(seen.status, 5u);
  // 64 KiB pieces but for the ends of bursts: about 40 here, against 100 to
  // 170 in pieces of a socket read each.
  EXPECT_LT(seen.pieces, kBytes / (24 * 1024)) << seen.pieces;
}

TEST(SshChannels, NegotiatedAlgorithmsUntilTheTransportEnds) {
  SshWorld world;
  auto sshd = world.server();
  SKIP_WITHOUT(sshd);
  auto connected = world.connect_trusting(world.host(**sshd));
  ASSERT_TRUE(connected);
  auto algorithms = [&] { return world.run((*connected)->algorithms()); };
  const auto live = algorithms();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->cipher, "aes256-gcm@openssh.com");
  EXPECT_EQ(live->mac, "aead-gcm");
  (*connected)->disconnect();
  ASSERT_TRUE(eventually([&] { return !(*connected)->healthy_now(); }));
  EXPECT_FALSE(algorithms());
}

TEST(SshChannels, RemoteForwardingWithKeepalives) {
  SshWorld world;
  auto sshd = world.server();
  SKIP_WITHOUT(sshd);
  auto host = world.host(**sshd);
  host.options["keepalive"] = 1;
  auto connected = world.connect_trusting(host);
  ASSERT_TRUE(connected);
  auto c = *connected;
  // Keepalives have gone out and come back before the forward is asked.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_TRUE(c->healthy_now());
  // The server names the listener's address as it was asked for.
  auto named = std::make_shared<std::string>();
  c->on_forwarded_tcpip([named](const ssh::ForwardedTcpip& open) -> std::function<void(ssh::Channel)> {
    *named = open.address;
    return [](ssh::Channel channel) {
      auto executor = channel.get_executor();
      asio::co_spawn(
          executor,
          [](ssh::Channel ch) -> asio::awaitable<void> {
            std::string reply = "forwarded\n";
            co_await asio::async_write(ch, asio::buffer(reply), kTuple);
            auto eof = ch.send_eof();
            co_await std::move(eof);
          }(std::move(channel)),
          asio::detached);
    };
  });
  auto got =
      world.run([](std::shared_ptr<ssh::SshConnection> c) -> asio::awaitable<std::expected<std::string, std::string>> {
        auto asking = c->tcpip_forward("127.0.0.1", 0);
        auto port = co_await std::move(asking);
        if (!port) co_return std::unexpected("tcpip-forward: " + port.error().message);
        asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
        auto [cec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), *port}, kTuple);
        if (cec) co_return std::unexpected("connect: " + cec.message());
        std::string reply(10, '\0');
        auto [rec, n] = co_await asio::async_read(socket, asio::buffer(reply), kTuple);
        if (rec) co_return std::unexpected("read: " + rec.message());
        auto cancelling = c->cancel_tcpip_forward("127.0.0.1", *port);
        auto cancelled = co_await std::move(cancelling);
        if (!cancelled) co_return std::unexpected("cancel: " + cancelled.error().message);
        co_return reply;
      }(c));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "forwarded\n");
  EXPECT_EQ(*named, "127.0.0.1");
  EXPECT_TRUE(c->healthy_now());
}

// libssh closes the socket of a connection whose server died; the number
// is free again and files opened meanwhile may take it. Ending the
// connection afterwards must leave them alone.
TEST(SshChannels, KilledServerIsNoticedAndLeavesTheFilesOpenedSinceAlone) {
  SshWorld world;
  auto sshd = world.server();
  SKIP_WITHOUT(sshd);
  auto host = world.host(**sshd);
  host.options["keepalive"] = 0;
  auto connected = world.connect_trusting(host);
  ASSERT_TRUE(connected);
  EXPECT_TRUE((*connected)->healthy_now());
  (*sshd)->kill(true);
  EXPECT_TRUE(eventually([&] { return !(*connected)->healthy_now(); }));
  auto dead = world.run(SshWorld::exec(*connected, "true"));
  EXPECT_FALSE(dead);
  std::shared_ptr<ssh::SshConnection> connection = std::move(*connected);

  struct Pipe {
    int fds[2];
    ino_t inode;
  };
  std::vector<Pipe> pipes(8);
  for (auto& p : pipes) {
    ASSERT_EQ(::pipe(p.fds), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(p.fds[0], &st), 0);
    p.inode = st.st_ino;
  }
  connection.reset();
  ASSERT_TRUE(ssh::wait_for_drivers(std::chrono::seconds(10)));
  for (auto& p : pipes) {
    struct stat st {};
    ASSERT_EQ(::fstat(p.fds[0], &st), 0) << "fd " << p.fds[0] << " was closed";
    EXPECT_EQ(st.st_ino, p.inode);
    const char byte = 'x';
    char back = 0;
    EXPECT_EQ(::write(p.fds[1], &byte, 1), 1) << "fd " << p.fds[1];
    EXPECT_EQ(::read(p.fds[0], &back, 1), 1);
    EXPECT_EQ(back, 'x');
    ::close(p.fds[0]);
    ::close(p.fds[1]);
  }
}

TEST(SshChannels, SilentServerIsNoticedByKeepalives) {
  SshWorld world;
  auto sshd = world.server();
  SKIP_WITHOUT(sshd);
  auto host = world.host(**sshd);
  host.options["keepalive"] = 1;
  host.options["keepalive_max"] = 2;
  auto connected = world.connect_trusting(host);
  ASSERT_TRUE(connected);
  // Answered keepalives keep it alive.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_TRUE((*connected)->healthy_now());
  (*sshd)->freeze(true);
  const auto frozen = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return !(*connected)->healthy_now(); }, std::chrono::seconds(8)));
  // Two unanswered requests, then the next tick gives up: about 3 s.
  EXPECT_GE(std::chrono::steady_clock::now() - frozen, std::chrono::seconds(2));
  (*sshd)->freeze(false);
}

TEST(SshChannels, ClosedConnectionLeavesNothingOpen) {
  SshWorld world;
  auto sshd = world.server();
  SKIP_WITHOUT(sshd);
  auto host = world.host(**sshd);
  ASSERT_TRUE(world.connect_trusting(host));
  // The first connects opened the runtime's own descriptors; count after.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::size_t before = open_fds();
  for (int i = 0; i < 3; ++i) {
    auto connected = world.connect(host);
    ASSERT_TRUE(connected) << connected.error().debug();
    auto out = world.run(SshWorld::exec(*connected, "true"));
    ASSERT_TRUE(out);
  }
  const bool closed = eventually([&] { return open_fds() <= before; });
  EXPECT_TRUE(closed) << open_fds() << " open, " << before << " before";
  if (!closed) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      ADD_FAILURE() << entry.path().filename() << " -> " << std::filesystem::read_symlink(entry.path(), ec);
    }
  }
}

TEST(SshChannels, OfferAsTheServerLogsIt) {
  SshWorld world;
  auto sshd = world.server({}, {"-ddd"});
  SKIP_WITHOUT(sshd);
  auto connected = world.connect(world.host(**sshd));
  ASSERT_FALSE(connected);  // the key is new; the handshake is what counts here
  ASSERT_EQ(connected.error().code, "host_key_unknown");
  const std::string log = (*sshd)->log();
  const auto at = log.find("peer client KEXINIT proposal");
  ASSERT_NE(at, std::string::npos) << log.substr(0, 4000);
  std::map<std::string, std::string> offer;
  std::istringstream lines(log.substr(at));
  std::string line;
  std::getline(lines, line);
  for (int i = 0; i < 12 && std::getline(lines, line); ++i) {
    const auto colon = line.find(": ", 8);
    if (!line.starts_with("debug2: ") || colon == std::string::npos) break;
    std::string value = line.substr(colon + 2);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    if (value.ends_with(" [preauth]")) value.resize(value.size() - 10);
    offer[line.substr(8, colon - 8)] = value;
  }
  EXPECT_EQ(offer["KEX algorithms"],
            "curve25519-sha256,diffie-hellman-group14-sha256,ext-info-c,kex-strict-c-v00@openssh.com");
  EXPECT_EQ(
      offer["host key algorithms"],
      "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,ssh-rsa");
  EXPECT_EQ(offer["ciphers ctos"], "aes256-gcm@openssh.com");
  EXPECT_EQ(offer["ciphers stoc"], "aes256-gcm@openssh.com");
  EXPECT_EQ(offer["MACs ctos"],
            "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256");
  EXPECT_EQ(offer["MACs stoc"],
            "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256");
  EXPECT_EQ(offer["compression ctos"], "none");
  EXPECT_EQ(offer["compression stoc"], "none");
}

}  // namespace
}  // namespace tarno::testing

namespace tarno::testing {
namespace {

// Forwarded-tcpip opens are matched by the listen address the server names,
// byte for byte: a listener asked for 0.0.0.0 that no tunnel routes is
// refused at once, while the tunnel's own 127.0.0.1 listener is carried.
TEST(SshChannels, ForwardedOpenForAnUnroutedAddressIsRefused) {
  SshWorld world;
  auto sshd = world.server({"GatewayPorts clientspecified"});
  SKIP_WITHOUT(sshd);
  auto connected = world.connect_trusting(world.host(**sshd));
  ASSERT_TRUE(connected);
  auto c = *connected;
  auto echo = asio::ip::tcp::acceptor(world.runtime.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  const auto echo_port = echo.local_endpoint().port();
  const std::uint16_t routed = tarno::testing::free_loopback_port();
  const std::uint16_t wildcard = tarno::testing::free_loopback_port();
  protocol::ForwardRule rule;
  rule.kind = "remote";
  rule.listen_port = routed;
  rule.target_port = echo_port;
  auto got = world.run([](std::shared_ptr<ssh::SshConnection> c, protocol::ForwardRule rule, std::uint16_t wildcard,
                          asio::ip::tcp::acceptor& echo) -> asio::awaitable<std::expected<std::string, std::string>> {
    auto starting = core::tunnels::Tunnel::start(rule, c);
    auto tunnel = co_await std::move(starting);
    if (!tunnel) co_return std::unexpected("start: " + tunnel.error().message);
    auto asking = c->tcpip_forward("0.0.0.0", wildcard);
    if (auto asked = co_await std::move(asking); !asked) co_return std::unexpected("forward: " + asked.error().message);
    auto executor = co_await asio::this_coro::executor;
    // The unrouted listener: the server's open is refused, so the client
    // meets an end of stream without a byte.
    asio::ip::tcp::socket refused(executor);
    co_await refused.async_connect({asio::ip::make_address("127.0.0.1"), wildcard}, asio::use_awaitable);
    char byte = 0;
    auto [rec, n] = co_await refused.async_read_some(asio::buffer(&byte, 1), kTuple);
    if (!rec) co_return std::unexpected("the unrouted open carried a byte");
    // The routed one reaches the target.
    asio::ip::tcp::socket carried(executor);
    co_await carried.async_connect({asio::ip::make_address("127.0.0.1"), rule.listen_port}, asio::use_awaitable);
    auto target = co_await echo.async_accept(asio::use_awaitable);
    co_await asio::async_write(target, asio::buffer(std::string("routed")), asio::use_awaitable);
    std::string reply(6, '\0');
    co_await asio::async_read(carried, asio::buffer(reply), asio::use_awaitable);
    auto stopping = (*tunnel)->stop();
    if (auto stopped = co_await std::move(stopping); !stopped)
      co_return std::unexpected("stop: " + stopped.error().message);
    co_return reply;
  }(c, rule, wildcard, echo));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "routed");
}

}  // namespace
}  // namespace tarno::testing
