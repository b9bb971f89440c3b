/*
 * Answers the requests on terminal recordings: paging through the journal's entries, fetching one,
 * reading its events, and switching the recorder of a live session. The first three turn params
 * into journal calls and journal errors into RPC errors; the last touches only the session. Both
 * list and read hand back a cursor that the client sends with its next request.
 */
#include "tarno/core/service/operation_log_methods.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "rpc/dispatch.hpp"
#include "tarno/core/operation_log/journal.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/terminal/session.hpp"

namespace tarno::core::operation_log::methods {
namespace {

using protocol::RpcError;
using service::dispatch::member;
using service::dispatch::unsigned_param;

}  // namespace

Result list(Journal& journal, const json::Value& params) {
  // A limit of 0 is raised to 1, so a page always has room for an entry to build the next cursor
  // from.
  const std::uint64_t limit =
      std::clamp<std::uint64_t>(unsigned_param(params, "limit").value_or(kMaxListLimit), 1, kMaxListLimit);
  std::optional<ListCursor> before;
  // Null means the first page; anything else must parse as a cursor, or the call is refused rather
  // than restarted from the top.
  if (const json::Value& given = member(params, "before"); !given.is_null()) {
    auto cursor = json::read<ListCursor>(given);
    if (!cursor) return std::unexpected(RpcError("invalid_input", "Invalid recording list cursor."));
    before = std::move(*cursor);
  }
  // The extra entry only shows whether more follow. With a limit of 2, three entries are cut to
  // two and give a cursor; two entries give a null one.
  auto entries = journal.page(before, limit + 1);
  if (!entries) return std::unexpected(service::failure(entries.error()));
  json::Value next = nullptr;
  if (entries->size() > limit) {
    entries->resize(limit);
    // Taken after the cut, so it names the last entry sent, not the extra one.
    next = json::to_value(ListCursor::from(entries->back()));
  }
  return json::Value{{"entries", json::to_value(*entries)}, {"next_cursor", std::move(next)}};
}

Result get(Journal& journal, const json::Value& params) {
  auto id = service::string(params, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto entry = journal.entry(*id);
  if (!entry) return std::unexpected(service::failure(entry.error()));
  // The outer result is the journal's failure, the inner one an id without an entry.
  if (!*entry) return std::unexpected(RpcError("not_found", "The operation recording is unavailable."));
  return json::to_value(**entry);
}

Result read(Journal& journal, const json::Value& params) {
  auto id = service::string(params, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto page = journal.read(*id, unsigned_param(params, "cursor").value_or(0));
  if (!page) return std::unexpected(service::failure(page.error()));
  return json::Value{{"events", wire_events(page->frames)}, {"cursor", page->cursor}};
}

Result recording(terminal::Session& session, const json::Value& params) {
  const RpcError ended = RpcError::localized("disconnected", "ui.terminal.ended.03b770b7");
  // A session of another kind and one without a recorder get the same answer.
  if (session.info.lock()->kind != protocol::SessionKind::terminal) return std::unexpected(ended);
  // Held to the end, so the reported state is read under the same lock as the change.
  auto recorder = session.recorder.lock();
  if (!*recorder) return std::unexpected(ended);
  // Without a boolean the call changes nothing and just reports the state.
  if (const json::Value& enabled = member(params, "enabled"); enabled.is_boolean())
    (*recorder)->set_enabled(enabled.get<bool>());
  return json::Value{{"enabled", (*recorder)->enabled()}};
}

RpcError unknown_action() { return RpcError("method_not_found", "Unknown operation log action."); }

}  // namespace tarno::core::operation_log::methods
