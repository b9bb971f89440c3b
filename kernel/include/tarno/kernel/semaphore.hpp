#pragma once
// Semaphore: an asynchronous counting semaphore, first come first served.
//
// Waiters are served strictly in the order of their calls to acquire(): the
// place in the queue is taken by the call, before the result is awaited (a
// result never awaited gives its place or permits back when destroyed). A
// waiter is never overtaken by a later acquire(), try_acquire() fails while
// anybody waits, and a waiter asking for many permits holds back the smaller
// requests behind it. A cancelled acquire() leaves the queue and takes no
// permit with it, even when permits were granted to it at the moment it was
// cancelled. After close(), waiters and later acquires fail with
// SemaphoreClosed; permits held keep working and are returned as usual.
//
// Thread-safe. A cancelled acquire() throws
// boost::system::system_error(operation_aborted), as Asio operations do.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

namespace tarno::kernel {

namespace detail {
class Waiter;
struct SemaphoreState;
}  // namespace detail

struct SemaphoreClosed {
  std::string_view message() const { return "the semaphore is closed"; }
};

// Permits held; they go back to the semaphore when the Permit is destroyed.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& other) noexcept;
  Permit& operator=(Permit&& other) noexcept;
  ~Permit();

  std::size_t count() const { return count_; }
  explicit operator bool() const { return count_ != 0; }

  // Returns the permits now.
  void release();
  // Drops the permits without returning them: the semaphore has that many fewer.
  void forget();

 private:
  friend class Semaphore;
  Permit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count);
  std::shared_ptr<detail::SemaphoreState> state_;
  std::size_t count_ = 0;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  ~Semaphore();  // closes
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  boost::asio::awaitable<std::expected<Permit, SemaphoreClosed>> acquire() { return acquire_many(1); }
  boost::asio::awaitable<std::expected<Permit, SemaphoreClosed>> acquire_many(std::size_t n);
  std::optional<Permit> try_acquire() { return try_acquire_many(1); }
  std::optional<Permit> try_acquire_many(std::size_t n);

  std::size_t available() const;
  void add_permits(std::size_t n);
  void close();
  bool is_closed() const;

 private:
  static boost::asio::awaitable<std::expected<Permit, SemaphoreClosed>> wait_for_permits(
      std::shared_ptr<detail::SemaphoreState> state, std::shared_ptr<detail::Waiter> w);
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace tarno::kernel
