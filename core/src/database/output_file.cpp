/*
 * Writes a newly created file through a small memory buffer and keeps the number of bytes
 * accepted. write() fills the buffer, flush() empties it through put(), and sync() does both that
 * and an fsync. The destructor flushes too but drops the result, so call sync() to learn whether
 * the data arrived.
 */
#include "tarno/core/database/output_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tarno::core::database {
namespace {

constexpr std::size_t kBuffer = 8192;

// Use it directly after the failed call, before anything else can change errno.
std::unexpected<std::error_code> last_error() {
  return std::unexpected(std::error_code(errno, std::generic_category()));
}

}  // namespace

// O_EXCL makes an existing name an error, so success means this call created the file.
std::expected<OutputFile, std::error_code> OutputFile::create(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return last_error();
  OutputFile file(fd);
  file.buffer_.reserve(kBuffer);
  return file;
}

// The source is left with -1, so only one object closes the descriptor.
OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)), total_(other.total_) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      (void)flush();
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    total_ = other.total_;
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (fd_ < 0) return;
  (void)flush();
  ::close(fd_);
}

// write() may accept only part of the data, so the loop continues from the first unwritten byte.
std::expected<void, std::error_code> OutputFile::put(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// With 8,000 bytes buffered, 300 more exceed 8,192: the 8,000 are flushed first, which keeps the
// order, and the 300 are buffered. A piece of 8,192 or more then skips the buffer.
std::expected<void, std::error_code> OutputFile::write(std::string_view bytes) {
  total_ += bytes.size();
  if (buffer_.size() + bytes.size() <= kBuffer) {
    buffer_.append(bytes);
    return {};
  }
  if (auto flushed = flush(); !flushed) return flushed;
  if (bytes.size() >= kBuffer) return put(bytes);
  buffer_.append(bytes);
  return {};
}

std::expected<void, std::error_code> OutputFile::flush() {
  if (buffer_.empty()) return {};
  auto done = put(buffer_);
  // Cleared even after a failure, so the destructor does not write the same bytes a second time.
  buffer_.clear();
  return done;
}

std::expected<void, std::error_code> OutputFile::sync() {
  if (auto flushed = flush(); !flushed) return flushed;
  if (::fsync(fd_) != 0) return last_error();
  return {};
}

}  // namespace tarno::core::database
