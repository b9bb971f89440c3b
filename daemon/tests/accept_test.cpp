// Accepting on a listening socket while the process is out of descriptors:
// the accept pauses and retries until it succeeds, and only errors of the
// listener itself reach the caller.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "../src/accept.hpp"
#include "tarno/kernel/unique_fd.hpp"
#include "tarno/testing/temp_dir.hpp"

// GCC 12 misreads Asio's frame allocation when a coroutine's ramp is inlined
// into a test body; the new and delete do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarno::daemon {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;
using Unix = asio::local::stream_protocol;

struct Accepted {
  std::optional<error_code> outcome;
  std::optional<Unix::socket> socket;
};

asio::awaitable<void> accept_into(Unix::acceptor& acceptor, AcceptPause& pause, Accepted& into) {
  auto [ec, socket] = co_await accept_connection(acceptor, acceptor.get_executor(), pause);
  into.socket.emplace(std::move(socket));
  into.outcome = ec;
}

TEST(Accept, TransientErrors) {
  struct Case {
    int code;
    bool transient;
  };
  const Case cases[] = {
      {EMFILE, true}, {ENFILE, true}, {ENOBUFS, true}, {ENOMEM, true},  {ECONNABORTED, true},
      {EPROTO, true}, {EPERM, true},  {EBADF, false},  {EINVAL, false}, {ENOTSOCK, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_transient_accept_error(error_code(c.code, boost::system::system_category())), c.transient) << c.code;
  EXPECT_FALSE(is_transient_accept_error(asio::error::operation_aborted));
}

TEST(Accept, PausesDoubleUpToASecondAndStartAgainAfterASuccess) {
  AcceptPause pause("Test listener");
  const error_code full(EMFILE, boost::system::system_category());
  const std::chrono::milliseconds expected[] = {10ms, 20ms, 40ms, 80ms, 160ms, 320ms, 640ms, 1000ms, 1000ms};
  for (auto wait : expected) EXPECT_EQ(pause.failed(full), wait);
  pause.succeeded();
  EXPECT_EQ(pause.failed(full), 10ms);
}

// This test program is a process of its own: it may move its own limit.
TEST(Accept, OutOfDescriptorsWaitsUntilOneIsFree) {
  rlimit start{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &start), 0);
  tarno::testing::TempDir dir;
  asio::io_context context;
  const Unix::endpoint at((dir / "listen.sock").string());
  Unix::acceptor acceptor(context, at);
  AcceptPause pause("Test listener");

  // The sanitizers' checks of a type they have not met yet need descriptors
  // of their own: the same steps are taken once while there are some.
  {
    Unix::socket warm(context);
    warm.connect(at);
    Accepted first;
    asio::co_spawn(context, accept_into(acceptor, pause, first), asio::detached);
    for (int i = 0; i < 100 && !first.outcome; ++i) context.run_for(10ms);
    ASSERT_TRUE(first.outcome && !*first.outcome);
    (void)error_code(EMFILE, boost::system::system_category()).message();
    asio::steady_timer timer(context, 1ms);
    timer.async_wait([](error_code) {});
    context.run_for(20ms);
    context.restart();
  }
  Unix::socket client(context);
  client.connect(at);

  // Every descriptor under a lowered limit taken.
  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = start;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free) + 4;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<kernel::UniqueFd> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.emplace_back(fd);
  ASSERT_EQ(errno, EMFILE);

  Accepted accepted;
  asio::co_spawn(context, accept_into(acceptor, pause, accepted), asio::detached);
  context.run_for(200ms);
  EXPECT_FALSE(accepted.outcome) << accepted.outcome->message();

  filler.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &start), 0);
  for (int i = 0; i < 100 && !accepted.outcome; ++i) context.run_for(50ms);
  ASSERT_TRUE(accepted.outcome);
  EXPECT_FALSE(*accepted.outcome) << accepted.outcome->message();
  EXPECT_TRUE(accepted.socket->is_open());
}

TEST(Accept, ErrorOfTheListenerReachesTheCaller) {
  asio::io_context context;
  Unix::acceptor acceptor(context);  // never opened
  AcceptPause pause("Test listener");
  Accepted accepted;
  asio::co_spawn(context, accept_into(acceptor, pause, accepted), asio::detached);
  context.run_for(2s);
  ASSERT_TRUE(accepted.outcome);
  EXPECT_TRUE(*accepted.outcome);
  EXPECT_FALSE(is_transient_accept_error(*accepted.outcome)) << accepted.outcome->message();
}

}  // namespace
}  // namespace tarno::daemon
