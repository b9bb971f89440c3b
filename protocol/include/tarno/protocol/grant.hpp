#pragma once
// One AI agent client's access to the daemon: its name, the hash of the
// bearer token it presents, and the scope it may act in. Stored under kind
// `grants`; the same JSON is exchanged with the GUI.
//
// JSON: always the eight members in declaration order. Read from an object
// (id, name, hosts and capabilities required; the others default to empty
// or false; null is no value for any of them; other members skipped; a
// repeated member refused) or from an array of seven or eight elements in
// declaration order. Text is refused past 128 levels of nesting or with
// anything but white space after the value (json::read_text<Grant>).
#include <string>
#include <vector>

#include "tarno/json/record.hpp"

namespace tarno::protocol {

struct Grant {
  std::string id;
  std::string name;
  // Lower-case hex SHA-256 of the agent's token; never the token itself.
  std::string token_hash;
  bool full_access = false;
  bool shared_terminal_identity = false;
  std::vector<std::string> hosts;
  std::vector<std::string> capabilities;
  std::vector<std::string> roots;

  friend bool operator==(const Grant&, const Grant&) = default;

  friend constexpr auto json_record(json::tag<Grant>) {
    return json::record<Grant>(
               "Grant", json::field("id", &Grant::id), json::field("name", &Grant::name),
               json::field("token_hash", &Grant::token_hash).or_default(),
               json::field("full_access", &Grant::full_access).or_default(false),
               json::field("shared_terminal_identity", &Grant::shared_terminal_identity).or_default(false),
               json::field("hosts", &Grant::hosts), json::field("capabilities", &Grant::capabilities),
               json::field("roots", &Grant::roots).or_default())
        .ignore_unknown();
  }
};

}  // namespace tarno::protocol
