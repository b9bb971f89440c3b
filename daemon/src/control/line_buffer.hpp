#pragma once
// The bytes of one request line. A line up to kInline bytes lives in an
// ordinary string that the connection keeps from line to line; a longer one
// moves into an anonymous mapping of its own, reserved for the longest line
// the reader allows and unmapped as soon as the line is released. The
// allocator never sees the big ones, so huge lines, refused or not, leave
// nothing behind once they are gone.
#include <cstddef>
#include <string>
#include <string_view>

namespace tarno::daemon::control {

class LineBuffer {
 public:
  static constexpr std::size_t kInline = 64 * 1024;

  LineBuffer() = default;
  ~LineBuffer();
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  std::string_view view() const;
  std::size_t size() const { return mapped_ ? mapped_used_ : inline_.size(); }
  bool empty() const { return size() == 0; }
  // Whether the line has moved out of the inline string.
  bool mapped() const { return mapped_ != nullptr; }

  // Appends `n` bytes; the line never grows beyond `limit` bytes in total.
  // False when the mapping for a long line cannot be made.
  bool append(const char* bytes, std::size_t n, std::size_t limit);
  // Empties the line and gives a mapping back to the system.
  void release();

 private:
  std::string inline_;
  char* mapped_ = nullptr;
  std::size_t mapped_size_ = 0;
  std::size_t mapped_used_ = 0;
};

}  // namespace tarno::daemon::control
