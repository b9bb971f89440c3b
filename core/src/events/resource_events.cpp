#include "tarno/core/events/resource_events.hpp"

#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarno::core::events {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

void ResourceEvents::publish_resource(ResourceKind kind) {
  versions_[static_cast<std::size_t>(kind)].fetch_add(1, std::memory_order_acq_rel);
  revision_.fetch_add(1, std::memory_order_acq_rel);
  wake_.notify_all();
}

protocol::workspace::ResourceVersions ResourceEvents::versions() const {
  auto at = [&](ResourceKind kind) {
    return versions_[static_cast<std::size_t>(kind)].load(std::memory_order_acquire);
  };
  protocol::workspace::ResourceVersions v;
  v.notifications = at(ResourceKind::notifications);
  v.recordings = at(ResourceKind::recordings);
  v.configuration = at(ResourceKind::configuration);
  v.workspace = at(ResourceKind::workspace);
  v.connections = at(ResourceKind::connections);
  v.sessions = at(ResourceKind::sessions);
  v.transfers = at(ResourceKind::transfers);
  return v;
}

asio::awaitable<std::uint64_t> ResourceEvents::wait(std::uint64_t since, kernel::CancellationToken cancel) {
  // Listening before looking at the counter means a publish in between
  // still ends the wait.
  auto listener = wake_.listen();
  if (revision() != since) co_return revision();
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(20));
  co_await (listener.wait() || cancel.cancelled() || timer.async_wait(asio::use_awaitable));
  co_return revision();
}

}  // namespace tarno::core::events
