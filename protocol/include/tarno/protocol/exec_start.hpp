#pragma once
// The arguments of exec.start, for the desktop and for agents' command
// executions, and its answer.
//
// JSON: read from an object (target, command and cwd required; env the
// empty map when missing; the optional members absent when missing or null;
// an unknown member refused, naming the nine) or from an array of three to
// nine elements in declaration order.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "tarno/json/record.hpp"

namespace tarno::protocol {

struct ExecStart {
  std::string target;
  std::string command;
  std::string cwd;
  std::map<std::string, std::string> env;  // ordered by name, byte-wise
  std::optional<std::string> dedupe_key;
  std::optional<std::string> dedupe_namespace;
  std::optional<std::uint64_t> timeout_seconds;
  std::optional<std::string> task_id;
  std::optional<std::string> task_title;

  friend bool operator==(const ExecStart&, const ExecStart&) = default;

  friend constexpr auto json_record(json::tag<ExecStart>) {
    return json::record<ExecStart>(
               "ExecStart", json::field("target", &ExecStart::target), json::field("command", &ExecStart::command),
               json::field("cwd", &ExecStart::cwd), json::field("env", &ExecStart::env).or_default(),
               json::field("dedupe_key", &ExecStart::dedupe_key),
               json::field("dedupe_namespace", &ExecStart::dedupe_namespace),
               json::field("timeout_seconds", &ExecStart::timeout_seconds),
               json::field("task_id", &ExecStart::task_id)
                   .describe("Reuse the same six-character uppercase ASCII letter-and-digit ID for one task."),
               json::field("task_title", &ExecStart::task_title)
                   .describe("Optional display title of the task, up to 120 characters. Requires task_id."))
        .optional_tail_in_arrays();
  }
};

struct ExecutionStarted {
  std::string execution_id;
  bool reused = false;

  friend constexpr auto json_record(json::tag<ExecutionStarted>) {
    return json::record<ExecutionStarted>("ExecutionStarted",
                                          json::field("execution_id", &ExecutionStarted::execution_id),
                                          json::field("reused", &ExecutionStarted::reused));
  }
};

}  // namespace tarno::protocol
