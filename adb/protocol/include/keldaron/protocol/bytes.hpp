#pragma once
// Bytes: a shared, immutable byte buffer. Copying a Bytes shares the storage,
// so a packet payload travels from the link to a stream's reader (and from a
// writer to the link) without being copied.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace keldaron::protocol {

class Bytes {
 public:
  Bytes() = default;
  // Takes the vector's storage.
  explicit Bytes(std::vector<std::uint8_t> bytes)
      : storage_(bytes.empty() ? nullptr : std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))) {}
  static Bytes copy(std::span<const std::uint8_t> bytes) { return Bytes(std::vector(bytes.begin(), bytes.end())); }
  static Bytes copy(std::string_view text) {
    return copy(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

  const std::uint8_t* data() const { return storage_ ? storage_->data() : nullptr; }
  std::size_t size() const { return storage_ ? storage_->size() : 0; }
  bool empty() const { return size() == 0; }
  std::span<const std::uint8_t> span() const { return {data(), size()}; }
  std::string_view text() const { return {reinterpret_cast<const char*>(data()), size()}; }
  // Whether both share one storage (or are both empty).
  bool shares(const Bytes& other) const { return storage_ == other.storage_; }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.size() == b.size() && std::equal(a.span().begin(), a.span().end(), b.span().begin());
  }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> storage_;
};

}  // namespace keldaron::protocol
