/*
 * Hands a descriptor from owner to owner by way of release(), which leaves -1 behind, and reset(),
 * which closes the old one first; negative values count as empty, so a moved-from handle closes
 * nothing.
 */
#pragma once
// UniqueFd: sole owner of a file descriptor, closed on destruction.
#include <unistd.h>

#include <utility>

namespace tarno::kernel {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace tarno::kernel
