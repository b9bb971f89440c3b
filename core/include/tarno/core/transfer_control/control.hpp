#pragma once
// The live record of one transfer and its control block.
//
// TransferInfo is what clients see of a running transfer; the copy engine
// writes its progress members, the transfer service the rest. It lives
// behind a plain mutex (LiveInfo) that is held only for single reads and
// updates, never across a wait.
//
// TransferControl lets a running copy stop at a conflict: choose() parks
// the question in the record, gives the run permit back while it waits,
// and continues with the decision that resolve() records from the RPC
// side. Lock order: the decision state before the record's mutex; the
// permit slot alone.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tarno/kernel/cancellation_token.hpp"
#include "tarno/kernel/notify.hpp"
#include "tarno/kernel/semaphore.hpp"
#include "tarno/protocol/error.hpp"
#include "tarno/protocol/localization.hpp"
#include "tarno/protocol/transfer_start.hpp"

namespace tarno::protocol {
struct RpcError;
}
namespace tarno::core::events {
class ResourceEvents;
}

namespace tarno::core::transfer_control {

using protocol::FileConflictPolicy;
using protocol::parse_policy;
using protocol::policy_name;
using protocol::TreeOptions;

// A single file name: not "." or "..", at most 255 bytes of UTF-8, with no
// slash, backslash or control character.
bool valid_file_name(std::string_view name);

struct TransferConflict {
  std::uint64_t version = 0;
  std::string path;              // relative to the copied tree
  std::string source_kind;       // "file", "directory" or "link_or_special"
  std::string destination_kind;  // the same words
  friend bool operator==(const TransferConflict&, const TransferConflict&) = default;
};

struct TransferProgress {
  std::string phase;
  std::string current_path;
  std::uint64_t files_total = 0;
  std::uint64_t directories_total = 0;
  std::uint64_t items_completed = 0;
  std::uint64_t items_skipped = 0;
  bool total_known = false;
  bool content_committed = false;
  bool partial_written = false;
  std::optional<std::string> cleanup_warning;
  std::optional<TransferConflict> pending_conflict;
  // Written by the transfer service when the transfer ends.
  std::optional<protocol::localization::LocalizedMessage> error_message;
  std::optional<protocol::localization::LocalizedMessage> cleanup_message;
  std::uint64_t items_failed = 0;
  std::optional<std::string> error_code;
  std::optional<std::string> error_path;
};

struct TransferInfo {
  std::string id;
  std::string target;
  std::string source;
  std::string destination;
  std::string direction;
  std::string state;
  std::uint64_t total = 0;  // bytes to copy
  std::uint64_t bytes = 0;  // bytes written so far by the whole transfer
  TransferProgress progress;
  std::optional<std::string> source_target;  // a copy's source endpoint
  std::optional<std::string> error;          // what ended an uncommitted transfer
};

// A TransferInfo behind its mutex.
class LiveInfo {
 public:
  LiveInfo() = default;
  explicit LiveInfo(TransferInfo info) : info_(std::move(info)) {}
  // Runs `f` on the record with the mutex held; `f` must not wait.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(info_);
  }
  TransferInfo snapshot() {
    std::lock_guard lock(mutex_);
    return info_;
  }

 private:
  std::mutex mutex_;
  TransferInfo info_;
};

struct Decision {
  FileConflictPolicy choice = FileConflictPolicy::overwrite;
  std::optional<std::string> name;
};

struct DecisionState {
  std::optional<Decision> decision;
  std::uint64_t version = 0;
  std::optional<FileConflictPolicy> directory_choice;
};

class TransferControl {
 public:
  TransferControl(std::shared_ptr<LiveInfo> info, kernel::CancellationToken cancel,
                  std::shared_ptr<kernel::Semaphore> semaphore, std::shared_ptr<events::ResourceEvents> events);

  const std::shared_ptr<LiveInfo>& info() const { return info_; }
  const kernel::CancellationToken& cancel() const { return cancel_; }
  // Whether a run permit is held now.
  bool holds_permit();

  // Waits for a run permit or the cancellation, whichever comes first.
  boost::asio::awaitable<std::expected<void, protocol::Error>> acquire();
  // Gives back the run permit held now, if any.
  void release_permit();
  // Parks a conflict of `path` until resolve() answers it (or answers at
  // once from an earlier "directory" decision for two files).
  boost::asio::awaitable<std::expected<Decision, protocol::Error>> choose(std::string path, std::string source_kind,
                                                                          std::string destination_kind);
  // Records the user's answer to the parked conflict `version`.
  std::expected<void, protocol::RpcError> resolve(std::uint64_t version, std::string_view choice,
                                                  std::optional<std::string> name, std::string_view scope);

 private:
  std::shared_ptr<LiveInfo> info_;
  kernel::CancellationToken cancel_;
  std::shared_ptr<kernel::Semaphore> semaphore_;
  std::mutex permit_mutex_;
  kernel::Permit permit_;
  std::shared_ptr<events::ResourceEvents> events_;
  std::mutex decision_mutex_;
  DecisionState decision_state_;
  kernel::Notify notify_;
};

}  // namespace tarno::core::transfer_control
