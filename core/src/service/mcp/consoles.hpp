#pragma once
// The agent consoles (mcp.serial.shell.*, mcp.android.shell.*,
// mcp.local.shell.*) and the serial actions of agents (mcp.serial.*), for
// the other agent families: the wait reads a console the way its get action
// does.
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rpc/dispatch.hpp"
#include "tarno/serial/ports.hpp"

namespace tarno::core::service::mcp_consoles {

// One console action of `transport` ("local", "serial" or "adb") on behalf
// of the call's grant.
boost::asio::awaitable<dispatch::Result> console(dispatch::Call call, std::string transport, std::string action);

// How serial.ports and serial.save find the attached ports; the machine's
// enumeration unless replaced (tests replace it: pty pairs are not
// enumerated). An empty function restores the default.
using PortLister =
    std::function<boost::asio::awaitable<std::expected<std::vector<tarno::serial::PortInfo>, std::string>>()>;
void set_port_lister(PortLister lister);

// The receipt kind of the console opens of the grant `grant_id`.
std::string receipt_kind(std::string_view grant_id);

}  // namespace tarno::core::service::mcp_consoles
