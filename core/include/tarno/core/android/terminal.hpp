#pragma once
// Android terminals: an interactive login shell on a connected device
// ("shell,v2,pty:", 24 rows by 80 columns first), shown as a terminal
// Session titled "<device name> · ADB". One pump task, spawned here and
// detached, moves the session's input and window sizes to the shell and
// the shell's output into the session's buffer (push_serial: no screen
// model, parsers or recording), until the shell exits (its exit code ends
// the session), the session is stopped, its control channel closes, a
// write or resize fails, or either direction throws (no exit code). The
// shell is then closed, within 2 seconds, and the session finished once.
//
// There is no fallback to the legacy shell service: a device without
// "shell_v2" is refused with android_failed "device does not advertise the
// shell_v2 feature", and nothing is registered on any failure.
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tarno/core/android/state.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::terminal {
class Session;
}

namespace tarno::core::android {

inline constexpr std::chrono::seconds kTerminalOpenLimit{10};
inline constexpr std::chrono::seconds kTerminalCloseLimit{2};

// `target` is the Android target ("adb:" + device id) the session keeps;
// `device_name` the saved device's name.
boost::asio::awaitable<std::expected<std::shared_ptr<terminal::Session>, protocol::RpcError>> open_android_terminal(
    Client client, std::string target, std::string device_name);

// For a test in process: called by every pump before it hands a piece of
// the shell's output to its session; an exception it throws ends the pump
// as one escaping the shell library would. Null removes it.
using PumpFault = void (*)();
void set_pump_fault_for_testing(PumpFault fault);

}  // namespace tarno::core::android
