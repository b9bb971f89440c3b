// ZMODEM transfers on terminals: each recognised transfer becomes a
// transfer of the transfer service (same map, same 128 queue slots), runs
// with zmodem::run, and reports its outcome in its record and as a line in
// the terminal. Also zmodem.upload, the user's choice of files for a
// waiting upload, and the refusal of typed input while a transfer runs.
#include "tarno/core/service/zmodem.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "tarno/kernel/awaitable_operators.hpp"
#include <nlohmann/json.hpp>

#include "rpc/dispatch.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/events/resource_events.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/service/sessions.hpp"
#include "tarno/core/service/transfers.hpp"
#include "tarno/core/terminal/registry.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/core/zmodem/controller.hpp"
#include "tarno/core/zmodem/run.hpp"
#include "tarno/kernel/task_tracker.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/protocol/localization.hpp"
#include "tarno/text/paths.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::service::zmodem {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace loc = protocol::localization;
namespace zm = core::zmodem;
using namespace tarno::kernel::awaitable_operators;
using namespace std::chrono_literals;
using protocol::RpcError;
using transfer_control::LiveInfo;
using transfer_control::TransferInfo;
using SessionPtr = std::shared_ptr<terminal::Session>;
using ControllerPtr = std::shared_ptr<zm::Controller>;

namespace {

// Starts, runs and settles ZMODEM exchanges for terminal sessions. attach_controller gives a
// session a controller whose starter spawns receive_zmodem. That coroutine checks the rights of a
// controlling agent, takes a queue slot, enters the transfer in the map and races zm::run against
// ticker; both work on one LiveInfo record, which clients read through the map. Whatever the
// outcome, the controller is told to finish before the record gets its final state. zmodem_upload
// works from the other side: it passes checked paths to the controller that waits for them under
// the given id.
constexpr auto kTick = 250ms;
constexpr auto kAbortSend = 1s;
constexpr auto kAbortPause = 200ms;
constexpr std::string_view kUploadLabel = "Terminal's Current Directory";

void publish(Core& core) { core.events().publish_resource(events::ResourceKind::transfers); }

// The leading line break puts the message on a row of its own even when the far side left the
// cursor in mid-line.
Bytes line(std::string_view text) {
  const std::string framed = "\r\n" + std::string(text) + "\r\n";
  return Bytes(framed.begin(), framed.end());
}

// Falls back to ~/Downloads when the settings cannot be read, lack the key or hold something other
// than a string. Only "~" and "~/..." are expanded; "~name/x" is taken literally. It reads the
// settings, so receive_zmodem calls it on the database pool.
fs::path download_directory(Core& core) {
  std::string text = "~/Downloads";
  if (auto settings = core.settings()) {
    const auto it = settings->find("download_directory");
    if (it != settings->end() && it->is_string()) text = it->get<std::string>();
  }
  if (text == "~" || text.starts_with("~/")) return text::expand_path(text);
  return fs::path(text);
}

// The agent grant that controls the terminal, if an agent does.
asio::awaitable<std::optional<std::string>> controlling_agent(terminal::Session& session) {
  auto locking = session.pty_access.lock.lock();
  auto guard = co_await std::move(locking);
  // Read only once the guard is held, and the id is copied into the result before the guard goes,
  // so the caller's string does not depend on the record.
  const auto& record = session.pty_access.record;
  if (record && record->controller.id != terminal::kDesktopCaller) co_return record->controller.id;
  co_return std::nullopt;
}

// Answers false when the grants cannot be read and when the grant is no longer stored, so a grant
// revoked after the agent took the terminal gives no transfer. The arguments are held by value
// because the pool job and the coroutine both need them after the call returns.
asio::awaitable<bool> agent_may_transfer(std::shared_ptr<Core> core, std::string grant_id) {
  auto loading = blocking::database([core] { return core->stored_grants(); });
  auto grants = co_await std::move(loading);
  if (!grants || !*grants) co_return false;
  const auto& all = **grants;
  const auto it = std::ranges::find(all, grant_id, &protocol::Grant::id);
  co_return it != all.end() && zmodem_rights(*it);
}

// Publishes whenever the bytes or the state moved since the last tick.
asio::awaitable<void> ticker(std::shared_ptr<Core> core, std::shared_ptr<LiveInfo> info) {
  // Empty at first, so the first pass publishes even if nothing has moved yet.
  std::optional<std::pair<std::uint64_t, std::string>> last;
  // The loop has no exit of its own: it ends when the exchange it is raced against in
  // receive_zmodem ends.
  for (;;) {
    auto now = info->with([](TransferInfo& i) { return std::pair(i.bytes, i.state); });
    if (now != last) {
      last = std::move(now);
      publish(*core);
    }
    auto tick = kernel::sleep(kTick);
    co_await std::move(tick);
  }
}

// Spawned to run by itself, so it owns all its arguments. Both ways out, the refusal and the
// normal end, call controller->finish with the request's id and then push a line to the terminal;
// a new early return must do the same.
asio::awaitable<void> receive_zmodem(std::shared_ptr<Core> core, zm::Request request, SessionPtr session,
                                     ControllerPtr controller) {
  sessions::maintain_resources(*core);
  const std::string session_id = session->id();
  const std::string target = session->target();
  auto asking = controlling_agent(*session);
  // The question is settled once, here: a change of control during the exchange does not bring a
  // new check.
  const auto agent = co_await std::move(asking);
  auto reading = blocking::database([core] { return download_directory(*core); });
  auto read = co_await std::move(reading);
  // The pool job itself can fail; the transfer then goes to the default directory instead of being
  // given up.
  const fs::path directory = read ? *read : text::expand_path("~/Downloads");

  // Stays true when no agent controls the terminal, so the desktop's own transfers need no grant.
  bool allowed = true;
  if (agent) {
    auto checking = agent_may_transfer(core, *agent);
    allowed = co_await std::move(checking);
  }
  if (!allowed) {
    // A refusal comes before the record and the map entry exist, so it leaves no transfer behind
    // and publishes nothing. The abort is offered with try_send, which does not wait for room.
    request.cancel.cancel();
    (void)session->control.try_send(terminal::Input{zm::refusal_abort()});
    controller->finish(request.id);
    session->push_text(line("[ZMODEM authorization required]"));
    co_return;
  }

  const bool download = request.direction == zm::Direction::download;
  TransferInfo record;
  record.id = request.id;
  record.target = target;
  record.source = download ? "ZMODEM Download" : "ZMODEM Upload";
  // A path need not be valid UTF-8, but the record ends up in JSON, hence the lossy conversion.
  // The exchange itself gets the unconverted directory.
  record.destination = download ? text::utf8::lossy(directory.string()) : std::string(kUploadLabel);
  record.direction = download ? "download" : "upload";
  // An upload has no files until zmodem.upload names them; a download can start at once.
  record.state = download ? "running" : "awaiting_files";
  auto info = std::make_shared<LiveInfo>(std::move(record));

  // The id and the token are copied because the request is moved into zm::run, while both are
  // needed after it for finish and for telling a cancellation from a failure.
  const std::string id = request.id;
  const kernel::CancellationToken cancel = request.cancel;
  // A slot of the queue that every transfer takes, held to the end.
  auto slot = core->transfer_queue->try_acquire();
  zm::Status outcome;
  // Without a slot nothing enters the map. The error goes through the same failure path as a
  // broken exchange, so the far side still gets the abort and the terminal its line.
  if (!slot) {
    outcome = std::unexpected(protocol::Error(loc::message("core.active.transfer.queue.full.6064b3eb")));
    publish(*core);
  } else {
    auto transfer = std::make_shared<transfers::Transfer>();
    transfer->session = session_id;
    transfer->info = info;
    // The entry shares the request's token, so cancelling the transfer through the map reaches the
    // running exchange. It is inserted before the exchange starts so that it can be found from the
    // first byte.
    transfer->cancel = cancel;
    core->transfers->insert(id, transfer);
    publish(*core);
    auto exchange = zm::run(session, controller, info, std::move(request), directory);
    auto ticks = ticker(core, info);
    auto racing = std::move(exchange) || std::move(ticks);
    auto running = co_await std::move(racing);
    // The exchange is the first operand, so its status is at index 0. The ticker never returns, so
    // the race cannot be decided by it.
    outcome = std::get<0>(std::move(running));
  }

  if (!outcome) {
    // The wait is bounded because a terminal that takes no more input would otherwise hold the
    // slot and the controller for good. Its result is ignored: the outcome is already an error.
    auto aborting = kernel::with_timeout(kAbortSend, session->control.send(terminal::Input{zm::failure_abort()}));
    (void)co_await std::move(aborting);
    // Leaves time between the abort bytes and the release of the controller.
    auto pause = kernel::sleep(kAbortPause);
    co_await std::move(pause);
  }
  controller->finish(id);
  publish(*core);
  info->with([&](TransferInfo& i) {
    if (outcome) {
      i.state = "completed";
      session->push_text(line("[ZMODEM complete: " + i.destination + "]"));
      return;
    }
    const protocol::Error& error = outcome.error();
    // Any error after a cancellation counts as cancelled, whatever its message. A transfer that
    // succeeded is completed even if the token was cancelled late, because the outcome is tested
    // first.
    i.state = cancel.is_cancelled() ? "cancelled" : "failed";
    i.error = error.message();
    if (const auto* message = error.localized())
      i.progress.error_message = *message;
    else
      i.progress.error_message.reset();
    // The full-width colon is how the desktop tells the line from the
    // far side's own output.
    session->push_text(line("[ZMODEM：" + error.message() + "]"));
  });
  // The ticker has stopped by now, so this is the event that announces the final state.
  publish(*core);
}

// The desktop gets a controller on terminals other than serial and adb ones; any other caller
// needs an access record on the session.
bool has_controller(const terminal::Session& session, std::string_view caller) {
  const protocol::SessionInfo info = session.snapshot();
  if (info.kind != protocol::SessionKind::terminal) return false;
  if (caller == terminal::kDesktopCaller)
    return !info.target.starts_with("serial:") && !info.target.starts_with("adb:");
  return session.pty_access.record.has_value();
}

}  // namespace

void attach_controller(Core& core, const SessionPtr& session, std::string_view caller) {
  if (!has_controller(*session, caller)) return;
  // The callbacks end up in the controller, which the session holds, and the core holds the
  // sessions. A shared pointer here would close that ring and keep the core alive. Once the core
  // is gone, both callbacks drop their work.
  std::weak_ptr<Core> weak = core.weak_from_this();
  auto spawner = [weak](asio::awaitable<void> task) {
    if (auto core = weak.lock()) core->tasks().spawn(std::move(task));
  };
  auto starter = [weak](SessionPtr session, ControllerPtr controller, zm::Request request) {
    auto core = weak.lock();
    if (!core) return;
    core->tasks().spawn(receive_zmodem(core, std::move(request), std::move(session), std::move(controller)));
  };
  *session->zmodem.lock() = zm::Controller::create(session, std::move(spawner), std::move(starter));
}

// A session without a controller counts as idle. The pointer is copied out first, so the
// controller stays alive while it is asked.
std::expected<void, RpcError> require_idle_transfer(terminal::Session& session) {
  auto controller = session.zmodem.copy();
  if (controller && controller->busy())
    return std::unexpected(RpcError::localized("transfer_active", "core.zmodem.is.transferring.cancel.it.in.007f352e"));
  return {};
}

// All three capabilities are required whatever the direction: an agent that may only read files
// cannot even upload.
bool zmodem_rights(const protocol::Grant& grant) {
  return permissions::has_capability(grant, "terminal") && permissions::has_capability(grant, "files.read") &&
         permissions::has_capability(grant, "files.write");
}

// A short form of the record: source, destination and error text are left out.
json::Value zmodem_summary(const TransferInfo& info) {
  return json::Value{{"id", info.id},       {"target", info.target}, {"direction", info.direction},
                     {"state", info.state}, {"bytes", info.bytes},   {"total_bytes", info.total}};
}

namespace {

constexpr std::size_t kMostFiles = 256;

RpcError invalid(std::string_view key, std::vector<std::string> args = {}) {
  return RpcError::localized("invalid_input", key, std::move(args));
}

// stat follows symbolic links, so a link to a regular file passes, while a missing file or a
// directory does not. A relative path would depend on this process's working directory and is
// refused.
bool regular_file(const std::string& path) {
  struct stat st {};
  return fs::path(path).is_absolute() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// zmodem.upload; blocking (it looks at the files), so it runs on the pool.
std::expected<json::Value, RpcError> zmodem_upload(Core& core, const json::Value& params) {
  // For params that are no object, end() merely gives the iterator a value; the test below stops
  // before using it.
  const auto id = params.is_object() ? params.find("id") : params.end();
  if (!params.is_object() || id == params.end() || !id->is_string())
    return std::unexpected(invalid("core.missing.field.key.4f6f132a", {"id"}));
  const auto list = params.find("paths");
  if (list == params.end() || !list->is_array() ||
      !std::ranges::all_of(*list, [](const json::Value& p) { return p.is_string(); }))
    return std::unexpected(invalid("core.choose.files.to.upload.a13ba5a1"));
  // 1 and 256 files pass, 0 and 257 are refused.
  if (list->empty() || list->size() > kMostFiles) return std::unexpected(invalid("core.choose.1.256.files.ccdea5bc"));
  // All paths are checked before a controller sees any of them, so one bad path refuses the whole
  // choice and the upload keeps waiting.
  zm::FileList paths;
  for (const auto& p : *list) {
    if (!regular_file(p.get<std::string>()))
      return std::unexpected(invalid("core.only.regular.files.with.absolute.paths.e65c5dbe"));
    paths.push_back(p.get<std::string>());
  }
  const std::string& wanted = id->get_ref<const std::string&>();
  for (const auto& session : core.sessions->all()) {
    // Sessions kept for an agent's later reading are the agents'.
    if (session->retain.load()) continue;
    // Null for a session without a controller, which is then passed over.
    auto controller = std::dynamic_pointer_cast<zm::Controller>(session->zmodem.copy());
    // The first controller that accepts the id takes the files and ends the search. The list is
    // passed unmoved because a refusal sends it on to the next session.
    if (controller && controller->upload(wanted, paths)) return json::Value(true);
  }
  return std::unexpected(RpcError::localized("disconnected", "core.zmodem.upload.ended.run.rz.again.985543da"));
}

}  // namespace tarno::core::service::zmodem

namespace tarno::core::service::dispatch {

namespace {

Result zmodem_upload_call(const Call& call, const json::Value& params) {
  return zmodem::zmodem_upload(*call.core, params);
}

constexpr Method kMethods[] = {
    sync_method<zmodem_upload_call>("zmodem.upload", Access::admin, Runs::run)
        .publishes(events::ResourceKind::transfers),
};

}  // namespace

std::span<const Method> zmodem_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
