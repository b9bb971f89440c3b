#pragma once
// The bytes of one request line. A line up to kInline bytes lives in an
// ordinary string that the connection keeps from line to line; a longer one
// moves into an anonymous mapping, reserved for the longest line the reader
// allows. The mapping stays from one long line to the next, so that a client
// sending big lines pays for its pages once, but it keeps at most kKept
// bytes of touched pages between lines, and drop() gives it back whole when
// the connection idles or ends. The allocator never sees the big lines, so
// huge lines, refused or not, leave nothing behind in the heap.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tarno::daemon::control {

class LineBuffer {
 public:
  static constexpr std::size_t kInline = 64 * 1024;
  static constexpr std::size_t kKept = 2 * 1024 * 1024;

  LineBuffer() = default;
  ~LineBuffer();
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  std::string_view view() const;
  std::size_t size() const { return borrowed_.data() ? borrowed_.size() : long_ ? mapped_used_ : inline_.size(); }
  bool empty() const { return size() == 0; }
  // Whether the line has moved out of the inline string.
  bool mapped() const { return long_; }
  // Whether a mapping is held, for this line or kept from an earlier one.
  bool holds_mapping() const { return mapped_ != nullptr; }

  // Appends `n` bytes; the line never grows beyond `limit` bytes in total.
  // False when the mapping for a long line cannot be made.
  bool append(const char* bytes, std::size_t n, std::size_t limit);
  // Makes an empty line the `n` bytes at `bytes` without a copy. They stay
  // the reader's and must stay as they are until the line is released.
  void borrow(const char* bytes, std::size_t n) { borrowed_ = std::string_view(bytes, n); }

  // For a line already in the mapping: the room after its bytes, up to
  // `limit` bytes of line in total, to be filled in place and then
  // committed with grow().
  std::span<char> spare(std::size_t limit);
  void grow(std::size_t n) { mapped_used_ += n; }

  // Empties the line; a mapping is kept, with at most kKept bytes of it
  // still backed by memory.
  void release();
  // Empties the line and gives its memory back, the mapping to the system.
  void drop();

 private:
  std::string inline_;
  std::string_view borrowed_;  // a whole line left where the reader read it
  char* mapped_ = nullptr;
  std::size_t mapped_size_ = 0;
  std::size_t mapped_used_ = 0;
  std::size_t touched_ = 0;  // bytes of the mapping written since it was last trimmed
  bool long_ = false;        // the current line lives in the mapping
};

}  // namespace tarno::daemon::control
