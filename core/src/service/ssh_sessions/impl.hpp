#pragma once
// What the three files of session.* share: the terminal a method acts on,
// held under its access lock, the descriptor and the common refusals.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "rpc/dispatch.hpp"
#include "tarno/core/service/ssh_sessions.hpp"
#include "tarno/core/terminal/control.hpp"
#include "tarno/kernel/mutex.hpp"

namespace tarno::core::terminal {
class Session;
}

namespace tarno::core::service::ssh_sessions {

using dispatch::Call;
using dispatch::Result;
using SessionPtr = std::shared_ptr<terminal::Session>;

// A terminal that passed the common checks; `guard` holds its access lock
// until the method returns, so `record` stays the terminal's own.
struct Terminal {
  SessionPtr session;
  protocol::SessionInfo info;
  kernel::MutexGuard guard;
  terminal::PtyAccess* record = nullptr;
};

protocol::RpcError denied();
protocol::RpcError ended();
protocol::RpcError invalid_terminal_input();

json::Value descriptor(const protocol::SessionInfo& info, const terminal::PtyAccess& record, std::string_view caller);
// The descriptor of a registered session, under its access lock.
boost::asio::awaitable<Result> descriptor_of(SessionPtr session, std::string caller);

// Hands one message to the terminal, waiting at most 5 seconds for room.
boost::asio::awaitable<std::expected<void, protocol::RpcError>> send(terminal::Session& session,
                                                                     terminal::Control message);

boost::asio::awaitable<Result> open(Call call);
boost::asio::awaitable<Result> input(const Call& call, Terminal& terminal);
boost::asio::awaitable<Result> resize(const Call& call, Terminal& terminal);
boost::asio::awaitable<Result> close(const Call& call, Terminal& terminal);
boost::asio::awaitable<Result> control(const Call& call, Terminal& terminal);

// session.list for the caller of `call`: {sessions: [descriptor…]}.
boost::asio::awaitable<Result> session_list(Call call);

// What a wait on the terminal `id` compares: its state, the end of its
// output, its input generation and whether the caller may type.
boost::asio::awaitable<Result> wait_snapshot(Call call);

}  // namespace tarno::core::service::ssh_sessions
