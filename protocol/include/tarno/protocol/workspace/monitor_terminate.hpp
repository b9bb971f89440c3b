#pragma once
// The parameters of monitor.terminate: the SSH host, the activity reply
// that listed the process, and the process by its id and start time as
// that reply gave them. Exactly these four members; an array of the four
// values in this order reads the same way.
#include <cstdint>
#include <expected>
#include <string>

#include "tarno/json/record.hpp"

namespace tarno::protocol::workspace {

struct MonitorTerminateRequest {
  std::string target;
  std::string snapshot_id;
  std::uint32_t pid = 0;
  std::string start;

  friend bool operator==(const MonitorTerminateRequest&, const MonitorTerminateRequest&) = default;

  friend constexpr auto json_record(json::tag<MonitorTerminateRequest>) {
    using R = MonitorTerminateRequest;
    return json::record<R>(
               "MonitorTerminateRequest",
               json::field("target", &R::target).describe("Host profile id of the monitored SSH host"),
               json::field("snapshot_id", &R::snapshot_id)
                   .describe("snapshot_id of the activity sample that listed the process"),
               json::field("pid", &R::pid).describe("Process id on the host"),
               json::field("start", &R::start).describe("The process's start exactly as the sample gave it"))
        .check_members_on_text();
  }
};

// The request from a parameter value; the reader's text on failure.
std::expected<MonitorTerminateRequest, std::string> read_monitor_terminate_request(const json::Value& params);

}  // namespace tarno::protocol::workspace
