// The open transport: the reader thread and its queue, and the write and
// close jobs on the blocking pool.
#include "keldaron/transport_usb/usb_transport.hpp"

#include "open_device.hpp"

#include "tarno/kernel/cancellation_point.hpp"
#include "tarno/kernel/channel.hpp"
#include "tarno/kernel/notify.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/kernel/timeout.hpp"

#include <pthread.h>

#include <cstdio>
#include <exception>

namespace keldaron::transport_usb {

using transport::AdbTransportError;
using transport::IoError;
using transport::IoErrorKind;
using transport::TransportOperation;

namespace detail {

// Held by shared_ptr from both the transport and the reader thread, so it lasts until the later of
// the two lets go.
struct ReaderState {
  // The reader is given this flag by reference; close() and the destructor set it.
  std::atomic<bool> stop{false};
  // Set when the thread ended by an exception.
  std::atomic<bool> panicked{false};
  tarno::kernel::Receiver<ReadItem> packets;
  // Woken after each item the reader queues and when it ends, so that
  // read_packet can wait for an item without a receive of its own that a
  // caller's race could abandon after it took one.
  tarno::kernel::Notify ready;
  // Emptied by close(), which moves the thread into the job that joins it. It must not be joinable
  // when this state is destroyed, since std::thread then terminates the program.
  std::optional<std::thread> thread;

  explicit ReaderState(tarno::kernel::Receiver<ReadItem> rx) : packets(std::move(rx)) {}
};

}  // namespace detail

struct UsbTransport::Parts {
  UsbDeviceInfo info;
  UsbTransportOptions options;
  std::shared_ptr<LockedConnection> connection;
  std::shared_ptr<detail::ReaderState> reader;
};

UsbTransport::UsbTransport(Parts parts)
    : info_(std::move(parts.info)),
      options_(parts.options),
      connection_(std::move(parts.connection)),
      reader_(std::move(parts.reader)) {}

// Stops reading without a join, which could hold up the caller for a poll interval. The detach is
// still required, because destroying a joinable std::thread terminates the program. From then on
// the thread's own references keep the state and the device handle alive until it ends.
UsbTransport::~UsbTransport() {
  if (!reader_) return;
  reader_->stop.store(true, std::memory_order_seq_cst);
  reader_->packets.close();
  // The thread ends by itself: its next send fails, or it sees the flag
  // within one poll interval; the device goes with its last handle.
  if (reader_->thread && reader_->thread->joinable()) reader_->thread->detach();
}

std::string usb_peer_description(std::uint16_t vendor_id, std::uint16_t product_id, std::uint8_t bus,
                                 std::uint8_t address) {
  return "usb://" + hex16(vendor_id) + ":" + hex16(product_id) + "/" + std::to_string(bus) + ":" +
         std::to_string(address);
}

std::string UsbTransport::peer_description() const {
  return usb_peer_description(info_.vendor_id, info_.product_id, info_.bus_number, info_.address);
}

namespace {

// Sends from a plain thread, waiting for room.
template <class Sender>
bool send_waiting(const Sender& tx, ReadItem item) {
  // False means the receiving side is closed, which tells the reader to end.
  return tx.send_blocking(std::move(item)).has_value();
}

}  // namespace

// Blocks while it opens the device, so coroutines go through connect_device. The capacity is
// checked before open_matching, so a zero is refused without any USB call. Until the connection
// object exists, a failure here has to give the claimed interfaces back by hand.
std::expected<std::unique_ptr<UsbTransport>, UsbTransportError> connect_matching(const UsbDeviceSelector& selector,
                                                                                 const UsbTransportOptions& options,
                                                                                 std::shared_ptr<UsbApi> api) {
  if (options.read_queue_capacity == 0)
    return std::unexpected(UsbTransportError{UsbTransportError::InvalidReadQueueCapacity{}});
  auto opened = open_matching(selector, std::move(api));
  if (!opened) return std::unexpected(opened.error());
  auto [tx, rx] = tarno::kernel::channel<ReadItem>(options.read_queue_capacity);
  auto reader = std::make_shared<detail::ReaderState>(std::move(rx));
  try {
    // The thread keeps its own reference to the handle, so the device stays open while a transfer
    // may still be running. The sender sits in an optional so that the thread can destroy it at a
    // chosen moment, before its last notification.
    reader->thread.emplace([device = opened->handle, in = opened->in, reader_state = reader,
                            sender = std::optional(std::move(tx))]() mutable {
      // Fifteen characters is the most a thread name holds.
      pthread_setname_np(pthread_self(), "keldaron-usb-re");
      // An exception leaving a thread's function would terminate the program. It is kept as a flag
      // instead: reads just see the queue end, and close() reports the failure.
      try {
        run_usb_reader(device, in, reader_state->stop, [&](ReadItem item) {
          const bool sent = send_waiting(*sender, std::move(item));
          // Notified after the send, so a woken read finds the item already queued.
          reader_state->ready.notify_all();
          return sent;
        });
      } catch (...) {
        reader_state->panicked.store(true);
      }
      // The queue ends once drained; a waiting read learns of it.
      sender.reset();
      // This has to follow the reset. The other way round, a read could wake, find the queue empty
      // but still open, and wait again with nothing left to wake it.
      reader_state->ready.notify_all();
    });
  } catch (const std::system_error& e) {
    // std::thread throws system_error when no thread can be started. Results of the releases are
    // dropped because the start failure is the one to report.
    for (const int number : opened->claimed) (void)opened->handle->release(number);
    return std::unexpected(UsbTransportError::worker(e.what()));
  }
  auto connection = std::make_shared<LockedConnection>();
  // Only the OUT endpoint goes behind the lock. The reader alone has the IN endpoint, so reading
  // does not wait for writes.
  connection->connection = UsbConnection{opened->claimed, opened->handle, opened->out, false};
  return std::make_unique<UsbTransport>(
      UsbTransport::Parts{std::move(opened->info), options, std::move(connection), std::move(reader)});
}

// The parameters are taken by value so that they outlive the suspension. A job that fails as a
// whole, for instance by an exception, becomes a Worker error, while the outcome of
// connect_matching is passed on as it is.
boost::asio::awaitable<std::expected<std::unique_ptr<UsbTransport>, UsbTransportError>> UsbTransport::connect_device(
    UsbDeviceSelector selector, UsbTransportOptions options, std::shared_ptr<UsbApi> api) {
  auto job = tarno::kernel::spawn_blocking([selector, options, api = std::move(api)]() mutable {
    return connect_matching(selector, options, std::move(api));
  });
  auto result = co_await std::move(job);
  if (!result) co_return std::unexpected(UsbTransportError::worker(result.error().message));
  co_return std::move(*result);
}

// Takes the next queued item, which may be the reader's final error rather than a packet. Items
// queued before the end are still delivered; after them each call reports a closed connection.
boost::asio::awaitable<std::expected<protocol::AdbPacket, AdbTransportError>> UsbTransport::read_packet() {
  const AdbTransportError closed{AdbTransportError::ConnectionClosed{TransportOperation::Read}};
  // A limit beyond a century stands for none: its deadline may not fit.
  constexpr auto kNoLimit = std::chrono::hours(24 * 365 * 100);
  const bool limited = options_.read_timeout < kNoLimit;
  const auto deadline =
      std::chrono::steady_clock::now() +
      (limited ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.read_timeout)
               : std::chrono::steady_clock::duration::zero());
  auto reader = reader_;
  for (;;) {
    // The listener is made before the queue is examined. In the reverse order an item queued
    // between the look and the wait would notify nobody, and the read would sleep on.
    auto listener = reader->ready.listen();
    // An item is taken only here, right after a point where a caller's race
    // may still cancel this read, so an abandoned read has taken nothing.
    co_await tarno::kernel::cancellation_point();
    auto item = reader->packets.try_recv();
    if (item) co_return std::move(*item);
    if (item.error() == tarno::kernel::TryRecvError::disconnected) co_return std::unexpected(closed);
    if (!limited) {
      co_await listener.wait();
      continue;
    }
    // Measured against the one deadline in each round, so a wake without an item does not lengthen
    // the wait. Because woken starts as timed out, a passed deadline ends the read without
    // waiting, yet only after the queue was tried once.
    const auto left = deadline - std::chrono::steady_clock::now();
    std::expected<void, tarno::kernel::TimedOut> woken = std::unexpected(tarno::kernel::TimedOut{});
    if (left > std::chrono::steady_clock::duration::zero()) {
      auto waiting = tarno::kernel::with_timeout(left, listener.wait());
      woken = co_await std::move(waiting);
    }
    if (!woken)
      co_return std::unexpected(
          AdbTransportError{AdbTransportError::Timeout{TransportOperation::Read, options_.read_timeout}});
  }
}

namespace {

// Marks the lock poisoned when a job leaves it by an exception.
struct PoisonOnThrow {
  LockedConnection& locked;
  // The count is compared with its value at construction, so only a throw out of this scope marks
  // the lock. Ordinary error returns leave it unmarked.
  int exceptions = std::uncaught_exceptions();
  ~PoisonOnThrow() {
    if (std::uncaught_exceptions() > exceptions) locked.poisoned = true;
  }
};

}  // namespace

// The job owns a copy of the packet and a reference to the connection, so it does not depend on
// the caller's frame. Two results come back nested: the outer one fails if the job threw, the
// inner one is the write's own outcome.
boost::asio::awaitable<std::expected<void, AdbTransportError>> UsbTransport::write_packet(
    const protocol::AdbPacket& packet) {
  const auto timeout = options_.write_timeout;
  auto job = tarno::kernel::spawn_blocking(
      [connection = connection_, packet, timeout]() -> std::expected<void, AdbTransportError> {
        // Held for the whole packet, so the header and payload of two writes cannot interleave on
        // the endpoint.
        std::lock_guard lk(connection->mutex);
        if (connection->poisoned)
          return std::unexpected(
              map_failure(UsbTransportError{UsbTransportError::LockPoisoned{}}, TransportOperation::Write, timeout));
        // A write after close would reach released interfaces.
        if (connection->connection.closed)
          return std::unexpected(AdbTransportError{AdbTransportError::ConnectionClosed{TransportOperation::Write}});
        // Declared after the lock guard and so destroyed before it, which means the mark is set
        // while the mutex is still held.
        PoisonOnThrow guard{*connection};
        auto written = write_packet_blocking(connection->connection, packet, timeout);
        if (!written) return std::unexpected(map_failure(written.error(), TransportOperation::Write, timeout));
        return {};
      });
  auto result = co_await std::move(job);
  if (!result)
    co_return std::unexpected(AdbTransportError{
        AdbTransportError::Io{TransportOperation::Write, IoError{IoErrorKind::Other, result.error().message}}});
  co_return std::move(*result);
}

// Stops the reader, waits for it, then releases the interfaces, all within close_timeout. Joining
// comes first so that no transfer is running on an interface being released. A further call finds
// no thread and, once closed is set, returns success at once.
boost::asio::awaitable<std::expected<void, AdbTransportError>> UsbTransport::close() {
  reader_->stop.store(true, std::memory_order_seq_cst);
  reader_->packets.close();
  std::optional<std::thread> thread = std::move(reader_->thread);
  reader_->thread.reset();
  const auto limit = options_.close_timeout;
  auto job = tarno::kernel::spawn_blocking([connection = connection_, reader = reader_, thread = std::move(thread),
                                            limit]() mutable -> std::expected<void, AdbTransportError> {
    if (thread && thread->joinable()) {
      thread->join();
      if (reader->panicked.load())
        return std::unexpected(
            map_failure(UsbTransportError::worker("USB reader panicked"), TransportOperation::Close, limit));
    }
    std::lock_guard lk(connection->mutex);
    if (connection->poisoned)
      return std::unexpected(
          map_failure(UsbTransportError{UsbTransportError::LockPoisoned{}}, TransportOperation::Close, limit));
    auto& c = connection->connection;
    if (c.closed) return {};
    PoisonOnThrow guard{*connection};
    // The list is emptied before the releases, so no interface is released twice. If one fails,
    // closed stays false, and the next close() finds nothing to release and sets it.
    const auto claimed = std::exchange(c.claimed_interfaces, {});
    for (const int number : claimed) {
      if (const int rc = c.device->release(number); rc < 0)
        return std::unexpected(map_failure(UsbTransportError::usb(rc), TransportOperation::Close, limit));
    }
    c.closed = true;
    return {};
  });
  // Three results are nested here: the time-out, then a failure of the job itself, then the
  // outcome of the close.
  auto result = co_await tarno::kernel::with_timeout(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit), std::move(job));
  if (!result)
    co_return std::unexpected(AdbTransportError{AdbTransportError::Timeout{TransportOperation::Close, limit}});
  if (!*result)
    co_return std::unexpected(AdbTransportError{
        AdbTransportError::Io{TransportOperation::Close, IoError{IoErrorKind::Other, result->error().message}}});
  co_return std::move(**result);
}

}  // namespace keldaron::transport_usb
