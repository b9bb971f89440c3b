// operation_log.*: the desktop's view of the terminal recordings.
#include <nlohmann/json.hpp>

#include "rpc/dispatch.hpp"
#include "tarno/core/service/operation_log_methods.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/terminal/registry.hpp"

namespace tarno::core::service::dispatch {
namespace {

namespace methods = operation_log::methods;
using protocol::RpcError;

// These three pass on only the core's journal and the params, so the methods behind them need to
// know nothing of Core or Call.
Result list(const Call& call, const json::Value& params) { return methods::list(*call.core->operation_log, params); }
Result get(const Call& call, const json::Value& params) { return methods::get(*call.core->operation_log, params); }
Result read(const Call& call, const json::Value& params) { return methods::read(*call.core->operation_log, params); }

// Unlike its neighbours this works on a live session, not on the journal: the id must name one the
// registry still holds. A missing or invalid id is refused with the error of the param reader,
// before the lookup.
Result recording(const Call& call, const json::Value& params) {
  auto id = service::string(params, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto session = call.core->sessions->find(*id);
  if (!session) return std::unexpected(RpcError::localized("operation_failed", "core.session.not.found.61e31bc0"));
  return methods::recording(*session, params);
}

// Answers whatever the prefix entry catches, so a mistyped action gets this area's own error.
Result unknown(const Call&, const json::Value&) { return std::unexpected(methods::unknown_action()); }

// The store work reads through the recordings' read-only connection, so it
// never waits for a writer.
constexpr Method kMethods[] = {
    sync_method<list>("operation_log.list", Access::admin, Runs::run),
    sync_method<get>("operation_log.get", Access::admin, Runs::run),
    sync_method<read>("operation_log.read", Access::admin, Runs::run),
    sync_method<recording>("operation_log.recording", Access::admin, Runs::worker),
    prefix_method<unknown>("operation_log.", Access::admin, Runs::worker),
};

}  // namespace

// The span points into a constexpr array of static storage, so callers may keep it for the life of
// the program.
std::span<const Method> operation_log_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
