#pragma once
// Guarded<T>: a value behind a blocking mutex of its own, held only for
// memory work and never across a suspension point.
//
//   session.info.lock()->cwd = "/tmp";          // lock for one expression
//   { auto info = session.info.lock(); … }      // or for a block
//   auto copy = session.info.copy();
#include <mutex>
#include <utility>

namespace tarno::core::terminal {

template <class T>
class Guarded {
 public:
  class Ref {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    void unlock() { lock_.unlock(); }

   private:
    friend class Guarded;
    Ref(std::mutex& m, T& v) : lock_(m), value_(&v) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guarded() = default;
  template <class... A>
  explicit Guarded(std::in_place_t, A&&... args) : value_(std::forward<A>(args)...) {}

  Ref lock() { return Ref(mutex_, value_); }
  T copy() const {
    std::lock_guard lk(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace tarno::core::terminal
