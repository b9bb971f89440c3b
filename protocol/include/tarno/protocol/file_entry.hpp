#pragma once
// FileEntry: one directory entry of any file backend (local disk, SFTP,
// Android), as listings hand them out.
#include <cstdint>
#include <optional>
#include <string>

namespace tarno::protocol {

struct FileEntry {
  std::string name;  // one path component, never "." or ".."
  std::string path;  // the listed directory joined with `name`
  bool is_dir = false;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified;  // seconds since the Unix epoch
  std::optional<std::uint64_t> created;
  std::optional<std::uint32_t> permissions;  // file-type bits included
  bool is_symlink = false;

  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

}  // namespace tarno::protocol
