// Agents and the operation log: the read-only mcp.operation_log.* actions,
// and the recording of a command execution an agent starts.
//
// Agents never see a recording's command, see task labels only on their own
// recordings and never the output of an execution. A page is handed over
// only if the grant still allows it once the page has been read.
#include <nlohmann/json.hpp>

#include "rpc/dispatch.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/operation_log/journal.hpp"
#include "tarno/core/rpc/area_hooks.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/service/ssh_terminals.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/json/record.hpp"

namespace tarno::core::service {

namespace {

namespace asio = boost::asio;
namespace log = operation_log;
using protocol::RpcError;

constexpr std::uint64_t kListPage = 10;
constexpr std::uint64_t kMaxListOffset = 4'096;
constexpr std::uint64_t kReadFrames = 8;
constexpr std::uint64_t kReadBudget = 16'384;
constexpr std::size_t kCommandLimit = 4'096;
constexpr std::uint64_t kCopiedOutput = 2'097'152;
constexpr std::uint64_t kCopiedErrors = 524'288;
constexpr std::string_view kCapability = "operation_log.read";

RpcError unavailable() { return RpcError("not_found", "The operation recording is unavailable."); }

std::uint64_t unsigned_or_zero(const json::Value& params, std::string_view key) {
  const auto& given = dispatch::member(params, key);
  return given.is_number_unsigned() ? given.get<std::uint64_t>() : 0;
}

json::Value agent_view(const log::Entry& entry, std::string_view grant_id) {
  json::Value out = json::to_value(entry);
  out.erase("command");
  if (entry.actor.id != grant_id) {
    out.erase("task_id");
    out.erase("task_title");
  }
  return out;
}

// The body's answer, kept whole through the blocking pool.
struct Answer {
  std::expected<json::Value, RpcError> value;
};

Answer run_action(log::Journal& journal, std::string_view action, std::string_view target, std::string_view grant_id,
                  const json::Value& params) {
  if (action == "list") {
    const std::uint64_t offset = std::min(unsigned_or_zero(params, "offset"), kMaxListOffset);
    auto listed = journal.list_target(target, offset, kListPage + 1);
    if (!listed) return {std::unexpected(failure(listed.error()))};
    json::Value entries = json::Value::array();
    for (std::size_t i = 0; i < listed->size() && i < kListPage; ++i)
      entries.push_back(agent_view((*listed)[i], grant_id));
    json::Value out = json::Value::object();
    out["entries"] = std::move(entries);
    out["next_offset"] = listed->size() > kListPage ? json::Value(offset + kListPage) : json::Value(nullptr);
    return {std::move(out)};
  }
  const auto& id = dispatch::member(params, "id");
  if (!id.is_string()) return {std::unexpected(unavailable())};
  auto loaded = journal.entry(id.get_ref<const std::string&>());
  // An id that is no UUID is as unavailable as an unknown one.
  if (!loaded || !*loaded || (*loaded)->target != target) return {std::unexpected(unavailable())};
  const log::Entry& entry = **loaded;
  if (action == "get") return {agent_view(entry, grant_id)};

  const std::uint64_t cursor = unsigned_or_zero(params, "cursor");
  auto page = journal.read_page(entry.id, cursor, kReadFrames, kReadBudget);
  if (!page) return {std::unexpected(failure(page.error()))};
  std::vector<log::Frame> frames;
  frames.reserve(page->frames.size());
  for (auto& frame : page->frames) {
    const bool output =
        std::holds_alternative<log::Output>(frame.event) || std::holds_alternative<log::Stderr>(frame.event);
    if (entry.execution && output) continue;
    frames.push_back(std::move(frame));
  }
  json::Value out = json::Value::object();
  out["events"] = log::wire_events(frames);
  out["cursor"] = page->cursor;
  out["changed"] = page->cursor != cursor;
  out["live"] = entry.live;
  return {std::move(out)};
}

asio::awaitable<dispatch::Result> operation_log_action(dispatch::Call call) {
  if (!call.grant()) co_return std::unexpected(RpcError("permission_denied", "Use a registered MCP credential."));
  auto target_read = service::string(call.params, "target");
  if (!target_read) co_return std::unexpected(std::move(target_read.error()));
  const std::string target(*target_read);
  if (auto allowed = call.core->allowed(call.grant(), call.token, target, kCapability); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  auto journal = call.core->operation_log;
  if (!journal) co_return std::unexpected(unavailable());

  const std::string action = call.method.substr(std::string_view("mcp.operation_log.").size());
  auto body = blocking::run([journal, action, target, grant_id = call.grant()->id, params = call.params] {
    return run_action(*journal, action, target, grant_id, params);
  });
  auto answered = co_await std::move(body);

  // The grant as it stands once the page is read.
  auto core = call.core->shared_from_this();
  auto resolving = blocking::database([core, token = call.token] { return core->grant(token); });
  auto grant = co_await std::move(resolving);
  if (!grant) co_return std::unexpected(failure(grant.error()));
  if (!*grant)
    co_return std::unexpected(RpcError("permission_denied", "This integration cannot access this SSH terminal."));
  if (auto allowed = core->allowed(*grant, call.token, target, kCapability); !allowed)
    co_return std::unexpected(std::move(allowed.error()));

  if (!answered) co_return std::unexpected(failure(answered.error()));
  co_return std::move(answered->value);
}

// At most 4,096 bytes, cut at a character boundary and marked.
std::string bounded_command(std::string_view command) {
  if (command.size() <= kCommandLimit) return std::string(command);
  std::size_t cut = kCommandLimit;
  while (cut > 0 && (static_cast<unsigned char>(command[cut]) & 0xC0) == 0x80) --cut;
  return std::string(command.substr(0, cut)) + "\u2026";
}

}  // namespace

void record_mcp_execution(Core& core, const std::shared_ptr<terminal::Session>& session, std::string_view caller,
                          std::string_view command, const operation_log::OperationTask& task) {
  if (!core.operation_log) return;
  auto installed = session->recorder.lock();
  const protocol::SessionInfo info = session->snapshot();
  log::Entry entry = ssh_terminal::ssh_operation_entry(core, *session, info, caller, task, std::nullopt);
  bool enabled = false;
  if (auto settings = core.settings()) {
    const auto it = settings->find("recording");
    enabled = it != settings->end() && it->is_boolean() && it->get<bool>();
  }
  if (enabled) entry.command = bounded_command(command);
  auto recorder = log::Journal::start(core.operation_log, std::move(entry), enabled);
  if (enabled) {
    const auto output = session->output.lock()->read(0, kCopiedOutput);
    const auto errors = session->error_output.lock()->read(0, kCopiedErrors);
    if (output.gap || errors.gap) recorder->gap();
    if (recorder->recording()) recorder->output(output.bytes);
    if (recorder->recording()) recorder->error_output(errors.bytes);
  }
  const protocol::SessionState state = session->snapshot().state;
  if (state == protocol::SessionState::running || state == protocol::SessionState::cancel_requested)
    *installed = std::move(recorder);
  else
    recorder->finish(session->snapshot().exit_code);
}

}  // namespace tarno::core::service

namespace tarno::core::service::dispatch {

namespace {

constexpr Method kMethods[] = {
    async_prefix_method<operation_log_action>("mcp.operation_log.", Access::agent),
};

}  // namespace

std::span<const Method> mcp_operation_log_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
