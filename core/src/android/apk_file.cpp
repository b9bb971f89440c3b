// The APK reader's way in from a path: the copy engine's open, which
// refuses links and anything but a regular file, then libzip on the
// descriptor.
#include <unistd.h>

#include <cstdio>

#include "android/apk_archive.hpp"
#include "tarno/core/android/apk.hpp"
#include "tarno/core/files/transfer.hpp"

namespace tarno::core::android::apk {

using protocol::Error;

std::expected<std::string, Error> package_name(std::string_view path) {
  auto fd = files::open_transfer_file(path, false);
  if (!fd) return std::unexpected(std::move(fd.error()));
  // From here each step owns the descriptor through what it was handed to.
  FILE* file = ::fdopen(*fd, "rb");
  if (!file) {
    ::close(*fd);
    return std::unexpected(Error(std::string(kNotAnArchive)));
  }
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_filep_create(file, 0, -1, &error);
  zip_error_fini(&error);
  if (!source) {
    std::fclose(file);
    return std::unexpected(Error(std::string(kNotAnArchive)));
  }
  return open_source(source);
}

}  // namespace tarno::core::android::apk
