#include "tarno/kernel/serialised.hpp"

#include "tarno/kernel/strand.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarno::kernel {

namespace asio = boost::asio;

asio::awaitable<void> run_serialised(asio::awaitable<void> op) {
  const auto caller = co_await asio::this_coro::executor;
  if (serialises(caller)) {
    co_await std::move(op);
    co_return;
  }
  // The strand is new and this is its only work: no one can be running on
  // it, so a cancel of the caller is queued behind the start.
  auto hop = asio::co_spawn(asio::make_strand(caller), std::move(op), asio::use_awaitable);
  co_await std::move(hop);
}

}  // namespace tarno::kernel
