#pragma once
// RwLock: a fair asynchronous readers-writer lock over no data.
//
// Requests are served in arrival order: readers that arrive after a waiting
// writer wait behind it, so a stream of readers cannot starve a writer, and
// consecutive readers hold the lock together. The place in the queue is taken
// when read() or write() is called. try_read() and try_write() fail while
// anybody waits, so they do not jump the queue either.
//
// Thread-safe. A cancelled read() or write() throws
// system_error(operation_aborted) and leaves nothing held.
#include "tarno/kernel/semaphore.hpp"

namespace tarno::kernel {

class ReadGuard {
 public:
  ReadGuard() = default;
  explicit operator bool() const { return static_cast<bool>(permit_); }
  void unlock() { permit_.release(); }

 private:
  friend class RwLock;
  explicit ReadGuard(Permit p) : permit_(std::move(p)) {}
  Permit permit_;
};

class WriteGuard {
 public:
  WriteGuard() = default;
  explicit operator bool() const { return static_cast<bool>(permit_); }
  void unlock() { permit_.release(); }

 private:
  friend class RwLock;
  explicit WriteGuard(Permit p) : permit_(std::move(p)) {}
  Permit permit_;
};

class RwLock {
 public:
  RwLock() : semaphore_(kMaxReaders) {}

  boost::asio::awaitable<ReadGuard> read();
  boost::asio::awaitable<WriteGuard> write();
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

 private:
  using Acquired = std::expected<Permit, SemaphoreClosed>;
  static boost::asio::awaitable<ReadGuard> read_locked(boost::asio::awaitable<Acquired> acquire);
  static boost::asio::awaitable<WriteGuard> write_locked(boost::asio::awaitable<Acquired> acquire);

  // A reader holds one permit, a writer all of them; the semaphore's FIFO
  // order is what makes the lock fair.
  static constexpr std::size_t kMaxReaders = std::size_t{1} << 30;
  Semaphore semaphore_;
};

}  // namespace tarno::kernel
