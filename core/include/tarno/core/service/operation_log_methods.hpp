#pragma once
// The answers of the operation-log control methods, given the journal (or,
// for operation_log.recording, the session). The method table of the family
// wraps these; they read their own parameters from the request's params.
#include <expected>

#include "tarno/json/value.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::terminal {
class Session;
}

namespace tarno::core::operation_log {

class Journal;

namespace methods {

using Result = std::expected<json::Value, protocol::RpcError>;

inline constexpr std::uint64_t kMaxListLimit = 200;

// operation_log.list {limit?, before?}: a page of recordings, newest first,
// {entries, next_cursor}; next_cursor (null on the last page) is the
// `before` of the next page. Blocking.
Result list(Journal& journal, const json::Value& params);
// operation_log.get {id}: the recording's header. Blocking.
Result get(Journal& journal, const json::Value& params);
// operation_log.read {id, cursor?}: frames from `cursor` on, {events,
// cursor}; empty events at the end. Blocking.
Result read(Journal& journal, const json::Value& params);
// operation_log.recording {id, enabled?}: switches the recording of a
// terminal, {enabled}; without a boolean `enabled` it only reports.
Result recording(terminal::Session& session, const json::Value& params);
// Any other name under the family's prefix.
protocol::RpcError unknown_action();

}  // namespace methods
}  // namespace tarno::core::operation_log
