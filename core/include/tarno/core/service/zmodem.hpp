#pragma once
// ZMODEM transfers of terminals as transfers of the transfer service: the
// controller a terminal gets at registration, the transfer record and
// admission of each recognised transfer, the refusal of typed input while
// one runs, and the summaries agents see.
#include <expected>
#include <memory>
#include <string_view>

#include "tarno/core/transfer_control/control.hpp"
#include "tarno/json/value.hpp"
#include "tarno/protocol/grant.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::terminal {
class Session;
}
namespace tarno::core::service {
class Core;
}

namespace tarno::core::service::zmodem {

// Gives a session registered by `caller` its ZMODEM controller when its
// kind allows one: desktop local and SSH terminals, and agent SSH terminals
// (those with a shared-control record). Called while the session is being
// inserted, before anybody else can reach it.
void attach_controller(Core& core, const std::shared_ptr<terminal::Session>& session, std::string_view caller);

// transfer_active while a ZMODEM transfer owns the terminal.
std::expected<void, protocol::RpcError> require_idle_transfer(terminal::Session& session);

// Whether a grant may run ZMODEM on a terminal: it needs "terminal",
// "files.read" and "files.write", and no grant holds the last two.
bool zmodem_rights(const protocol::Grant& grant);

// What an agent sees of a ZMODEM transfer.
json::Value zmodem_summary(const transfer_control::TransferInfo& info);

}  // namespace tarno::core::service::zmodem
