#pragma once
// What the kernel tests share: a runtime of four workers to run each test's
// coroutine on, and small waiting helpers.
#include "tarno/kernel/runtime.hpp"
#include "tarno/kernel/timeout.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <functional>

// GCC 12 misreads Asio's frame allocation when a coroutine's ramp is inlined
// into a test body; the new and delete do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarno::kernel::testing {

using namespace std::chrono_literals;
using boost::asio::awaitable;

class AsyncTest : public ::testing::Test {
 protected:
  template <class T>
  T run(awaitable<T> body) {
    return runtime.run_until(std::move(body));
  }

  // Starts `task` on a strand of its own, as scopes do.
  void spawn(awaitable<void> task) {
    boost::asio::co_spawn(boost::asio::make_strand(runtime.executor()), std::move(task), boost::asio::detached);
  }

  Runtime runtime{Runtime::Options{.workers = 4}};
};

// Polls `condition` every millisecond until it holds or `limit` passes.
inline awaitable<bool> eventually(std::function<bool()> condition, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await sleep(1ms);
  }
  co_return true;
}

inline bool is_abort(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace tarno::kernel::testing
