#include "keldaron/client/incoming.hpp"

namespace keldaron::client::incoming {

std::expected<IncomingAdbService, AdbClientError> IncomingAdbService::register_service(
    std::string name, std::shared_ptr<session::IncomingRegistry> registry) {
  if (name.empty() || name.find('\0') != std::string::npos)
    return std::unexpected(AdbClientError{AdbClientError::InvalidServiceName{}});
  auto [tx, rx] = tarno::kernel::unbounded_channel<AdbStream>();
  auto queued = std::make_shared<std::atomic<std::size_t>>(0);
  auto weak = tx.downgrade();
  {
    std::lock_guard lk(registry->mutex);
    if (registry->services.contains(name))
      return std::unexpected(
          AdbClientError{AdbClientError::ServiceRequestFailed{"incoming service is already registered"}});
    registry->services.emplace(name, detail::IncomingQueue{std::move(tx), queued});
  }
  return IncomingAdbService(std::move(name), std::move(registry), std::move(weak), std::move(rx), std::move(queued));
}

IncomingAdbService::~IncomingAdbService() {
  if (!registry_) return;
  std::optional<detail::IncomingQueue> removed;
  {
    std::lock_guard lk(registry_->mutex);
    auto mine = sender_.upgrade();
    auto it = registry_->services.find(name_);
    if (mine && it != registry_->services.end() && it->second.sender.same_channel(*mine)) {
      removed.emplace(std::move(it->second));
      registry_->services.erase(it);
    }
  }
  // The queue's streams are released (and so closed) with the receiver.
}

boost::asio::awaitable<std::optional<AdbStream>> IncomingAdbService::next() {
  auto stream = co_await receiver_.recv();
  if (stream) queued_->fetch_sub(1);
  co_return stream;
}

}  // namespace keldaron::client::incoming
