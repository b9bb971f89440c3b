#pragma once
// ForwardRule: one saved port forward, stored as compact JSON under the
// store kind "forwards". Every member is optional when read (a missing one
// takes the default rule's value), a member given twice in stored text or of
// the wrong type fails the whole read, and members of other names are
// skipped. Written in declared order, `error` as null when absent and
// `error_message` left out when absent. The array form (member values in
// order) is read too.
#include <cstdint>
#include <optional>
#include <string>

#include "tarno/json/record.hpp"
#include "tarno/protocol/localization_record.hpp"

namespace tarno::protocol {

struct ForwardRule {
  std::string id;
  std::string name;
  std::string host_id;
  std::string kind = "local";
  std::string listen_address = "127.0.0.1";
  std::uint16_t listen_port = 0;
  std::string target_address = "127.0.0.1";
  std::uint16_t target_port = 0;
  std::string state = "stopped";
  std::optional<std::string> error;
  std::optional<localization::LocalizedMessage> error_message;

  friend bool operator==(const ForwardRule&, const ForwardRule&) = default;

  friend constexpr auto json_record(json::tag<ForwardRule>) {
    using F = ForwardRule;
    return json::record<F>(
               "ForwardRule", json::field("id", &F::id).or_default(""), json::field("name", &F::name).or_default(""),
               json::field("host_id", &F::host_id).or_default(""), json::field("kind", &F::kind).or_default("local"),
               json::field("listen_address", &F::listen_address).or_default("127.0.0.1"),
               json::field("listen_port", &F::listen_port).or_default(0),
               json::field("target_address", &F::target_address).or_default("127.0.0.1"),
               json::field("target_port", &F::target_port).or_default(0),
               json::field("state", &F::state).or_default("stopped"), json::field("error", &F::error).or_default(),
               json::field("error_message", &F::error_message).or_default().omit_if_none())
        .ignore_unknown();
  }
};

}  // namespace tarno::protocol
