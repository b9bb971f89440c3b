/*
 * Holds secret bytes in a heap buffer it owns and wipes them before the memory is released.
 * Destruction and move assignment both go through clear(), and copies are separate buffers with
 * their own wipe.
 */
#include "tarno/platform/secret_buffer.hpp"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>

namespace tarno::platform {

// OPENSSL_cleanse is used because a plain memset before a free may be optimized away.
void secure_wipe(void* data, std::size_t size) {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

SecretBuffer::SecretBuffer(std::string_view bytes) : size_(bytes.size()) {
  if (size_ != 0) {
    bytes_ = std::make_unique_for_overwrite<char[]>(size_);
    std::memcpy(bytes_.get(), bytes.data(), size_);
  }
}

SecretBuffer::SecretBuffer(const SecretBuffer& other) : SecretBuffer(other.view()) {}

SecretBuffer& SecretBuffer::operator=(const SecretBuffer& other) {
  // Copies first, then moves, so a failed allocation leaves the old value intact.
  if (this != &other) *this = SecretBuffer(other);
  return *this;
}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    clear();
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SecretBuffer::~SecretBuffer() { clear(); }

void SecretBuffer::clear() {
  // Must precede reset(), which frees the bytes.
  secure_wipe(bytes_.get(), size_);
  bytes_.reset();
  size_ = 0;
}

}  // namespace tarno::platform
