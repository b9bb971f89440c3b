#pragma once
// The desktop's way into its terminals: the control gate every keystroke,
// paste, change of directory and resize passes, from the control socket's
// terminal.* methods and from the wire gateway.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "tarno/core/terminal/control.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::terminal {
class Session;
}

namespace tarno::core::service::terminals {

// How long the desktop waits for room in a terminal's control channel.
inline constexpr std::chrono::seconds kControlSendLimit{5};

// Queues one input or resize of the desktop on the session's control
// channel. Refused (control_required) while an agent holds the session
// through a handoff, and on a shared SSH terminal unless the desktop is its
// controller and `generation` (absent counts as 0) is the record's current
// one; input to such a terminal is queued as the desktop's own. Fails with
// terminal_busy when no slot frees within 5 seconds (the message is then
// not queued) and with disconnected once the terminal's I/O task has ended.
// The handoff and shared-control locks are held until the message is in the
// channel, so that no change of control can slip between check and send.
boost::asio::awaitable<std::expected<void, protocol::RpcError>> desktop_pty_control(
    std::shared_ptr<terminal::Session> session, terminal::Control control, std::optional<std::uint64_t> generation,
    std::chrono::steady_clock::duration limit = kControlSendLimit);

}  // namespace tarno::core::service::terminals
