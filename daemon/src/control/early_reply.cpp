#include <sys/socket.h>

#include "tarno/daemon/control.hpp"

namespace tarno::daemon::control {

namespace {

// A buffer that once held a huge line is not kept for the next one.
constexpr std::size_t kKeptLineCapacity = 1 << 20;

}  // namespace

std::uint64_t EarlyReply::begin() {
  std::lock_guard lock(mutex_);
  made_ = false;
  sent_ = 0;
  return ++request_;
}

void EarlyReply::send(std::uint64_t request, const protocol::Response& response) {
  std::lock_guard lock(mutex_);
  if (fd_ < 0 || request != request_ || made_) return;
  protocol::write_response_line(line_, response);
  put_out();
}

void EarlyReply::send_text(std::uint64_t request, const json::Value& id, std::string_view result_text) {
  std::lock_guard lock(mutex_);
  if (fd_ < 0 || request != request_ || made_) return;
  protocol::write_text_response_line(line_, id, result_text);
  put_out();
}

void EarlyReply::put_out() {
  made_ = true;
  // Never waits: a full socket leaves the rest to the connection, and a
  // failure shows again in its own write.
  const ssize_t n = ::send(fd_, line_.data(), line_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  sent_ = n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool EarlyReply::made() {
  std::lock_guard lock(mutex_);
  // No late send may change the line while the connection writes it.
  ++request_;
  return made_;
}

void EarlyReply::done() {
  std::lock_guard lock(mutex_);
  made_ = false;
  if (line_.capacity() > kKeptLineCapacity) line_ = std::string();
}

void EarlyReply::shut() {
  std::lock_guard lock(mutex_);
  fd_ = -1;
}

}  // namespace tarno::daemon::control
