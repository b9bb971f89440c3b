#pragma once
// Host services that a device may open over a direct session. A registration
// receives, in arrival order, every stream the device opens under its name;
// at most kIncomingQueueCapacity streams wait untaken, and a device OPEN
// beyond that is refused rather than waited on. Releasing the registration
// unregisters it; the end of the session ends its queue.
#include "keldaron/client/error.hpp"
#include "keldaron/client/stream.hpp"

#include "tarno/kernel/channel.hpp"

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace keldaron::client {

inline constexpr std::size_t kIncomingQueueCapacity = 4;

namespace detail {
// The queue of one registration: streams and the count of those untaken,
// which the router checks before it accepts an OPEN.
struct IncomingQueue {
  tarno::kernel::Sender<AdbStream> sender;
  std::shared_ptr<std::atomic<std::size_t>> queued;
};
}  // namespace detail

}  // namespace keldaron::client

namespace keldaron::client::session {
struct IncomingRegistry {
  std::mutex mutex;
  std::map<std::string, detail::IncomingQueue, std::less<>> services;
};
}  // namespace keldaron::client::session

namespace keldaron::client::incoming {

class IncomingAdbService {
 public:
  static std::expected<IncomingAdbService, AdbClientError> register_service(
      std::string name, std::shared_ptr<session::IncomingRegistry> registry);
  IncomingAdbService(IncomingAdbService&&) noexcept = default;
  IncomingAdbService& operator=(IncomingAdbService&&) = delete;
  ~IncomingAdbService();

  // The next stream the device opened; none once the registration has left
  // the registry and every queued stream was taken.
  boost::asio::awaitable<std::optional<AdbStream>> next();
  const std::string& name() const { return name_; }

 private:
  IncomingAdbService(std::string name, std::shared_ptr<session::IncomingRegistry> registry,
                     tarno::kernel::WeakSender<AdbStream> sender, tarno::kernel::Receiver<AdbStream> receiver,
                     std::shared_ptr<std::atomic<std::size_t>> queued)
      : name_(std::move(name)),
        registry_(std::move(registry)),
        sender_(std::move(sender)),
        receiver_(std::move(receiver)),
        queued_(std::move(queued)) {}

  std::string name_;
  std::shared_ptr<session::IncomingRegistry> registry_;
  tarno::kernel::WeakSender<AdbStream> sender_;
  tarno::kernel::Receiver<AdbStream> receiver_;
  std::shared_ptr<std::atomic<std::size_t>> queued_;
};

}  // namespace keldaron::client::incoming

namespace keldaron::client {
using incoming::IncomingAdbService;
}  // namespace keldaron::client
