#include "keldaron/sync/model.hpp"

#include "tarno/kernel/notify.hpp"

#include <atomic>

namespace keldaron::sync::model {

struct TransferCancellation::State {
  std::atomic<bool> canceled{false};
  tarno::kernel::Notify notify;
};

TransferCancellation::TransferCancellation() : state_(std::make_shared<State>()) {}

void TransferCancellation::cancel() const {
  state_->canceled.store(true, std::memory_order_release);
  state_->notify.notify_all();
}

// Attached before the flag is looked at: a cancel in between fires it.
bool TransferCancellation::attach(tarno::kernel::Notify::Hook& hook) const {
  state_->notify.attach(hook);
  if (!is_canceled()) return true;
  hook.detach();
  return false;
}

bool TransferCancellation::is_canceled() const { return state_->canceled.load(std::memory_order_acquire); }

boost::asio::awaitable<void> TransferCancellation::cancelled() const {
  // The state is held by the coroutine, so a wait outlives the handle it was
  // started from.
  auto state = state_;
  for (;;) {
    // Listening before looking at the flag: a cancel in between still wakes.
    auto listener = state->notify.listen();
    if (state->canceled.load(std::memory_order_acquire)) co_return;
    co_await listener.wait();
  }
}

boost::asio::awaitable<bool> TransferCancellation::cancelled_quietly() const {
  auto state = state_;
  for (;;) {
    auto listener = state->notify.listen();
    if (state->canceled.load(std::memory_order_acquire)) co_return true;
    auto waiting = listener.wait_quietly();
    if (!co_await std::move(waiting)) co_return false;
  }
}

RemoteFileKind kind_of_mode(std::uint32_t mode) {
  switch (mode & 0xF000) {
    case 0x8000:
      return RemoteFileKind::File;
    case 0x4000:
      return RemoteFileKind::Directory;
    case 0xA000:
      return RemoteFileKind::Symlink;
    default:
      return RemoteFileKind::Other;
  }
}

std::optional<std::uint64_t> modified(const RemoteFile& file) {
  if (!file.modified) return std::nullopt;
  const auto seconds = file.modified->time_since_epoch().count();
  if (seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds);
}

}  // namespace keldaron::sync::model
