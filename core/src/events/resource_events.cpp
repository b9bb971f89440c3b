#include "tarno/core/events/resource_events.hpp"

#include <chrono>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "tarno/kernel/awaitable_operators.hpp"
#include "tarno/kernel/timeout.hpp"

namespace tarno::core::events {

namespace asio = boost::asio;

void ResourceEvents::publish_resource(ResourceKind kind) {
  versions_[static_cast<std::size_t>(kind)].fetch_add(1, std::memory_order_acq_rel);
  revision_.fetch_add(1, std::memory_order_acq_rel);
  wake_.notify_all();
  kind_wakes_[static_cast<std::size_t>(kind)].notify_all();
}

namespace {

// The listener's notification, the cancellation or 20 seconds, whichever
// comes first. Every commit wakes the waiters, so the losers end quietly
// with a value on almost every pass, not with a thrown abort.
asio::awaitable<void> race(kernel::Notify::Listener listener, kernel::CancellationToken cancel) {
  using namespace tarno::kernel::awaitable_operators;
  // with_timeout runs the pair on a serialising executor, where `||` may run.
  auto either = listener.wait_quietly() || cancel.cancelled_quietly();
  auto raced = kernel::with_timeout(std::chrono::seconds(20), std::move(either));
  (void)co_await std::move(raced);
  // Cancelled from outside, the wait ends as any cancelled operation does.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace

protocol::workspace::ResourceVersions ResourceEvents::versions() const {
  auto at = [&](ResourceKind kind) { return version(kind); };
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
  auto raced = race(std::move(listener), cancel);
  co_await std::move(raced);
  co_return revision();
}

asio::awaitable<std::uint64_t> ResourceEvents::wait_kind(ResourceKind kind, std::uint64_t since,
                                                         kernel::CancellationToken cancel) {
  auto listener = kind_wakes_[static_cast<std::size_t>(kind)].listen();
  if (version(kind) != since) co_return version(kind);
  auto raced = race(std::move(listener), cancel);
  co_await std::move(raced);
  co_return version(kind);
}

}  // namespace tarno::core::events
