// session.input, .resize, .close and .control: acting on a live SSH
// terminal under its access lock, which the dispatch took and holds until
// the method returns, so that no input can slip between a check and its
// send, nor between the barrier of a control change and the change itself.
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "impl.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/service/zmodem.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/core/terminal/registry.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/text/base64.hpp"

namespace tarno::core::service::ssh_sessions {

namespace asio = boost::asio;
using protocol::RpcError;
using protocol::SessionState;

namespace {

constexpr std::size_t kInputMost = 65'536;
constexpr std::size_t kInputTextMost = 87'384;  // the Base64 length of 65,536 bytes
// These bounds apply to columns and rows alike. The upper one also keeps both values well inside
// the 16 bits that a Resize message carries.
constexpr std::uint64_t kSizeLeast = 2;
constexpr std::uint64_t kSizeMost = 1000;
constexpr std::chrono::seconds kBarrierLimit{5};

RpcError transfer_active() { return RpcError("transfer_active", "Wait for the terminal file transfer to finish."); }
RpcError invalid_controller() { return RpcError("invalid_input", "Invalid terminal controller."); }

// A session without a ZMODEM controller counts as having no transfer. The answer holds only for
// this moment, so control() asks again after its wait.
bool transfer_running(terminal::Session& session) {
  auto controller = session.zmodem.copy();
  return controller && controller->busy();
}

Result done() { return json::Value(true); }

}  // namespace

asio::awaitable<Result> input(const Call& call, Terminal& t) {
  const std::string caller = call.caller.client_id();
  if (auto checked = check_act(Act::input, call.params, *t.record, t.info.state, caller); !checked)
    co_return std::unexpected(std::move(checked.error()));
  auto data = string(call.params, "data");
  if (!data) co_return std::unexpected(std::move(data.error()));
  // The text length is checked first, so oversized input is refused before any decoding work.
  if (data->size() > kInputTextMost) co_return std::unexpected(invalid_terminal_input());
  auto bytes = text::base64::decode(*data);
  // The decoded size needs its own check: 87,384 characters without padding decode to 21,846 * 3 =
  // 65,538 bytes, two more than allowed. Empty input is refused as well.
  if (!bytes || bytes->empty() || bytes->size() > kInputMost) co_return std::unexpected(invalid_terminal_input());
  if (transfer_running(*t.session)) co_return std::unexpected(transfer_active());
  // Input shared by the desktop carries the typing agent's own actor.
  terminal::Actor actor = t.record->controller.id == caller ? t.record->controller : integration_actor(*call.grant());
  auto sending = send(*t.session, terminal::ActorInput{std::move(*bytes), std::move(actor)});
  // Success means that the message was handed to the terminal, not that the remote side has read
  // it.
  if (auto sent = co_await std::move(sending); !sent) co_return std::unexpected(std::move(sent.error()));
  co_return done();
}

asio::awaitable<Result> resize(const Call& call, Terminal& t) {
  if (auto checked = check_act(Act::resize, call.params, *t.record, t.info.state, call.caller.client_id()); !checked)
    co_return std::unexpected(std::move(checked.error()));
  const auto cols = dispatch::unsigned_param(call.params, "cols");
  const auto rows = dispatch::unsigned_param(call.params, "rows");
  // A missing value fails like one out of range. 2 and 1000 pass, 1 and 1001 do not, and the check
  // must come before the narrowing casts below.
  const auto in_range = [](std::optional<std::uint64_t> v) { return v && *v >= kSizeLeast && *v <= kSizeMost; };
  if (!in_range(cols) || !in_range(rows)) co_return std::unexpected(invalid_terminal_input());
  auto sending = send(*t.session, terminal::Resize{std::uint16_t(*cols), std::uint16_t(*rows)});
  if (auto sent = co_await std::move(sending); !sent) co_return std::unexpected(std::move(sent.error()));
  co_return done();
}

asio::awaitable<Result> close(const Call& call, Terminal& t) {
  if (auto checked = check_act(Act::close, call.params, *t.record, t.info.state, call.caller.client_id()); !checked)
    co_return std::unexpected(std::move(checked.error()));
  // The answer does not wait for the terminal to end; it only confirms that the request to close
  // was handed over.
  auto sending = send(*t.session, terminal::Close{});
  if (auto sent = co_await std::move(sending); !sent) co_return std::unexpected(std::move(sent.error()));
  co_return done();
}

namespace {

// The agent a desktop terminal is handed to, as its grant applies to a
// handed-over terminal; permission_denied unless it covers the terminal.
asio::awaitable<std::expected<terminal::Actor, RpcError>> agent_controller(const Call& call, std::string target) {
  auto grant_id = string(call.params, "grant_id");
  if (!grant_id) co_return std::unexpected(std::move(grant_id.error()));
  auto core = call.core->shared_from_this();
  // The job captures its own core pointer and a copy of the id, so it does not depend on the
  // parameters of the call while it runs.
  auto loading = blocking::database(
      [core, id = std::string(*grant_id)] { return core->store().get<protocol::Grant>("grants", id); });
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(failure(loaded.error()));
  // An unknown grant gets the same refusal as one that does not cover the terminal, so the answer
  // does not reveal which ids exist.
  if (!*loaded) co_return std::unexpected(denied());
  const protocol::Grant grant = permissions::agent_grant(std::move(**loaded));
  if (!permissions::allows_host(grant, target) || !permissions::has_capability(grant, "terminal"))
    co_return std::unexpected(denied());
  co_return integration_actor(grant);
}

}  // namespace

asio::awaitable<Result> control(const Call& call, Terminal& t) {
  if (auto admin = call.core->require_admin(call.token); !admin) co_return std::unexpected(std::move(admin.error()));
  const auto generation = dispatch::unsigned_param(call.params, "generation");
  // The client must name the generation it last saw. If control changed hands since then, its
  // request was based on an old view and is refused before anything is altered.
  if (!generation || *generation != t.record->generation)
    co_return std::unexpected(
        RpcError("stale_control", "Terminal control changed. Refresh the session before sending input."));
  if (t.info.ended()) co_return std::unexpected(ended());
  auto which = string(call.params, "controller");
  if (!which) co_return std::unexpected(std::move(which.error()));
  // Ownership is judged by the record's actor, not by its present controller. Only a desktop-owned
  // terminal can be handed to a chosen agent; "owner" returns control to whoever opened the
  // terminal.
  const bool desktop_owned = t.record->actor.id == terminal::kDesktopCaller;
  terminal::Actor next;
  if (*which == "owner") {
    next = t.record->actor;
  } else if (*which == "desktop") {
    next = terminal::Actor::desktop();
  } else if (*which == "agent" && desktop_owned) {
    auto choosing = agent_controller(call, t.info.target);
    auto chosen = co_await std::move(choosing);
    if (!chosen) co_return std::unexpected(std::move(chosen.error()));
    next = std::move(*chosen);
  } else {
    co_return std::unexpected(invalid_controller());
  }
  // Naming the present controller changes nothing: no barrier is sent, the record is left alone
  // and the current descriptor is the answer.
  if (next.id == t.record->controller.id) co_return descriptor(t.info, *t.record, call.caller.client_id());
  if (transfer_running(*t.session)) co_return std::unexpected(transfer_active());

  // Everything typed before the change is handled under the old controller.
  auto [reply, replied] = kernel::channel<std::monostate>(1);
  // The barrier queues behind the input already sent and carries the sending half of a one-place
  // channel. The terminal's answer on it shows that the earlier messages have been dealt with.
  auto sending = send(*t.session, terminal::Barrier{std::move(reply)});
  if (auto sent = co_await std::move(sending); !sent) co_return std::unexpected(std::move(sent.error()));
  auto waiting = replied.recv();
  auto answer = co_await kernel::with_timeout(kBarrierLimit, std::move(waiting));
  // There are two layers of absence. An empty outer value means that the 5 seconds ran out; an
  // empty inner one means that the channel closed without an answer, which is taken as the end of
  // the terminal. In both cases the controller stays as it was.
  if (!answer) co_return std::unexpected(RpcError("control_pending", "Previous terminal input is still pending."));
  if (!*answer) co_return std::unexpected(ended());
  // t.info was taken before the wait, so the session itself is asked again.
  if (t.session->snapshot().ended()) co_return std::unexpected(ended());
  // A transfer may have begun while the barrier was pending, so the earlier check no longer proves
  // anything.
  if (desktop_owned && transfer_running(*t.session)) co_return std::unexpected(transfer_active());
  // A desktop terminal that had none gets its ZMODEM controller with the change.
  if (desktop_owned && !t.session->zmodem.copy())
    zmodem::attach_controller(*call.core, t.session, terminal::kDesktopCaller);

  *t.record = pass_control(*t.record, next);
  // The recording, if there is one, learns of the change after the barrier, so the switch comes
  // after the input of the old controller.
  if (auto recording = t.session->recorder.lock(); *recording) (*recording)->control(next);
  co_return descriptor(t.info, *t.record, call.caller.client_id());
}

}  // namespace tarno::core::service::ssh_sessions
