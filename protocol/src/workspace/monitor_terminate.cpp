/*
 * Reads JSON request parameters into their struct and passes the reader's error string on.
 */
#include "tarno/protocol/workspace/monitor_terminate.hpp"

namespace tarno::protocol::workspace {

std::expected<MonitorTerminateRequest, std::string> read_monitor_terminate_request(const json::Value& params) {
  return json::read<MonitorTerminateRequest>(params);
}

}  // namespace tarno::protocol::workspace
