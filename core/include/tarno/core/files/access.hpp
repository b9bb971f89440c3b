#pragma once
// FileAccess: the files of one target (the local disk, an SFTP server
// reached over a saved host's connection, or an Android device) behind one
// set of operations. The value is cheap to copy; copies share the backend,
// and a copy held by a task keeps the SFTP view alive until it is dropped.
//
// Every operation dispatches on the backend: a local path is expanded ("~"
// and "~/") and worked on in one closure on the blocking pool; an SFTP path
// is sent as given. Errors are protocol::Error values that the RPC layer
// turns into RpcErrors with service::failure; an RpcError made inside (such
// as text_limit or not_text) travels unchanged.
//
// open_read and create_new hand out byte streams, the form in which a copy
// reads one backend and writes another.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarno/core/files/text_content.hpp"
#include "tarno/protocol/error.hpp"
#include "tarno/protocol/file_entry.hpp"

namespace tarno::core::sftp {
class RemoteFiles;
}

namespace tarno::core::files {

template <class T>
using Result = std::expected<T, protocol::Error>;
template <class T>
using Task = boost::asio::awaitable<Result<T>>;

// The Android backend of one device (android.hpp).
struct AndroidFiles;

inline constexpr std::size_t kMaxListing = 10'000;

struct PathKind {
  bool is_dir = false;
  bool link_or_special = false;  // neither a regular file nor a directory; links never followed
  std::uint64_t size = 0;
  friend bool operator==(const PathKind&, const PathKind&) = default;
};

struct TransferMetadata {
  bool is_dir = false;
  bool link_or_special = false;
  std::uint64_t size = 0;
  std::optional<std::uint32_t> mtime;  // absent when unknown or outside 32 bits
  friend bool operator==(const TransferMetadata&, const TransferMetadata&) = default;
};

// The attribute set of SFTP version 3.
struct FileAttrs {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::optional<std::string> user;
  std::optional<std::string> group;
  std::optional<std::uint32_t> permissions;
  std::optional<std::uint32_t> atime;
  std::optional<std::uint32_t> mtime;
  friend bool operator==(const FileAttrs&, const FileAttrs&) = default;
};

struct TextDocument {
  std::string text;
  std::string revision;
  text_content::TextEncoding encoding = text_content::TextEncoding::Utf8;
};

// A file open for reading as a byte stream.
class FileReader {
 public:
  virtual ~FileReader() = default;
  // Up to buffer.size() bytes; 0 at the end of the file.
  virtual Task<std::size_t> read(std::span<char> buffer) = 0;
  // Releases the file; never fails. Dropping the reader releases it too.
  virtual boost::asio::awaitable<void> close() = 0;
};

// A new file open for writing as a byte stream.
class FileWriter {
 public:
  virtual ~FileWriter() = default;
  // Takes all of `bytes`; a remote writer may still be sending them.
  virtual Task<void> write(std::string_view bytes) = 0;
  // Takes the `size` bytes of `buffer` from `offset`, and the buffer with
  // them: a writer that hands its bytes to another thread then needs no
  // copy of its own.
  virtual Task<void> write_buffer(std::string buffer, std::size_t offset, std::size_t size);
  // Returns once everything written so far is on the backend (the local
  // file flushed to disk, every remote WRITE acknowledged).
  virtual Task<void> flush() = 0;
  // flush, then close; the writer takes nothing afterwards. Dropping a
  // writer without it closes the file without waiting.
  virtual Task<void> shutdown() = 0;
  // shutdown, with the permission bits and both times of `attributes` set
  // on the open file after its last bytes; true once they are set, false
  // when this writer only shut down and leaves them to the caller (the
  // default, and a remote file without both times). A remote writer sends
  // them in the flight of its last WRITEs and CLOSE, where setting them by
  // path after the close takes a round trip of its own; a failure to set
  // them is told after the WRITEs'.
  virtual Task<bool> shutdown_setting(const FileAttrs& attributes);
};

class FileAccess {
 public:
  static FileAccess local();
  static FileAccess remote(std::shared_ptr<sftp::RemoteFiles> files);
  static FileAccess android(std::shared_ptr<AndroidFiles> files);

  bool is_local() const { return backend_.index() == 0; }
  // The SFTP view, null on other backends.
  const std::shared_ptr<sftp::RemoteFiles>& remote_files() const;
  // The device backend, null on other backends.
  const std::shared_ptr<AndroidFiles>& android_files() const;
  bool is_android() const { return backend_.index() == 2; }

  // ---- Queries ----
  // Local and Android: lstat (a dangling link exists); SFTP: STAT (it
  // does not).
  Task<bool> exists(std::string path) const;
  Task<PathKind> kind(std::string path) const;
  Task<TransferMetadata> transfer_metadata(std::string path) const;
  // Links followed. Local permissions carry the lowest nine bits only.
  Task<FileAttrs> attributes(std::string path) const;

  // ---- Listing and paths ----
  // Every entry (at most 10,000), directories first, then by lower-cased
  // name, then by name.
  Task<std::vector<protocol::FileEntry>> list(std::string path) const;
  Task<std::string> canonicalize(std::string path) const;

  // ---- Mutations: none recursive, none replacing ----
  Task<void> mkdir(std::string path) const;
  Task<void> chmod(std::string path, std::uint32_t mode) const;
  Task<void> rename(std::string from, std::string to) const;
  Task<void> remove(std::string path, bool is_dir) const;

  // ---- Text documents and revisions ----
  Task<std::string> read_text_bytes(std::string path) const;
  Task<TextDocument> read_text_document(std::string path) const;
  // The revision of the bytes written.
  Task<std::string> write_text(std::string path, std::string text, std::optional<std::string> revision,
                               bool create_only) const;
  Task<std::string> binary_revision_limited(std::string path, std::optional<std::uint64_t> budget) const;
  Task<std::string> binary_revision(std::string path) const { return binary_revision_limited(std::move(path), {}); }

  // ---- Byte streams ----
  // A regular file for reading. Local: no symbolic link in any component.
  // SFTP: a final link is refused (LSTAT), then OPEN with READ; with
  // `size_hint` no more reads are kept in flight than the file needs.
  // Android: the file pulled whole into a local copy first, `size_hint`
  // bytes at most.
  Task<std::unique_ptr<FileReader>> open_read(std::string path, std::optional<std::uint64_t> size_hint = {}) const;
  // A file that must not exist yet. Local: created exclusively with
  // `mode` (0600 when none), no link in any component; SFTP: OPEN with
  // WRITE, CREAT and EXCL, with `mode` as its permissions when given.
  // Android: staged locally, pushed by shutdown() with `mode` masked with
  // 0777 (0644 when none).
  Task<std::unique_ptr<FileWriter>> create_new(std::string path, std::optional<std::uint32_t> mode = {}) const;

 private:
  struct Local {};
  std::variant<Local, std::shared_ptr<sftp::RemoteFiles>, std::shared_ptr<AndroidFiles>> backend_;
};

// Sorts a listing in place for display.
void sort_entries(std::vector<protocol::FileEntry>& entries);
// The full, locale-independent lower-case mapping of UTF-8 text.
std::string lower_case(std::string_view text);
// The whole local listing of a directory (already expanded), unsorted.
// Blocking.
Result<std::vector<protocol::FileEntry>> list_local(const std::string& path);

}  // namespace tarno::core::files
