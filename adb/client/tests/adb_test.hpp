#pragma once
// What the client tests share: a runtime, the fake device, and helpers that
// run client operations from the test's own thread, which drives scripted
// device links with blocking calls and so never blocks a worker.
#include "keldaron/client/client.hpp"
#include "keldaron/testing/tcp_transport.hpp"

#include "tarno/kernel/runtime.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/testing/fake_adb_device.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>

// GCC 12 misreads Asio's frame allocation when a coroutine's ramp is inlined
// into a test body; the new and delete do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keldaron::client::testing {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using tarno::testing::FakeAdbDevice;
using tarno::testing::FakeAdbLink;
namespace wire = tarno::testing::adb_wire;

// One key for a whole test program: generation takes a while.
inline std::shared_ptr<const auth::RsaAdbCredential> test_key(int which = 0) {
  static std::shared_ptr<const auth::RsaAdbCredential> keys[2] = {
      std::make_shared<auth::RsaAdbCredential>(*auth::RsaAdbCredential::generate("tarno@test")),
      std::make_shared<auth::RsaAdbCredential>(*auth::RsaAdbCredential::generate("second@test"))};
  return keys[which];
}

// The Base64 key block of a key, as a device stores it.
inline std::string key_block(const auth::RsaAdbCredential& key) {
  auto payload = key.public_key_payload();
  return std::string(payload->begin(), payload->begin() + 700);
}

inline std::string text(const protocol::Bytes& b) { return std::string(b.text()); }

class AdbTest : public ::testing::Test {
 protected:
  template <class T>
  T run(awaitable<T> body) {
    return runtime.run_until(std::move(body));
  }
  template <class T>
  static awaitable<void> fulfil(awaitable<T> body, std::shared_ptr<std::promise<T>> promise) {
    try {
      promise->set_value(co_await std::move(body));
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  }
  // Runs `body` on the runtime; the future gives its result.
  template <class T>
  std::future<T> start(awaitable<T> body) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(boost::asio::make_strand(runtime.executor()), fulfil(std::move(body), promise),
                          boost::asio::detached);
    return future;
  }

  std::unique_ptr<transport::AdbTransport> transport_to(const FakeAdbDevice& device,
                                                        keldaron::testing::TcpTransport::Options options = {}) {
    auto t = run(keldaron::testing::TcpTransport::connect("127.0.0.1", device.port(), options));
    EXPECT_TRUE(t) << (t ? "" : t.error().message());
    return t ? std::move(*t) : nullptr;
  }

  std::expected<AdbClient, AdbClientError> connect(const FakeAdbDevice& device, ConnectConfig config = {},
                                                   std::vector<Authenticator> keys = {test_key()},
                                                   keldaron::testing::TcpTransport::Options options = {}) {
    return run(
        AdbClient::connect_with_authenticators_and_config(transport_to(device, options), std::move(keys), config));
  }

  // Waits for the session to end and gives its reason.
  std::string session_end(const AdbClient& client, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (client.state() == ClientState::Connected && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    return client.current_session_error().message();
  }

  tarno::kernel::Runtime runtime{tarno::kernel::Runtime::Options{.workers = 4}};
};

// Polls `condition` from the test's thread until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace keldaron::client::testing
