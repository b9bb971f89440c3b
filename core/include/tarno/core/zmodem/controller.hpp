#pragma once
// Controller: the ZMODEM side of one terminal. The session passes all its
// output through feed(); while idle the controller looks for the start of a
// transfer, and once it finds one it keeps the transfer's bytes away from
// the display, hands them to the transfer task through a channel that holds
// at most kBacklogBytes (16 MiB) not yet taken, and gives the terminal back
// when it sees the transfer's end.
//
// The transfer task (the transfer service's, started through the starter
// given at creation) runs the helper program with zmodem::run and calls
// finish() when it is done. The controller holds the session only weakly,
// so that it keeps neither the session nor the core alive.
//
// Thread-safe: one lock over the state, held briefly and never across a
// wait.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarno/core/terminal/hooks.hpp"
#include "tarno/core/zmodem/framing.hpp"
#include "tarno/kernel/cancellation_token.hpp"
#include "tarno/kernel/channel.hpp"
#include "tarno/kernel/notify.hpp"
#include "tarno/platform/bytes.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::terminal {
class Session;
}

namespace tarno::core::zmodem {

// The far side's bytes not yet taken by the helper. The output path never
// waits, so a helper that falls this far behind ends its transfer; a count
// of chunks would end fast transfers for a passing stall of the helper.
inline constexpr std::uint64_t kBacklogBytes = 16 << 20;

// Bytes handed to the transfer task and not yet taken by it.
using Backlog = std::shared_ptr<std::atomic<std::uint64_t>>;

using FileList = std::vector<std::string>;

// One recognised transfer, as the transfer task receives it.
struct Request {
  std::string id;  // "zmodem-" and a random UUID
  Direction direction = Direction::download;
  Bytes start;  // from the first byte of the start header on
  kernel::Receiver<Bytes> chunks;
  Backlog backlog;                   // lowered by the receiver of `chunks` for every chunk taken
  kernel::Receiver<FileList> files;  // an upload's choice, sent at most once
  kernel::CancellationToken cancel;
};

class Controller final : public terminal::TransferController, public std::enable_shared_from_this<Controller> {
  struct Key {};

 public:
  // Starts the transfer task of a recognised start; called outside the lock.
  using Starter = std::function<void(std::shared_ptr<terminal::Session>, std::shared_ptr<Controller>, Request)>;
  // Runs the controller's own small tasks (the delayed showing of held bytes).
  using Spawner = std::function<void(boost::asio::awaitable<void>)>;

  static std::shared_ptr<Controller> create(std::weak_ptr<terminal::Session> session, Spawner spawner, Starter starter);
  Controller(Key, std::weak_ptr<terminal::Session> session, Spawner spawner, Starter starter);

  // The bytes of `bytes` to display now.
  Bytes feed(ByteView bytes) override;
  // Cancels the running transfer, if any; the task then finishes it.
  void cancel() override;
  // Whether transfer `id` may still write to the far side.
  bool allows_outgoing(std::string_view id) override;
  bool busy() const override;

  // What of the helper's `bytes` may go to the far side; `window` is the
  // caller's record of the last bytes it wrote.
  Bytes outgoing(std::string_view id, ByteView bytes, Bytes& window);
  // Back to idle when `id` is the running transfer.
  void finish(std::string_view id);
  // Hands an upload waiting for its files the list.
  std::expected<void, protocol::RpcError> upload(std::string_view id, FileList paths);
  // Completes once the end of transfer `id` has been seen (unbounded: the
  // caller puts the limit on it).
  boost::asio::awaitable<void> wait_wire_complete(std::string id);

 private:
  struct Active {
    std::string id;
    std::optional<kernel::Sender<FileList>> upload_slot;
    Bytes kept;
    kernel::Sender<Bytes> chunks;
    Backlog backlog;
    kernel::CancellationToken cancel;
    bool download = true;
    bool local_end_sent = false;
    bool ended = false;
  };

  void arm_flush(std::uint64_t counter);

  const std::weak_ptr<terminal::Session> session_;
  const Spawner spawner_;
  const Starter starter_;
  mutable std::mutex mutex_;
  std::optional<Active> active_;
  Detector detector_;
  std::uint64_t fed_ = 0;
  kernel::Notify ended_;
};

}  // namespace tarno::core::zmodem
