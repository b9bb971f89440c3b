// mcp.wait: an agent's long-poll on one live resource. Every pass reads the
// grant and the resource afresh through the handler the agent would call to
// read it, and holds nothing between passes, so a revoked grant or a
// released resource ends the wait at the next pass.
#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "service/executions/internal.hpp"
#include "service/mcp/consoles.hpp"
#include "rpc/dispatch.hpp"
#include "service/mcp/database.hpp"
#include "service/mcp/redis.hpp"
#include "service/ssh_sessions/impl.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/logs/session.hpp"
#include "tarno/core/android/install_jobs.hpp"
#include "tarno/core/service/logs.hpp"
#include "tarno/core/service/mcp_transfers.hpp"
#include "tarno/json/write.hpp"
#include "tarno/kernel/timeout.hpp"

namespace tarno::core::service::mcp_wait {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using dispatch::Call;
using dispatch::Result;
using protocol::RpcError;

namespace {

// Upper bound on the pause between two passes. The time a pass takes to read comes on top, so a
// change is seen about 100 ms after it happens plus the reading.
constexpr auto kPass = 100ms;
constexpr std::uint64_t kMaxBudgetMs = 10'000;
constexpr std::uint64_t kDefaultBudgetMs = 1'000;

// The kinds that need a grant, refused the admin token; those whose family
// is not built into this core yet answer as an unknown resource.
constexpr std::string_view kGrantKinds[] = {"android_shell",   "database_query",  "transfer",    "transfer_batch",
                                            "zmodem_transfer", "android_install", "log_session", "redis_subscription"};

// Reads timeout_ms in milliseconds: 25000 is cut to 10000, 0 stays 0 and allows a single pass, and
// a missing, negative, fractional or non-numeric value falls back to 1000.
std::chrono::milliseconds budget(const json::Value& params) {
  const auto& given = dispatch::member(params, "timeout_ms");
  if (given.is_number_unsigned()) return std::chrono::milliseconds(std::min(given.get<std::uint64_t>(), kMaxBudgetMs));
  // Unsigned numbers have returned above, so this sees values stored as signed. The test for >= 0
  // must come before the conversion to unsigned, where -1 would turn huge and be clamped to the
  // full ten seconds.
  if (given.is_number_integer() && given.get<std::int64_t>() >= 0)
    return std::chrono::milliseconds(std::min<std::uint64_t>(given.get<std::int64_t>(), kMaxBudgetMs));
  return std::chrono::milliseconds(kDefaultBudgetMs);
}

// A missing or non-string state counts as closed, as does each state not named here, so the wait
// ends on it instead of polling until its deadline.
bool open_state(const json::Value& snapshot) {
  const auto state = snapshot.find("state");
  if (state == snapshot.end() || !state->is_string()) return false;
  const auto& text = state->get_ref<const std::string&>();
  return text == "running" || text == "awaiting_files" || text == "cancel_requested";
}

// One pass's reading. While open is true the value may still change, so it decides both whether to
// keep polling and whether an unchanged answer is called a timeout.
struct Snapshot {
  json::Value value;
  bool open = false;
  bool at_once = false;  // answered without waiting when no cursor is given
};

// Reads the resource once through the reader for its kind and works out whether it is still open.
// The call is held by reference across suspensions, which works because wait awaits this at once
// and keeps the call in its own frame.
asio::awaitable<std::expected<Snapshot, RpcError>> take(const Call& call, std::string_view kind) {
  if (kind == "execution") {
    auto summary = executions::execution_summary(call);
    if (!summary) co_return std::unexpected(std::move(summary.error()));
    // Worked out before the value is moved into the Snapshot; afterwards the state would be read
    // from a moved-from object.
    const bool open = open_state(*summary);
    co_return Snapshot{std::move(*summary), open, false};
  }
  if (kind == "ssh_session") {
    auto snapshot = co_await ssh_sessions::wait_snapshot(call);
    if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
    const bool open = open_state(*snapshot);
    co_return Snapshot{std::move(*snapshot), open, true};
  }
  // A console reads as its get action answers; local shells are refused
  // there, and a call without a grant.
  if (kind == "serial_session" || kind == "local_shell" || kind == "android_shell") {
    std::string transport = kind == "serial_session" ? "serial" : kind == "android_shell" ? "adb" : "local";
    auto getting = mcp_consoles::console(call, std::move(transport), "get");
    auto got = co_await std::move(getting);
    if (!got) co_return std::unexpected(std::move(got.error()));
    const bool open = open_state(*got);
    co_return Snapshot{std::move(*got), open, true};
  }
  if (std::find(std::begin(kGrantKinds), std::end(kGrantKinds), kind) != std::end(kGrantKinds)) {
    // An admin call without a grant gets past the check in wait and is stopped here. The branches
    // below rely on this when they dereference call.grant().
    if (!call.grant()) co_return std::unexpected(RpcError("permission_denied", "Use a registered MCP credential."));
    if (kind == "database_query") {
      auto summary = co_await mcp_database::query_snapshot(call);
      if (!summary) co_return std::unexpected(std::move(summary.error()));
      const bool open = open_state(*summary);
      co_return Snapshot{std::move(*summary), open, false};
    }
    if (kind == "log_session") {
      // A log session never ends by itself; a wait answers its status now,
      // or once it changes when a cursor is given.
      auto core = call.core->shared_from_this();
      // The closure owns copies of all it uses, including a shared pointer to the core, so the
      // blocking work does not depend on the coroutine's locals.
      auto checking =
          blocking::run([core, id = std::string(service::string(call.params, "id").value_or("")), grant = call.grant(),
                         token = call.token]() -> std::expected<json::Value, RpcError> {
            auto session = logs::authorized_log_session(*core, id, grant, token);
            if (!session) return std::unexpected(std::move(session.error()));
            return (*session)->status();
          });
      auto status = co_await std::move(checking);
      if (!status) co_return std::unexpected(failure(status.error()));
      // With open and at_once both set, a call without a cursor is answered on the first pass,
      // while one whose cursor still matches polls up to the deadline and reports timed_out.
      co_return Snapshot{std::move(*status), true, true};
    }
    if (kind == "redis_subscription") {
      auto state = co_await mcp_redis::subscription_snapshot(call);
      if (!state) co_return std::unexpected(std::move(state.error()));
      // Only a boolean true in stopped closes the subscription; a missing or odd field leaves it
      // open, the reverse of the default in open_state.
      const auto stopped = state->find("stopped");
      const bool open = !(stopped != state->end() && stopped->is_boolean() && stopped->get<bool>());
      co_return Snapshot{std::move(*state), open, true};
    }
    // Read without a check, since wait has already refused a call whose id cannot be read.
    const std::string id = dispatch::member(call.params, "id").get<std::string>();
    if (kind == "android_install") {
      auto job = android::android_install_job(*call.core, id, *call.grant(), call.token);
      if (!job) co_return std::unexpected(std::move(job.error()));
      json::Value status = (*job)->status();
      const bool open = open_state(status);
      co_return Snapshot{std::move(status), open, false};
    }
    if (kind == "transfer") {
      const auto scope = mcp_transfers::agent_scope(*call.grant(), call.token);
      auto checking = blocking::run([core = call.core->shared_from_this(), id, scope] {
        return transfers::authorized_transfer(*core, id, scope.grant, scope.scope_grant, scope.token);
      });
      auto checked = co_await std::move(checking);
      if (!checked) co_return std::unexpected(failure(checked.error()));
      json::Value summary = transfers::transfer_summary(*checked);
      const auto& state = checked->state;
      // Lists the final states instead of the running ones, so a state not named here counts as
      // open and keeps the wait going.
      const bool open = state != "failed" && state != "completed" && state != "cancelled";
      co_return Snapshot{std::move(summary), open, false};
    }
    if (kind == "transfer_batch" || kind == "zmodem_transfer") {
      // Only the id is handed on, not the wait's own kind, cursor and timeout. For a ZMODEM
      // transfer the get action answers with an error, which ends the wait on its first pass.
      json::Value by_id = {{"id", id}};
      auto reading =
          kind == "transfer_batch"
              ? mcp_transfers::mcp_transfer_batch(*call.core, "get", std::move(by_id), *call.grant(), call.token)
              : mcp_transfers::mcp_zmodem(*call.core, "get", std::move(by_id), *call.grant());
      auto read = co_await std::move(reading);
      if (!read) co_return std::unexpected(std::move(read.error()));
      const bool open = open_state(*read);
      co_return Snapshot{std::move(*read), open, false};
    }
    co_return std::unexpected(RpcError("not_found", "The resource is unavailable."));
  }
  co_return std::unexpected(RpcError("invalid_input", "Wait on an execution, database query, or SSH session."));
}

RpcError stopping() { return RpcError("service_stopping", "Tarno is stopping."); }

}  // namespace

// Polls until there is something to tell. A caller sends back the cursor of its last answer and is
// answered once the resource's hash differs from it, the resource closes or the budget runs out.
// The call is taken by value because each pass replaces its grant.
asio::awaitable<Result> wait(Call call) {
  auto kind_read = service::string(call.params, "kind");
  if (!kind_read) co_return std::unexpected(std::move(kind_read.error()));
  const std::string kind(*kind_read);
  if (auto id = service::string(call.params, "id"); !id) co_return std::unexpected(std::move(id.error()));
  // A cursor that is not a string, such as null or a number, is treated as no cursor instead of
  // being refused.
  const auto& cursor_member = dispatch::member(call.params, "cursor");
  const std::optional<std::string> cursor =
      cursor_member.is_string() ? std::optional(cursor_member.get<std::string>()) : std::nullopt;
  // Fixed once before the loop, so slow reads use up the budget. A pass under way is not cut
  // short, and the answer can come later than the deadline.
  const auto deadline = std::chrono::steady_clock::now() + budget(call.params);
  auto core = call.core->shared_from_this();

  for (;;) {
    if (core->stopping()) co_return std::unexpected(stopping());
    // The grant as it stands now; the one the dispatcher resolved may be
    // out of date after a pass.
    auto resolving = blocking::database([core, token = call.token] { return core->grant(token); });
    auto grant = co_await std::move(resolving);
    if (!grant) co_return std::unexpected(failure(grant.error()));
    // No grant is acceptable for the admin alone; take still refuses that caller the kinds that
    // need one.
    if (!*grant && !call.admin())
      co_return std::unexpected(RpcError("permission_denied", "Use a registered MCP credential."));
    call.caller.grant = std::move(*grant);

    auto taken = co_await take(call, kind);
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    Snapshot snapshot = std::move(*taken);
    // The hash covers the whole serialised value, so a change in any field counts. It is taken
    // before cursor and timed_out are added below, which keeps it comparable with the hash of the
    // next call.
    const std::string observed = permissions::hash_token(json::write(snapshot.value));
    const bool before_deadline = std::chrono::steady_clock::now() < deadline;

    bool answer = false;
    bool timed_out = false;
    // Answers whatever the cursor says, even on an unchanged value, and never as a timeout.
    if (snapshot.value.value("needs_resolution", false) == true) {
      answer = true;
    } else if (cursor) {
      if (*cursor != observed) {
        answer = true;
      } else if (!(snapshot.open && before_deadline)) {
        // The value is what the caller already knows. A closed resource is reported with timed_out
        // false, as waiting longer would bring nothing; an open one gets here only at the
        // deadline, with true.
        answer = true;
        timed_out = snapshot.open;
      }
    } else if (snapshot.at_once || !snapshot.open) {
      answer = true;
    } else if (!before_deadline) {
      // Reached without a cursor by an open resource that is not answered at once: a running
      // execution with the default budget is polled for about a second, then returned with
      // timed_out true.
      answer = true;
      timed_out = true;
    }
    if (answer) {
      snapshot.value["cursor"] = observed;
      snapshot.value["timed_out"] = timed_out;
      co_return std::move(snapshot.value);
    }

    // With 30 ms left the pause is 30 ms instead of 100, so the last pass falls at the deadline
    // and not well after it.
    const auto pause =
        std::min<std::chrono::steady_clock::duration>(kPass, deadline - std::chrono::steady_clock::now());
    // Sleeps on the core's cancellation with the pause as time limit. Running out of time is the
    // normal case and leads to the next pass; a result means the core is stopping.
    auto watching = kernel::with_timeout(pause, core->cancel().cancelled());
    if (auto stopped = co_await std::move(watching); stopped) co_return std::unexpected(stopping());
  }
}

}  // namespace tarno::core::service::mcp_wait

namespace tarno::core::service::dispatch {

namespace {

// Runs without a lock because a wait can last its whole ten-second budget. Access is open, as wait
// checks the grant itself on each pass.
constexpr Method kMethods[] = {
    async_method<mcp_wait::wait>("mcp.wait", Access::open).locks(Lock::none),
};

}  // namespace

std::span<const Method> mcp_wait_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
