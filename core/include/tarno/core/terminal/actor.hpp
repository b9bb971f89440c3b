#pragma once
// Who acts on a terminal: the desktop is {"admin", ""}, an agent its grant.
#include <string>

namespace tarno::core::terminal {

struct Actor {
  std::string id;
  std::string name;

  static Actor desktop() { return {"admin", ""}; }
  friend bool operator==(const Actor&, const Actor&) = default;
};

}  // namespace tarno::core::terminal
