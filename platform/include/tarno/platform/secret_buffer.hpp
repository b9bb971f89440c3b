#pragma once
// Bytes of a secret (a password, a private key, a token) that are wiped from
// memory when the buffer is dropped. The storage never moves once allocated,
// so no stale copy is left behind by growth or by a moved-from small-string
// buffer; copies are separate allocations, each wiped on its own.
#include <cstddef>
#include <memory>
#include <string_view>

namespace tarno::platform {

class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(std::string_view bytes);
  SecretBuffer(const SecretBuffer& other);
  SecretBuffer& operator=(const SecretBuffer& other);
  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  ~SecretBuffer();

  const char* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {bytes_.get(), size_}; }

  // Wipes and releases the bytes now rather than at destruction.
  void clear();

  friend bool operator==(const SecretBuffer& a, const SecretBuffer& b) { return a.view() == b.view(); }
  friend bool operator==(const SecretBuffer& a, std::string_view b) { return a.view() == b; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
};

// Overwrites memory in a way the optimiser may not remove.
void secure_wipe(void* data, std::size_t size);

}  // namespace tarno::platform
