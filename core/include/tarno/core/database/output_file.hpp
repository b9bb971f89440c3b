#pragma once
// A file written through an 8,192-byte buffer, counting the bytes it took.
// Created new (never over an existing file) with mode 0600. Blocking.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tarno::core::database {

class OutputFile {
 public:
  static std::expected<OutputFile, std::error_code> create(const std::filesystem::path& path);
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  // Flushes what it holds, ignoring errors, and closes.
  ~OutputFile();

  std::expected<void, std::error_code> write(std::string_view bytes);
  std::expected<void, std::error_code> flush();
  std::expected<void, std::error_code> sync();
  std::uint64_t total() const { return total_; }
  int fd() const { return fd_; }

 private:
  explicit OutputFile(int fd) : fd_(fd) {}
  std::expected<void, std::error_code> put(std::string_view bytes);
  int fd_ = -1;
  std::string buffer_;
  std::uint64_t total_ = 0;
};

}  // namespace tarno::core::database
