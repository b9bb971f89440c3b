#include "token_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "tarno/platform/files.hpp"
#include "tarno/platform/random.hpp"

namespace tarno::core::service::tokens {

std::string make_token() { return platform::uuid_v4_string() + platform::uuid_v4_string(); }

bool well_formed(std::string_view text) {
  if (text.size() != kTokenLength) return false;
  for (std::string_view half : {text.substr(0, 36), text.substr(36)}) {
    const auto uuid = platform::parse_uuid(half);
    if (!uuid || platform::format_uuid(*uuid) != half) return false;
  }
  return true;
}

std::string temporary_name() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::array<std::uint8_t, 6> bytes{};
  platform::random_bytes(bytes);
  std::string name = ".tmp";
  for (auto b : bytes) name.push_back(kAlphabet[b % kAlphabet.size()]);
  return name;
}

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<void, std::error_code> write_new(const std::filesystem::path& path, std::string_view bytes,
                                               std::string_view temp_name, mode_t mode) {
  const auto temp = path.parent_path() / std::filesystem::path(std::string(temp_name));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(last_error());
  auto fail = [&](std::error_code error) -> std::expected<void, std::error_code> {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return std::unexpected(error);
  };
  // The mode given at creation is narrowed by the umask; set it exactly.
  if (::fchmod(fd, mode) != 0) {
    const auto error = last_error();
    ::close(fd);
    return fail(error);
  }
  if (auto written = write_all(fd, bytes); !written) {
    ::close(fd);
    return fail(written.error());
  }
  if (auto synced = platform::fsync_file(fd); !synced) {
    ::close(fd);
    return fail(synced.error());
  }
  if (::close(fd) != 0) return fail(last_error());
  if (auto moved = platform::rename_new(temp, path); !moved) return fail(moved.error());
  return {};
}

}  // namespace tarno::core::service::tokens
