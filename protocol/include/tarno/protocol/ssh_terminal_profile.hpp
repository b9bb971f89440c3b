#pragma once
// One saved SSH session of a host: a named preset of working directory and
// startup command. It lives only inside its host's `terminal_profiles` list
// and has no store kind of its own; its limits are checked when the owning
// host is validated, never by the record alone.
//
// JSON: always the five members in the order id, name, directory, command,
// run_on_reconnect. Read from an object (all five required, other members
// skipped) or from an array of exactly five elements in that order. From
// text a repeated member is refused and an array of more than five elements
// is "trailing characters", as for the host that holds it.
#include <expected>
#include <string>
#include <string_view>

#include "tarno/json/record.hpp"

namespace tarno::protocol {

struct SshTerminalProfile {
  std::string id;
  std::string name;
  std::string directory;
  std::string command;
  bool run_on_reconnect = false;

  // Saved sessions are found, replaced and removed by id, so that is what
  // equality means for them.
  friend bool operator==(const SshTerminalProfile& a, const SshTerminalProfile& b) { return a.id == b.id; }

  friend constexpr auto json_record(json::tag<SshTerminalProfile>) {
    return json::record<SshTerminalProfile>("SshTerminalProfile", json::field("id", &SshTerminalProfile::id),
                                            json::field("name", &SshTerminalProfile::name),
                                            json::field("directory", &SshTerminalProfile::directory),
                                            json::field("command", &SshTerminalProfile::command),
                                            json::field("run_on_reconnect", &SshTerminalProfile::run_on_reconnect))
        .ignore_unknown()
        .check_members_on_text();
  }
};

// Whether every field matches, unlike operator==, which compares ids.
bool same_content(const SshTerminalProfile& a, const SshTerminalProfile& b);

}  // namespace tarno::protocol
