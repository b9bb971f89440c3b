// The desktop's control gate into a terminal's control channel.
#include <utility>
#include <variant>

#include "tarno/core/service/terminals.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/kernel/timeout.hpp"

namespace tarno::core::service::terminals {

namespace asio = boost::asio;
using protocol::RpcError;

asio::awaitable<std::expected<void, RpcError>> desktop_pty_control(std::shared_ptr<terminal::Session> session,
                                                                   terminal::Control control,
                                                                   std::optional<std::uint64_t> generation,
                                                                   std::chrono::steady_clock::duration limit) {
  auto handoff = co_await session->handoff.lock.read();
  if (session->handoff.holder)
    co_return std::unexpected(RpcError("control_required", "Return control to the desktop before using this session."));

  auto access = co_await session->pty_access.lock.lock();
  if (const auto& record = session->pty_access.record) {
    if (record->controller.id != "admin" || generation.value_or(0) != record->generation)
      co_return std::unexpected(
          RpcError("control_required", "Open this shared SSH terminal from Operation Log to type."));
    if (auto* input = std::get_if<terminal::Input>(&control))
      control = terminal::ActorInput{std::move(input->bytes), record->controller};
  }

  // Room in the queue, as almost always: no wait, so no deadline either.
  auto tried = session->control.try_send(std::move(control));
  if (tried) co_return std::expected<void, RpcError>{};
  if (tried.error().kind == kernel::TrySendFailure::closed)
    co_return std::unexpected(RpcError::localized("disconnected", "ui.terminal.ended.03b770b7"));
  auto send = session->control.send(std::move(tried.error().value));
  auto sent = co_await kernel::with_timeout(limit, std::move(send));
  if (!sent) co_return std::unexpected(RpcError("terminal_busy", "The terminal input queue is full."));
  if (!*sent) co_return std::unexpected(RpcError::localized("disconnected", "ui.terminal.ended.03b770b7"));
  co_return std::expected<void, RpcError>{};
}

}  // namespace tarno::core::service::terminals
