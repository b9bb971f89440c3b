#pragma once
// The plain values of the file-sync library: what a stat or listing tells of
// a device path (RemoteFile), how a transfer is done (TransferOptions, with
// the compression asked for), and TransferCancellation, the flag through
// which whoever started a transfer stops it.
#include "tarno/kernel/notify.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace keldaron::sync::model {

// A shared handle: copies refer to one state, which lives as long as its
// last copy. Once canceled it stays canceled. cancel() may be called from
// any thread, any number of times; it wakes every task waiting in
// cancelled() at once.
class TransferCancellation {
 public:
  TransferCancellation();

  void cancel() const;
  bool is_canceled() const;
  // Completes once the handle is canceled (at once when it already is). A
  // wait abandoned before then changes nothing.
  boost::asio::awaitable<void> cancelled() const;
  // As cancelled(), but a wait abandoned before the cancel returns false
  // instead of throwing, so that the race lost by every finished read costs
  // no exception. True once canceled.
  boost::asio::awaitable<bool> cancelled_quietly() const;

  bool same_state(const TransferCancellation& other) const { return state_ == other.state_; }

  // For an operation that stops itself at the cancel without a task waiting
  // for it: `hook` fires at the cancel (see Notify::Hook). False, attaching
  // nothing, when the handle is already canceled.
  bool attach(tarno::kernel::Notify::Hook& hook) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The caller's choice of compression for a version-2 transfer; the values
// are the wire's own order.
enum class SyncCompression : std::uint8_t { Auto = 0, None = 1, Brotli = 2, Lz4 = 3, Zstd = 4 };

using SystemTime = std::chrono::sys_seconds;

enum class RemoteFileKind { File, Directory, Symlink, Other };

// From the mode word's file-type bits (mode & 0xF000).
RemoteFileKind kind_of_mode(std::uint32_t mode);

struct RemoteFileDetails {
  std::optional<SystemTime> accessed;
  std::optional<SystemTime> changed;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t links = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;

  bool operator==(const RemoteFileDetails&) const = default;
};

struct RemoteFile {
  std::string name;
  std::string path;
  RemoteFileKind kind = RemoteFileKind::Other;
  std::uint32_t mode = 0;
  std::uint64_t size = 0;
  std::optional<SystemTime> modified;
  // Only for records of version-2 replies.
  std::optional<RemoteFileDetails> details;

  bool operator==(const RemoteFile&) const = default;
};

// Whole seconds since the epoch of the modification time; none when it has
// none or when it lies before the epoch.
std::optional<std::uint64_t> modified(const RemoteFile& file);

inline constexpr std::uint64_t kDefaultSizeLimit = 8ull * 1024 * 1024 * 1024;
inline constexpr std::uint32_t kDefaultMode = 0644;

struct TransferOptions {
  // The most bytes a pull may write; none: no limit. Pushes ignore it.
  std::optional<std::uint64_t> size_limit = kDefaultSizeLimit;
  TransferCancellation cancellation;
  // Permission bits a push gives the device file; pulls ignore it.
  std::uint32_t mode = kDefaultMode;
  SyncCompression compression = SyncCompression::Auto;
  // The size the device gave for the file, when the caller has it: a pull
  // gives the local file room for that much before it writes. Pushes ignore
  // it.
  std::optional<std::uint64_t> expected_size;
};

}  // namespace keldaron::sync::model

namespace keldaron::sync {
using model::RemoteFile;
using model::RemoteFileDetails;
using model::RemoteFileKind;
using model::SyncCompression;
using model::TransferCancellation;
using model::TransferOptions;
}  // namespace keldaron::sync
