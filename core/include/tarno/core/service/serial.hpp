#pragma once
// Serial consoles: a saved serial profile's device opened as a terminal
// session whose output is exactly what the device sends and whose input is
// written to the device. The serial.* methods that keep the profiles are a
// family table of service/serial.cpp.
//
// One task serves a console for its whole life and alone owns the device.
// It ends on the session's stop token, a Close message, the end of the
// control channel, or a failure of the device (end of stream, a read or
// write error, a chunk not written within 5 seconds). The device is closed
// first, so that a caller waiting for the session's end knows the port is
// free; after a device failure the output ends with
// "\r\n[Serial disconnected: <reason>]\r\n" and the session is
// "disconnected" without exit code, otherwise "exited" with code 0.
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::terminal {
class Session;
}

namespace tarno::core::service {
class Core;
}

namespace tarno::core::service::serial {

// The session of the profile `profile_id` (target "serial:" + id, titled
// with its name), started; the caller has reserved its admission and
// registers it. serial_not_found for an unknown profile; serial_open_failed
// "Unable to open <port>: <reason>" when the device does not open (a stored
// profile that no longer validates included), leaving nothing behind.
boost::asio::awaitable<std::expected<std::shared_ptr<terminal::Session>, protocol::RpcError>> open_serial(
    std::shared_ptr<Core> core, std::string profile_id);

}  // namespace tarno::core::service::serial
