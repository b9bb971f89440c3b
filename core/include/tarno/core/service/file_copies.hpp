#pragma once
// Managed editing copies and copy-returns.
//
// The file_copies.* methods work on a daemon-owned working copy of a file
// of any target: download it through the transfer service, read and write
// it as text, and send it back only while the source still has the
// revision the copy was based on. Each return is a copy-return: an upload
// named by an operation id with a durable receipt in the store (kind
// "copy_receipts", at most 4,096), so that its outcome can be asked for by
// the id after a restart. Ids are reserved in the namespace of the copy
// epoch ("return:<epoch>:<uuid>"); a rotation retires every receipt by
// starting a new epoch.
//
// Locks, always taken in this order: the copy's gate ("managed-copy:" and
// the copy id), the operation's gate ("copy-id:" and the operation id),
// Core::copy_receipts_lock (admission, reservation and rotation), then
// briefly the live transfer map. A return task holds its queue slot from
// admission to its end, and a run permit and the destination's file gate
// ("file-copy:" target ":" path) while it uploads.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tarno/core/managed_copies/record.hpp"
#include "tarno/json/value.hpp"
#include "tarno/protocol/grant.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::service {
class Core;
}

namespace tarno::core::service::file_copies {

using Answer = std::expected<json::Value, protocol::RpcError>;

inline constexpr std::string_view kReceiptKind = "copy_receipts";
inline constexpr std::string_view kEpochKind = "copy_epoch";
inline constexpr std::uint64_t kMaxReceipts = 4'096;

// An agent's call: its grant and the bearer token it called with.
struct AgentCaller {
  protocol::Grant grant;
  std::string token;
};

// The desktop's entry of every file_copies.* method.
boost::asio::awaitable<Answer> managed_copy(Core& core, std::string method, json::Value params);
// Every file_copies.* method, for the desktop (no caller) or an agent,
// whose copies are its own and confined to its grant.
boost::asio::awaitable<Answer> managed_copy_access(Core& core, std::string method, json::Value params,
                                                   std::optional<AgentCaller> caller);

// Whether an agent sees the copy in its list: its own, on a target its
// grant allows, under one of its roots or admitted by one that still is.
bool copy_path_visible(const managed_copies::ManagedCopy& copy, const protocol::Grant& grant, std::string_view token);

// files.return_copy.start: admits a copy-return (FileReturnStart params)
// or answers the one its id already names; {"id"}.
boost::asio::awaitable<Answer> start_copy_return(Core& core, json::Value params);
// files.return_copy.rotate with that name, files.return_copy.reserve with
// any other.
boost::asio::awaitable<Answer> copy_receipt_lifecycle(Core& core, std::string method, json::Value params);
// transfers.get: a live transfer's status, else a copy receipt's, marked
// unknown when the runtime that wrote it ended before its outcome.
boost::asio::awaitable<Answer> copy_transfer_status(Core& core, json::Value params);

// For a test in process: called at the start of every copy-return's
// upload, where what it throws ends that upload; null removes it.
using UploadFault = void (*)();
void fault_copy_return_uploads_for_testing(UploadFault fault);

// The text a receipt left by an ended runtime reports.
inline constexpr std::string_view kPreviousRuntime =
    "The previous runtime ended before a durable result. Verify destination contents before starting another "
    "operation.";

}  // namespace tarno::core::service::file_copies
