#pragma once
// The change-event hub. Every change to saved configuration or to a live
// resource publishes one kind; waiters learn only that something changed
// and compare versions to see what.
#include <array>
#include <atomic>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "tarno/kernel/cancellation_token.hpp"
#include "tarno/kernel/notify.hpp"
#include "tarno/protocol/workspace/resource_versions.hpp"

namespace tarno::core::events {

// The order is the counter index publishers pass.
enum class ResourceKind : std::uint8_t {
  configuration = 0,
  workspace = 1,
  connections = 2,
  sessions = 3,
  transfers = 4,
  notifications = 5,
  recordings = 6,
};
inline constexpr std::size_t kResourceKinds = 7;

class ResourceEvents {
 public:
  // Lock-free and allocation-free: it runs after every configuration change.
  void publish_resource(ResourceKind kind);

  std::uint64_t revision() const { return revision_.load(std::memory_order_acquire); }
  // Read counter by counter, not as one snapshot.
  protocol::workspace::ResourceVersions versions() const;

  // Returns at once when the revision differs from `since`; otherwise after
  // the next publish, the cancellation of `cancel`, or 20 seconds, with the
  // revision as it is then.
  boost::asio::awaitable<std::uint64_t> wait(std::uint64_t since, kernel::CancellationToken cancel);
  // The same wait for one kind: returns at once when the version of `kind`
  // differs from `since`, otherwise after its next publish, the cancellation
  // or 20 seconds, with that version as it is then. Publishes of other kinds
  // do not wake it.
  boost::asio::awaitable<std::uint64_t> wait_kind(ResourceKind kind, std::uint64_t since,
                                                  kernel::CancellationToken cancel);

 private:
  std::uint64_t version(ResourceKind kind) const {
    return versions_[static_cast<std::size_t>(kind)].load(std::memory_order_acquire);
  }

  std::atomic<std::uint64_t> revision_{0};
  std::array<std::atomic<std::uint64_t>, kResourceKinds> versions_{};
  kernel::Notify wake_;
  std::array<kernel::Notify, kResourceKinds> kind_wakes_;
};

}  // namespace tarno::core::events
